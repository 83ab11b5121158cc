// Decodes arbitrary bytes as a still-image file, as ImageConverter's conversions and Image::load
// do with outside files (PNG and JPEG with the library's own readers and EXIF and IPTC parsing,
// what they leave and the other types with the image codecs plugin). Checks that only a sane
// image comes out, that a decoded image survives a lossless re-encoding unchanged, and that its
// scale survives a JPEG one. The hostile files of the media tests are among the seeds.
#include "FuzzCheck.h"

#include <KXMediaKit/ImageConverter.h>

#include <cstdint>
#include <span>

using namespace KXMediaKit;

namespace {

// Small enough that a hostile header cannot make a run allocate much.
constexpr std::uint64_t pixelLimit = 1 << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
	const auto image = Image::decode(std::span(bytes, size), pixelLimit);
	if (!image)
		return 0;
	fuzzCheck(image->width() > 0 && image->height() > 0);
	fuzzCheck(std::uint64_t(image->width()) * std::uint64_t(image->height()) <= pixelLimit);
	fuzzCheck(image->channelCount() == 3 || image->channelCount() == 4);
	fuzzCheck(image->pixels().size() ==
		  std::size_t(image->width()) * std::size_t(image->height()) * std::size_t(image->channelCount()));

	const auto png = ImageConverter().createFileData(*image, std::nullopt, BitmapFileType::png);
	fuzzCheck(png.has_value());
	const auto again = Image::decode(png->span(), pixelLimit);
	fuzzCheck(again.has_value());
	fuzzCheck(again->channelCount() == image->channelCount());
	fuzzCheck(std::ranges::equal(again->pixels(), image->pixels()));
	fuzzCheck(again->scale() == image->scale());

	// JPEG holds at most 65500 pixels a side, and a scale label only as long as its segments
	// hold text.
	if (image->width() > 65500 || image->height() > 65500 ||
	    ImageConverter::encodingRefusal(*image, std::nullopt, BitmapFileType::jpeg))
		return 0;
	const auto jpeg = ImageConverter().createFileData(*image, std::nullopt, BitmapFileType::jpeg);
	fuzzCheck(jpeg.has_value());
	const auto fromJpeg = Image::decode(jpeg->span(), pixelLimit);
	fuzzCheck(fromJpeg.has_value());
	fuzzCheck(fromJpeg->width() == image->width() && fromJpeg->height() == image->height());
	fuzzCheck(fromJpeg->scale() == image->scale());
	return 0;
}
