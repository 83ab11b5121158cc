#pragma once

#include <KXBase/Data.h>
#include <KXBase/Result.h>
#include <KXBase/URL.h>
#include <KXMediaKit/Export.h>
#include <KXMediaKit/ImageLimits.h>
#include <KXMediaKit/ImageScale.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace KXMediaKit {

/// A still image in memory: 8-bit RGB, or RGBA with unassociated (straight) alpha, rows packed
/// top to bottom. This is the representation ImageConverter encodes from. Copies share the
/// pixels, which never change. A default-constructed image has no pixels. An image may carry its
/// physical scale, which the converter writes into files and loading reads back. Any thread.
class KXMEDIAKIT_EXPORT Image
{
public:
	/// How 8-bit four-channel pixel memory is ordered.
	enum class PixelFormat {
		bgra8,
		rgba8
	};
	/// What the fourth byte of each pixel means.
	enum class Alpha {
		/// Padding, as in the camera's frames: the image is opaque and stored as RGB.
		ignored,
		/// Coverage, not multiplied into the colour.
		unassociated,
	};

	/// Largest width × height loaded from a file; a header claiming more is refused before any
	/// pixel memory is taken, so a small hostile file cannot make us allocate gigabytes. The
	/// other limits a file must keep to are in ImageLimits.
	static constexpr std::uint64_t maximumPixelCount = ImageLimits::maximumPixelCount;

	using MetadataValue = std::variant<std::string, std::int64_t, double>;
	/// Attributes under the image library's names ("ImageDescription", "XResolution", …).
	using Metadata = std::map<std::string, MetadataValue>;

	Image() = default;

	/// Copies width × height pixels of four bytes from memory whose rows start bytesPerRow
	/// apart. Nothing when a dimension is not positive or the memory is too short for them.
	static std::optional<Image> fromPixels(std::span<const std::uint8_t> memory, int width, int height,
					       std::size_t bytesPerRow, PixelFormat format, Alpha alpha);
	/// Decodes the first image of a TIFF, BMP, GIF, JPEG, PNG, JPEG 2000, WebP, binary PPM or binary
	/// PGM file, told by its content, not its name. Other formats (movies, camera raw, DICOM, …) are refused, and so is
	/// an image of more than maxPixelCount pixels or past any other of ImageLimits (checked
	/// before the pixels are decoded, and a file cut short is refused). Nothing when the file
	/// cannot be read or decoded; no exception leaves it, an allocation that fails included.
	static std::optional<Image> load(const KXBase::URL &url, std::uint64_t maxPixelCount = maximumPixelCount);
	/// The same decoding from the bytes of a file.
	static std::optional<Image> decode(std::span<const std::uint8_t> fileData,
					   std::uint64_t maxPixelCount = maximumPixelCount);
	/// load(), with why a file was refused: the limit it passed and its value ("a JPEG of 5000
	/// scans; at most 100 are read"), or that it is not a readable picture.
	static KXBase::Result<Image, std::string> loadExplaining(const KXBase::URL &url,
								 std::uint64_t maxPixelCount = maximumPixelCount);
	/// decode(), with why the bytes were refused.
	static KXBase::Result<Image, std::string> decodeExplaining(std::span<const std::uint8_t> fileData,
								   std::uint64_t maxPixelCount = maximumPixelCount);

	int width() const { return width_; }
	int height() const { return height_; }
	bool isEmpty() const { return byteCount_ == 0; }
	bool hasAlpha() const { return channelCount_ == 4; }
	/// 3 (RGB) or 4 (RGBA); 0 for an image without pixels.
	int channelCount() const { return channelCount_; }
	/// width × channelCount bytes per row, height rows. An image made from four-byte pixels
	/// keeps them as they were handed in (JPEG and PNG encode from them so); the first call
	/// here on such an image makes the packed RGB(A) copy once.
	std::span<const std::uint8_t> pixels() const;

	/// The physical scale, if known: given by setScale(), or read from the file by load() and
	/// decode() (see ImageConverter for where each format keeps it).
	const std::optional<ImageScale> &scale() const { return scale_; }
	/// Sets the scale; an invalid one (a size that is not positive) clears it.
	void setScale(std::optional<ImageScale> scale);
	/// The attributes a loaded file held besides its pixels, with the scale record taken out of
	/// the texts it was stored in; empty for an image made from pixels. Text past ImageLimits'
	/// text limits is left out, and ImageLimits::textOmittedKey counts what was; a scale out of
	/// range is not taken, and ImageLimits::scaleRefusedKey says why.
	const Metadata &metadata() const { return metadata_; }
	/// The media type of the file a loaded image came from, told by its content ("image/png");
	/// empty for an image made from pixels.
	const std::string &fileType() const { return fileType_; }

private:
	friend struct ImageRows;
	struct Storage;

	Image(int width, int height, int channelCount, std::vector<std::uint8_t> pixels);
	Image(int width, int height, int channelCount, std::shared_ptr<Storage> storage);
	/// decodeExplaining() but for the exceptions it catches.
	static KXBase::Result<Image, std::string> decodeChecked(std::span<const std::uint8_t> fileData,
								std::uint64_t maxPixelCount);

	int width_ = 0;
	int height_ = 0;
	int channelCount_ = 0;
	/// Shared by copies; the pixels in it never change.
	std::shared_ptr<Storage> storage_;
	/// The size of pixels(), known without making them.
	std::size_t byteCount_ = 0;
	std::optional<ImageScale> scale_;
	Metadata metadata_;
	std::string fileType_;
};

} // namespace KXMediaKit
