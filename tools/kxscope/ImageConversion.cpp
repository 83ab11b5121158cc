/*
 * Converts a picture when the destination's extension names a bitmap type; otherwise it returns
 * nothing before touching the source, and runMediaConvert() goes on to the movie path.
 */
#include "Failure.h"
#include "MediaConvertCommand.h"

#include <KXMediaKit/ImageConverter.h>

#include <string>

namespace kxscope {

using KXMediaKit::ImageConverter;

/// Main thread.
std::optional<std::string> convertImage(const MediaConvertOptions &options)
{
	const auto destination = KXBase::URL::fileURL(options.destination);
	if (!KXMediaKit::bitmapFileTypeForExtension(destination.pathExtension()))
		return std::nullopt;
	const auto image = KXMediaKit::Image::loadExplaining(KXBase::URL::fileURL(options.source));
	if (!image)
		throw runFailure(options.source + ": not a readable TIFF, BMP, GIF, JPEG, PNG, JPEG 2000, WebP, PPM or PGM picture: " +
				 image.error());
	// The same extension passed the test above, so the optional holds a type when it is
	// dereferenced.
	const auto type = KXMediaKit::bitmapFileTypeForExtension(destination.pathExtension());
	// Asked before writing because a refusal carries its own reason, whereas a failed write yields
	// just an error code to describe.
	if (const auto refusal = ImageConverter::encodingRefusal(*image, std::nullopt, *type))
		throw runFailure(options.destination + ": " + std::string(KXMediaKit::describe(KXMediaKit::ImageConverterError::unableToCreateData)) +
				 ": " + *refusal);
	const auto written = ImageConverter().write(*image, std::nullopt, destination,
						    ImageConverter::WriteOptions::withoutOverwriting);
	if (!written)
		throw runFailure(options.destination + ": " + std::string(KXMediaKit::describe(written.error())));
	return written->path().string();
}

} // namespace kxscope
