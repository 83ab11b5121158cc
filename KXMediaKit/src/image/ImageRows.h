#pragma once

#include <KXMediaKit/Image.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace KXMediaKit {

/// How an image's bytes lie in memory. Four-byte frames stay as the camera gave them, so the
/// JPEG and PNG encoders read them in place instead of after a pass that reorders them.
enum class PixelOrder {
	rgb,
	rgba,
	bgra,
	rgbx,
	bgrx
};

/// Bytes per pixel of an order.
constexpr std::size_t pixelSize(PixelOrder order)
{
	return order == PixelOrder::rgb ? 3 : 4;
}

struct Image::Storage {
	/// Packed RGB(A) from a decoder.
	std::vector<std::uint8_t> decoded;
	/// Four-byte pixels as handed in, when there are no decoded ones.
	std::unique_ptr<std::uint8_t[]> bytes;
	PixelOrder order;
	/// Image::pixels() for four-byte pixels other than RGBA, made on first use.
	std::once_flag packedOnce;
	std::unique_ptr<std::uint8_t[]> packed;
};

/// An image's rows as stored, width × pixelSize(order) bytes each, for encoders that read them
/// in place. Any thread.
struct ImageRows {
	static ImageRows of(const Image &image);

	const std::uint8_t *row(int y) const { return data + bytesPerRow * std::size_t(y); }
	/// Writes count rows from the first as packed RGB, or RGBA where the fourth byte is alpha.
	void pack(int first, int count, std::uint8_t *out) const;

	const std::uint8_t *data;
	std::size_t bytesPerRow;
	PixelOrder order;
	int width;
	int height;
};

} // namespace KXMediaKit
