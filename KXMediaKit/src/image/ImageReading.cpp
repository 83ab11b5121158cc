// Reading a picture file into an Image: the checks first (StillFormat.h), then PGM and PPM
// here, PNG and JPEG with the built-in codecs, everything else with the image codecs plugin.
#include <KXMediaKit/Image.h>

#include "ImagePluginLoader.h"
#include "ScaleInFile.h"
#include "StillFormat.h"
#include "builtincodecs/BuiltInCodecs.h"

#include <KXMediaKit/ImageLimits.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <new>

namespace KXMediaKit {

namespace {

using KXBase::Failure;

constexpr std::string_view unreadable = "not a readable picture";

struct DecodedPixels {
	int width;
	int height;
	int channelCount;
	std::vector<std::uint8_t> pixels;
	std::optional<ImageScale> scale;
	Image::Metadata metadata;
};

/// What decoding gives: the pixels, or why the file was refused.
using Decoding = KXBase::Result<DecodedPixels, std::string>;

/// Binary PGM (P5) and PPM (P6), as our own tools write them; read here because the image
/// library's reader cannot read from memory. Samples above 255 are two bytes, most significant
/// first; every sample is scaled to 0-255. Grey is spread to RGB.
std::optional<DecodedPixels> decodeNetpbm(std::span<const std::uint8_t> bytes, std::uint64_t maxPixelCount)
{
	std::size_t offset = 2;
	// A header number after white space and comments ("#" to the end of the line).
	auto number = [&]() -> std::optional<std::uint64_t> {
		while (offset < bytes.size() && (std::isspace(bytes[offset]) || bytes[offset] == '#')) {
			if (bytes[offset] == '#') {
				while (offset < bytes.size() && bytes[offset] != '\n')
					++offset;
			} else {
				++offset;
			}
		}
		std::uint64_t value = 0;
		const std::size_t start = offset;
		while (offset < bytes.size() && std::isdigit(bytes[offset]) && offset - start < 9)
			value = value * 10 + (bytes[offset++] - '0');
		if (offset == start || (offset < bytes.size() && std::isdigit(bytes[offset])))
			return std::nullopt;
		return value;
	};
	const int channels = bytes[1] == '6' ? 3 : 1;
	const auto width = number(), height = number(), maxValue = number();
	// One white-space byte ends the header.
	if (!width || !height || !maxValue || *width == 0 || *height == 0 || *maxValue == 0 || *maxValue > 65535 ||
	    *width * *height > maxPixelCount || offset >= bytes.size() || !std::isspace(bytes[offset]))
		return std::nullopt;
	++offset;
	const std::size_t sampleSize = *maxValue > 255 ? 2 : 1;
	const std::size_t sampleCount = std::size_t(*width * *height) * std::size_t(channels);
	if (bytes.size() - offset < sampleCount * sampleSize)
		return std::nullopt;
	std::vector<std::uint8_t> pixels(std::size_t(*width * *height) * 3);
	for (std::size_t i = 0; i < sampleCount; ++i) {
		const std::uint8_t *sample = &bytes[offset + i * sampleSize];
		const std::uint64_t value = sampleSize == 2 ? (std::uint64_t(sample[0]) << 8 | sample[1]) : sample[0];
		const auto scaled = std::uint8_t((std::min(value, *maxValue) * 255 + *maxValue / 2) / *maxValue);
		if (channels == 3)
			pixels[i] = scaled;
		else
			std::fill_n(&pixels[i * 3], 3, scaled);
	}
	return DecodedPixels{ int(*width), int(*height), 3, std::move(pixels), std::nullopt, {} };
}

/// The single-valued text and number attributes of a file, the scale record taken out of the
/// description it is kept in. The first of a name counts. Texts past ImageLimits' count and
/// size are left out and counted, with those the caller left out before (omitted), under
/// ImageLimits::textOmittedKey.
Image::Metadata fileMetadata(const ImagePlugin::Attributes &attributes, unsigned omitted)
{
	Image::Metadata metadata;
	unsigned texts = 0;
	std::uint64_t textBytes = 0;
	for (const auto &[name, value] : attributes) {
		// "oiio:" names are the reader's own notes (its colour space, our alpha setting), and
		// "kx:" names ours: a file cannot set them.
		if (name.starts_with("oiio:") || name.starts_with("kx:"))
			continue;
		if (const auto *text = std::get_if<std::string>(&value)) {
			std::string kept = withoutRecord(*text);
			if (kept.empty() || metadata.contains(name))
				continue;
			if (texts == ImageLimits::maximumTextEntries ||
			    name.size() + kept.size() > ImageLimits::maximumTextBytes - textBytes) {
				++omitted;
				continue;
			}
			++texts;
			textBytes += name.size() + kept.size();
			metadata.emplace(name, std::move(kept));
		} else if (const auto *integer = std::get_if<int>(&value)) {
			metadata.emplace(name, std::int64_t(*integer));
		} else {
			metadata.emplace(name, double(std::get<float>(value)));
		}
	}
	if (omitted)
		metadata.emplace(ImageLimits::textOmittedKey, std::int64_t(omitted));
	return metadata;
}

Decoding decodeWith(const StillFormat &format, std::span<const std::uint8_t> fileData, std::uint64_t maxPixelCount,
		    unsigned textOmitted)
{
	const ImagePlugin::DecodeRequest request{ fileData, format.reader, format.memoryName, maxPixelCount };
	// PNG and JPEG first in the library itself; the image codecs plugin takes what they leave.
	BuiltInCodecs::DecodeResult builtIn = BuiltInCodecs::HandOver{};
	if (format.reader == std::string_view("png"))
		builtIn = BuiltInCodecs::decodePng(request);
	else if (format.reader == std::string_view("jpeg"))
		builtIn = BuiltInCodecs::decodeJpeg(request);
	if (std::holds_alternative<BuiltInCodecs::Failed>(builtIn))
		return Failure(std::string(unreadable));
	std::optional<ImagePlugin::Decoded> decoded;
	if (auto *done = std::get_if<ImagePlugin::Decoded>(&builtIn)) {
		decoded = std::move(*done);
	} else {
		const auto codecs = imagePlugin();
		if (!codecs)
			return Failure("the image codecs could not be loaded for " + std::string(format.mimeType));
		decoded = (*codecs)->decode(request);
	}
	if (!decoded)
		return Failure(std::string(unreadable));
	const ResolutionFields fields{ decoded->description, decoded->resolutionUnit, decoded->xResolution,
				       decoded->yResolution };
	ScaleReading scale = readScale(fields, fileData, format.reader);
	Image::Metadata metadata = fileMetadata(decoded->attributes, textOmitted);
	if (scale.refusal)
		metadata.emplace(ImageLimits::scaleRefusedKey, *scale.refusal);
	return DecodedPixels{ decoded->width, decoded->height, decoded->channelCount, std::move(decoded->pixels),
			      std::move(scale.scale), std::move(metadata) };
}

} // namespace

/// Any thread.
std::optional<Image> Image::load(const KXBase::URL &url, std::uint64_t maxPixelCount)
{
	auto image = loadExplaining(url, maxPixelCount);
	if (!image)
		return std::nullopt;
	return std::move(*image);
}

/// Any thread.
std::optional<Image> Image::decode(std::span<const std::uint8_t> fileData, std::uint64_t maxPixelCount)
{
	auto image = decodeExplaining(fileData, maxPixelCount);
	if (!image)
		return std::nullopt;
	return std::move(*image);
}

/// Any thread.
KXBase::Result<Image, std::string> Image::loadExplaining(const KXBase::URL &url, std::uint64_t maxPixelCount)
{
	std::error_code error;
	const std::uintmax_t size = std::filesystem::file_size(url.path(), error);
	if (error)
		return Failure("the file cannot be read: " + error.message());
	if (size > ImageLimits::maximumFileSize)
		return Failure("a file of " + std::to_string(size) + " bytes; at most " +
			       std::to_string(ImageLimits::maximumFileSize) + " are read");
	try {
		std::ifstream file(url.path(), std::ios::binary);
		std::vector<std::uint8_t> bytes(size);
		if (!file.read(reinterpret_cast<char *>(bytes.data()), std::streamsize(size)))
			return Failure(std::string("the file cannot be read"));
		return decodeExplaining(bytes, maxPixelCount);
	} catch (const std::bad_alloc &) {
		return Failure(std::string("not enough memory to read the file"));
	}
}

/// Any thread.
KXBase::Result<Image, std::string> Image::decodeExplaining(std::span<const std::uint8_t> fileData,
							   std::uint64_t maxPixelCount)
{
	// A failed allocation (under an address-space limit, say) or a reader's throw ends here:
	// callers are promised an answer, never an exception.
	try {
		return decodeChecked(fileData, maxPixelCount);
	} catch (const std::bad_alloc &) {
		return Failure(std::string("not enough memory to decode the picture"));
	} catch (const std::exception &error) {
		return Failure(std::string(unreadable) + ": " + error.what());
	}
}

/// Any thread.
KXBase::Result<Image, std::string> Image::decodeChecked(std::span<const std::uint8_t> fileData, std::uint64_t maxPixelCount)
{
	if (isNetpbm(fileData)) {
		auto decoded = decodeNetpbm(fileData, maxPixelCount);
		if (!decoded)
			return Failure(std::string("not a readable PGM or PPM picture, or one of more than ") +
				       std::to_string(maxPixelCount) + " pixels");
		return Image(decoded->width, decoded->height, decoded->channelCount, std::move(decoded->pixels));
	}
	const StillFormat *format = stillFormatOf(fileData);
	if (!format)
		return Failure(std::string("not a picture of a readable type (TIFF, BMP, GIF, JPEG, PNG, JPEG 2000, WebP, PPM or PGM)"));
	if (auto refusal = formatClaims(*format, fileData, maxPixelCount))
		return Failure(std::move(*refusal));
	// Text past the limits never reaches a reader: a few megabytes of compressed text inflate
	// to gigabytes.
	PngWithinTextLimits withinTextLimits;
	if (format->reader == std::string_view("png"))
		withinTextLimits = pngWithinTextLimits(fileData);
	const auto decodedBytes = withinTextLimits.bytes.empty() ? fileData : std::span<const std::uint8_t>(withinTextLimits.bytes);
	auto decoded = decodeWith(*format, decodedBytes, maxPixelCount, withinTextLimits.omitted);
	if (!decoded)
		return Failure(std::move(decoded.error()));
	Image image(decoded->width, decoded->height, decoded->channelCount, std::move(decoded->pixels));
	image.scale_ = std::move(decoded->scale);
	image.metadata_ = std::move(decoded->metadata);
	image.fileType_ = format->mimeType;
	return image;
}

} // namespace KXMediaKit
