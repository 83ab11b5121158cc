#include <KXMediaKit/ImageConverter.h>

#include "ImageAttributes.h"
#include "ImageEncoding.h"
#include "ImagePluginLoader.h"
#include "ScaleInFile.h"
#include "builtincodecs/BuiltInCodecs.h"
#include "files/FilePlacement.h"

#include <KXBase/DispatchQueue.h>
#include <KXBase/MainQueue.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace KXMediaKit {

namespace {

using KXBase::Failure;
using KXBase::URL;

/// The writer's name for the in-memory target. Lower case: the 2.4 JPEG 2000 writer picks its
/// codec from a ".jp2" or ".j2k" name and writes nothing for ".JP2". A file named .j2k gets the
/// bare codestream its name promises, every other JPEG 2000 the JP2 file format.
const char *memoryName(BitmapFileType type, JPEG2000Form form)
{
	if (type == BitmapFileType::jpeg2000 && form == JPEG2000Form::codestream)
		return "snapshot.j2k";
	switch (type) {
	case BitmapFileType::tiff:
		return "snapshot.tif";
	case BitmapFileType::bmp:
		return "snapshot.bmp";
	case BitmapFileType::gif:
		return "snapshot.gif";
	case BitmapFileType::jpeg:
		return "snapshot.jpg";
	case BitmapFileType::png:
		return "snapshot.png";
	case BitmapFileType::jpeg2000:
		return "snapshot.jp2";
	}
	return "";
}

/// Settings for a snapshot: fast first, lossless where the format allows it.
void applySnapshotSettings(ImagePlugin::Attributes &attributes, BitmapFileType type)
{
	switch (type) {
	case BitmapFileType::tiff:
		// Zip at its default level 6 takes seconds on a noisy 4K frame; level 1 is about as
		// small on camera noise at a fraction of the time, and stays lossless.
		attributes.emplace_back("Compression", std::string("zip:1"));
		break;
	case BitmapFileType::png:
		// Level 6 with adaptive filtering took up to 4 s on a noisy 4K frame; level 1 with the
		// single "up" filter (0x20) is twice as fast again and under 5 % larger.
		attributes.emplace_back("png:compressionLevel", 1);
		attributes.emplace_back("png:filter", 0x20);
		break;
	case BitmapFileType::jpeg:
		// The writer's default quality 98 makes files three times the size of 90 with no
		// visible gain on camera frames.
		attributes.emplace_back("CompressionQuality", 90);
		attributes.emplace_back("jpeg:subsampling", std::string("4:2:0"));
		break;
	case BitmapFileType::jpeg2000:
	case BitmapFileType::bmp:
	case BitmapFileType::gif:
		// JPEG 2000 is reversible (lossless) by default, BMP has no compression, and GIF's
		// palette dithering cannot be turned off.
		break;
	}
}

void applyMetadata(ImagePlugin::Attributes &attributes, const ImageConverter::Metadata &metadata)
{
	for (const auto &[name, value] : metadata) {
		if (const auto *text = std::get_if<std::string>(&value))
			attributes.emplace_back(name, *text);
		else if (const auto *integer = std::get_if<std::int64_t>(&value))
			attributes.emplace_back(name, int(std::clamp<std::int64_t>(*integer, INT_MIN, INT_MAX)));
		else
			attributes.emplace_back(name, float(std::get<double>(value)));
	}
}

/// JPEG writes only the first three channels: alpha is dropped, never mistaken for colour.
int channelsWritten(const Image &image, BitmapFileType type)
{
	return type == BitmapFileType::jpeg ? 3 : image.channelCount();
}

/// Our snapshot settings, the metadata and the scale, in the order they apply.
ImagePlugin::Attributes encodingAttributes(const Image &image, const std::optional<ImageConverter::Metadata> &metadata,
					   BitmapFileType type, int channels)
{
	ImagePlugin::Attributes attributes;
	if (channels == 4) {
		// PNG and JPEG 2000 otherwise divide the colour by alpha before writing.
		attributes.emplace_back("oiio:UnassociatedAlpha", 1);
	}
	applySnapshotSettings(attributes, type);
	if (metadata)
		applyMetadata(attributes, *metadata);
	if (image.scale())
		applyScale(attributes, *image.scale(), type);
	return attributes;
}

bool writeFile(const URL &url, std::span<const unsigned char> bytes, ImageConverter::WriteOptions options)
{
	if (options == ImageConverter::WriteOptions::withoutOverwriting)
		return bool(placeData(url.path(), bytes, NameConflict::fail));
	const int fd = ::open(url.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
	if (fd < 0)
		return false;
	const bool written = !writeFully(fd, bytes);
	return ::close(fd) == 0 && written;
}

ImageConverter::WriteResult writeImage(const Image &image, const std::optional<ImageConverter::Metadata> &metadata,
				       const URL &url, ImageConverter::WriteOptions options)
{
	const auto type = bitmapFileTypeForExtension(url.pathExtension());
	if (!type)
		return Failure(ImageConverterError::invalidOutputFormat);
	std::string extension = url.pathExtension();
	std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return std::tolower(c); });
	const auto encoded = encodeImage(image, metadata, *type,
					 extension == "j2k" ? JPEG2000Form::codestream : JPEG2000Form::file);
	if (!encoded || !writeFile(url, *encoded, options))
		return Failure(ImageConverterError::unableToWriteFile);
	return url;
}

} // namespace

namespace {

KXBase::Result<std::vector<unsigned char>, ImageConverterError>
encodeChecked(const Image &image, const std::optional<ImageConverter::Metadata> &metadata, BitmapFileType type,
	      JPEG2000Form form)
{
	if (image.isEmpty())
		return Failure(ImageConverterError::invalidInput);
	if (ImageConverter::encodingRefusal(image, metadata, type))
		return Failure(ImageConverterError::unableToCreateData);
	// Room for the uncompressed pixels up front: growing the buffer while the encoder writes
	// copies it again and again. Reserved pages that are never written cost no memory.
	const std::size_t room = std::size_t(image.width()) * std::size_t(image.height()) * std::size_t(image.channelCount()) + 65536;
	const int channels = channelsWritten(image, type);
	const ImagePlugin::Attributes attributes = encodingAttributes(image, metadata, type, channels);
	const ImagePlugin::EncodeRequest request{ ImageRows::of(image), channels, type, memoryName(type, form), attributes, room };
	// PNG and JPEG in the library itself; the image codecs plugin takes the other types, and the
	// JPEG saves with metadata our own EXIF writer has no place for.
	auto builtIn = BuiltInCodecs::encode(request);
	if (std::holds_alternative<BuiltInCodecs::Failed>(builtIn))
		return Failure(ImageConverterError::unableToCreateData);
	std::optional<std::vector<unsigned char>> buffer;
	if (auto *done = std::get_if<std::vector<unsigned char>>(&builtIn)) {
		buffer = std::move(*done);
	} else {
		const auto codecs = imagePlugin();
		if (!codecs)
			return Failure(ImageConverterError::unableToCreateData);
		buffer = (*codecs)->encode(request);
	}
	if (!buffer)
		return Failure(ImageConverterError::unableToCreateData);
	// A bare codestream has no box to keep the resolution in.
	if (image.scale() && !(type == BitmapFileType::jpeg2000 && form == JPEG2000Form::codestream))
		patchScale(*buffer, *image.scale(), type);
	return std::move(*buffer);
}

} // namespace

/// Any thread.
KXBase::Result<std::vector<unsigned char>, ImageConverterError>
encodeImage(const Image &image, const std::optional<ImageConverter::Metadata> &metadata, BitmapFileType type,
	    JPEG2000Form form)
{
	// An encoder's buffer that cannot be had fails the save; no exception leaves the library.
	try {
		return encodeChecked(image, metadata, type, form);
	} catch (const std::bad_alloc &) {
		return Failure(ImageConverterError::unableToCreateData);
	}
}

/// Any thread.
KXBase::Result<void, ImageConverterError> streamPng(const Image &image,
						    const std::optional<ImageConverter::Metadata> &metadata,
						    const ByteSink &sink)
try {
	if (image.isEmpty())
		return Failure(ImageConverterError::invalidInput);
	constexpr BitmapFileType type = BitmapFileType::png;
	const int channels = channelsWritten(image, type);
	const ImagePlugin::Attributes attributes = encodingAttributes(image, metadata, type, channels);
	// PNG keeps its scale in the attributes' chunks: nothing is patched into the bytes afterwards.
	const ImagePlugin::EncodeRequest request{ ImageRows::of(image), channels, type, memoryName(type, JPEG2000Form::file),
						  attributes, 0 };
	if (!BuiltInCodecs::encodePng(request, sink))
		return Failure(ImageConverterError::unableToCreateData);
	return {};
} catch (const std::bad_alloc &) {
	return Failure(ImageConverterError::unableToCreateData);
}

/// Any thread.
std::optional<std::string> ImageConverter::encodingRefusal(const Image &image, const std::optional<Metadata> &metadata,
							   BitmapFileType fileType)
{
	const std::string size = std::to_string(image.width()) + "x" + std::to_string(image.height());
	// The 2.4 JPEG 2000 writer always uses six resolution levels, which need 32 pixels each way;
	// below that it reports success and leaves a header without an image.
	if (fileType == BitmapFileType::jpeg2000 && (image.width() < 32 || image.height() < 32))
		return "a JPEG 2000 file needs 32 pixels each way; the image is " + size;
	// The 2.4 GIF writer counts pixels × 127 in a 32-bit int: past 16,909,320 pixels it
	// corrupts its heap.
	const std::uint64_t pixels = std::uint64_t(image.width()) * std::uint64_t(image.height());
	if (fileType == BitmapFileType::gif && pixels > ImageLimits::maximumGifPixelCount)
		return "a GIF of " + size + " pixels; at most " + std::to_string(ImageLimits::maximumGifPixelCount) +
		       " pixels are written as GIF";
	if (fileType == BitmapFileType::jpeg) {
		// The description goes whole into a comment, EXIF and IPTC, each a segment of at most
		// 64 KiB; the other text fields go into EXIF beside it.
		std::uint64_t text = 0;
		for (const auto &[name, value] : collapsed(encodingAttributes(image, metadata, fileType, 3))) {
			if (const auto *string = std::get_if<std::string>(&value))
				text += string->size();
		}
		if (text > ImageLimits::maximumJpegTextBytes)
			return "a JPEG with " + std::to_string(text) + " bytes of text (description, scale record and other fields); at most " +
			       std::to_string(ImageLimits::maximumJpegTextBytes) + " fit its segments whole";
	}
	return std::nullopt;
}

int errorCode(ImageConverterError error)
{
	return int(error);
}

std::string_view describe(ImageConverterError error)
{
	switch (error) {
	case ImageConverterError::invalidInput:
		return "the input is not a readable still image";
	case ImageConverterError::invalidOutputFormat:
		return "the file name extension names no supported image format";
	case ImageConverterError::unableToCreateData:
		return "the image could not be encoded";
	case ImageConverterError::unableToWriteFile:
		return "the image file could not be written";
	}
	return "unknown image converter error";
}

/// Any thread.
KXBase::Result<KXBase::Data, ImageConverterError>
ImageConverter::createFileData(const Image &image, const std::optional<Metadata> &metadata, BitmapFileType fileType) const
{
	auto encoded = encodeImage(image, metadata, fileType);
	if (!encoded)
		return Failure(encoded.error());
	return KXBase::Data(std::span<const std::uint8_t>(*encoded));
}

/// Any thread.
ImageConverter::WriteResult ImageConverter::write(const Image &image, const std::optional<Metadata> &metadata,
						  const URL &url, WriteOptions options) const
{
	return writeImage(image, metadata, url, options);
}

/// Any thread.
ImageConverter::WriteResult ImageConverter::convert(const URL &source, const URL &destination) const
{
	const auto image = Image::load(source);
	if (!image)
		return Failure(ImageConverterError::invalidInput);
	return write(*image, std::nullopt, destination);
}

/// Any thread; the completion runs on the main queue.
void ImageConverter::writeAsync(Image image, std::optional<Metadata> metadata, URL url, WriteOptions options,
				WriteCompletion completion)
{
	KXBase::DispatchQueue::global().async([image = std::move(image), metadata = std::move(metadata),
					       url = std::move(url), options, completion = std::move(completion)]() mutable {
		auto result = writeImage(image, metadata, url, options);
		KXBase::MainQueue::async([result = std::move(result), completion = std::move(completion)]() mutable {
			if (completion)
				completion(std::move(result));
		});
	});
}

} // namespace KXMediaKit
