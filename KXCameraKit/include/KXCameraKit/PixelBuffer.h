#pragma once

#include <KXCameraKit/Export.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace KXCameraKit {

namespace Capture {
class PixelBufferAccess;
}

/// Requested pixel-buffer properties: key to number. The only key the layer reads is
/// PixelBuffer::pixelFormatTypeKey, and the only format it delivers is 32-bit BGRA.
using PixelBufferAttributes = std::map<std::string, std::uint32_t>;

/// One picture in memory: 32-bit BGRA pixels (byte order blue, green, red, alpha), rows top
/// to bottom, each bytesPerRow() bytes long. Immutable once made, and shared through
/// PixelBufferPtr, so any thread may read it while others hold it.
class KXCAMERAKIT_EXPORT PixelBuffer
{
public:
	/// The four characters "BGRA" read as a big-endian number.
	static constexpr std::uint32_t pixelFormat32BGRA = 0x42475241;
	/// The attribute key for the pixel format.
	static constexpr const char *pixelFormatTypeKey = "PixelFormatType";

	/// Takes over the bytes of a BGRA picture. Nothing when a dimension is not positive,
	/// bytesPerRow is shorter than a row, or the bytes do not cover every row. Any thread.
	static std::shared_ptr<const PixelBuffer> make(int width, int height, std::size_t bytesPerRow,
						       std::vector<std::uint8_t> bytes);
	/// The attribute table that asks for BGRA: pixelFormatTypeKey to pixelFormat32BGRA.
	static PixelBufferAttributes bgraAttributes();

	~PixelBuffer();
	PixelBuffer(const PixelBuffer &) = delete;
	PixelBuffer &operator=(const PixelBuffer &) = delete;

	int width() const;
	int height() const;
	std::size_t bytesPerRow() const;
	/// Always pixelFormat32BGRA.
	std::uint32_t pixelFormatType() const;
	/// Every byte, bytesPerRow() times height().
	std::span<const std::uint8_t> bytes() const;
	/// The bytes of one row (width() times 4 of them, without the row's padding).
	std::span<const std::uint8_t> row(int y) const;

	/// One pixel's channels.
	struct Pixel {
		std::uint8_t blue, green, red, alpha;
		bool operator==(const Pixel &) const = default;
	};
	/// The pixel at column x, row y (0, 0 is the top left). Both must be in range.
	Pixel pixel(int x, int y) const;

private:
	friend class Capture::PixelBufferAccess;
	class Private;
	explicit PixelBuffer(std::unique_ptr<Private> d);
	std::unique_ptr<Private> d_;
};

/// A shared, immutable picture.
using PixelBufferPtr = std::shared_ptr<const PixelBuffer>;

} // namespace KXCameraKit
