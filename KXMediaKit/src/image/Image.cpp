#include <KXMediaKit/Image.h>

#include "ImagePluginLoader.h"
#include "ImageRows.h"
#include "builtincodecs/BuiltInCodecs.h"
#include "PictureClaims.h"
#include "ScaleInFile.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <thread>

namespace KXMediaKit {

namespace {

using KXBase::Failure;

constexpr std::string_view unreadable = "not a readable picture";

/// A still format we read: how its files start, the reader's name and a name for the in-memory
/// source (the JPEG 2000 reader tells a JP2 box file from a bare codestream by the extension).
struct StillFormat {
	bool (*matches)(std::span<const std::uint8_t> head);
	const char *reader;
	const char *memoryName;
	const char *mimeType;
};

bool startsWith(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> prefix, std::size_t offset = 0)
{
	return bytes.size() >= offset + prefix.size() && std::ranges::equal(bytes.subspan(offset, prefix.size()), prefix);
}

// The allow-list. Reading by content with a reader we pick keeps every other reader of the
// image library (movies, DICOM, camera raw, …) away from outside files, whatever their name.
const std::array<StillFormat, 8> stillFormats{ {
	{ [](auto h) { return startsWith(h, { 0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A }); }, "png", "memory.png", "image/png" },
	{ [](auto h) { return startsWith(h, { 0xFF, 0xD8, 0xFF }); }, "jpeg", "memory.jpg", "image/jpeg" },
	{ [](auto h) { return startsWith(h, { 'I', 'I', 0x2A, 0x00 }) || startsWith(h, { 'M', 'M', 0x00, 0x2A }) ||
			      startsWith(h, { 'I', 'I', 0x2B, 0x00 }) || startsWith(h, { 'M', 'M', 0x00, 0x2B }); },
	  "tiff", "memory.tif", "image/tiff" },
	{ [](auto h) { return startsWith(h, { 'G', 'I', 'F', '8', '7', 'a' }) || startsWith(h, { 'G', 'I', 'F', '8', '9', 'a' }); },
	  "gif", "memory.gif", "image/gif" },
	{ [](auto h) { return startsWith(h, { 'B', 'M' }); }, "bmp", "memory.bmp", "image/bmp" },
	{ [](auto h) { return startsWith(h, { 0x00, 0x00, 0x00, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A }); },
	  "jpeg2000", "memory.jp2", "image/jp2" },
	{ [](auto h) { return startsWith(h, { 0xFF, 0x4F, 0xFF, 0x51 }); }, "jpeg2000", "memory.j2k", "image/jp2" },
	{ [](auto h) { return startsWith(h, { 'R', 'I', 'F', 'F' }) && startsWith(h, { 'W', 'E', 'B', 'P' }, 8); },
	  "webp", "memory.webp", "image/webp" },
} };

/// Whether a PNG's chunks all lie whole inside the bytes, up to IEND. The 2.4 PNG reader leaks
/// its error text when libpng hits the end of the data, so a truncated file never reaches it.
bool pngChunksComplete(std::span<const std::uint8_t> bytes)
{
	std::size_t offset = 8;
	while (bytes.size() - offset >= 12) {
		const std::uint64_t length = (std::uint64_t(bytes[offset]) << 24) | (std::uint64_t(bytes[offset + 1]) << 16) |
					     (std::uint64_t(bytes[offset + 2]) << 8) | bytes[offset + 3];
		if (length > bytes.size() - offset - 12)
			return false;
		if (startsWith(bytes, { 'I', 'E', 'N', 'D' }, offset + 4))
			return true;
		offset += 12 + std::size_t(length);
	}
	return false;
}

std::uint32_t littleEndian32(std::span<const std::uint8_t> bytes, std::size_t offset)
{
	return std::uint32_t(bytes[offset]) | (std::uint32_t(bytes[offset + 1]) << 8) |
	       (std::uint32_t(bytes[offset + 2]) << 16) | (std::uint32_t(bytes[offset + 3]) << 24);
}

/// Whether a BMP's headers describe pixels that lie whole inside the bytes, in a layout the 2.4
/// reader handles: uncompressed (or bit fields at 16 and 32 bits), a Windows info header. That
/// reader trusts the headers (it crashed on run-length compression at 24 bits, and on pixel data
/// said to start past the end), so everything else is refused before it sees the file.
bool bmpHeadersSound(std::span<const std::uint8_t> bytes, std::uint64_t maxPixelCount)
{
	constexpr std::size_t fileHeaderSize = 14;
	if (bytes.size() < fileHeaderSize + 40)
		return false;
	const std::uint32_t pixelOffset = littleEndian32(bytes, 10);
	const std::uint32_t infoSize = littleEndian32(bytes, 14);
	const auto width = std::int32_t(littleEndian32(bytes, 18));
	const auto height = std::int32_t(littleEndian32(bytes, 22));
	const unsigned planes = bytes[26] | (unsigned(bytes[27]) << 8);
	const unsigned bitsPerPixel = bytes[28] | (unsigned(bytes[29]) << 8);
	const std::uint32_t compression = littleEndian32(bytes, 30);
	const std::uint32_t coloursUsed = littleEndian32(bytes, 46);

	const bool knownInfo = infoSize == 40 || infoSize == 52 || infoSize == 56 || infoSize == 108 || infoSize == 124;
	const bool knownDepth = bitsPerPixel == 1 || bitsPerPixel == 4 || bitsPerPixel == 8 || bitsPerPixel == 16 ||
				bitsPerPixel == 24 || bitsPerPixel == 32;
	const bool knownCompression = compression == 0 || (compression == 3 && (bitsPerPixel == 16 || bitsPerPixel == 32));
	if (!knownInfo || !knownDepth || !knownCompression || planes != 1 || width <= 0 || height == 0 ||
	    height == INT32_MIN || coloursUsed > 256)
		return false;
	const std::uint64_t rows = std::uint64_t(std::abs(std::int64_t(height)));
	if (std::uint64_t(width) * rows > maxPixelCount)
		return false;

	const std::uint64_t masks = compression == 3 && infoSize == 40 ? 12 : 0;
	const std::uint64_t paletteEntries = bitsPerPixel <= 8 ? (coloursUsed ? coloursUsed : 1u << bitsPerPixel) : 0;
	const std::uint64_t rowBytes = (std::uint64_t(bitsPerPixel) * std::uint64_t(width) + 31) / 32 * 4;
	return pixelOffset >= fileHeaderSize + infoSize + masks + paletteEntries * 4 &&
	       std::uint64_t(pixelOffset) + rowBytes * rows <= bytes.size();
}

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

bool isNetpbm(std::span<const std::uint8_t> head)
{
	return startsWith(head, { 'P', '5' }) || startsWith(head, { 'P', '6' });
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

/// What the format's checks say of the file before it is decoded.
Refusal formatClaims(const StillFormat &format, std::span<const std::uint8_t> fileData, std::uint64_t maxPixelCount)
{
	const std::string_view reader = format.reader;
	if (reader == "png")
		return pngChunksComplete(fileData) ? pngClaims(fileData, maxPixelCount) : Refusal("a PNG cut short before its end");
	if (reader == "jpeg")
		return jpegClaims(fileData);
	if (reader == "tiff")
		return tiffClaims(fileData, maxPixelCount);
	if (reader == "gif")
		return gifClaims(fileData, maxPixelCount);
	if (reader == "bmp")
		return bmpHeadersSound(fileData, maxPixelCount) ? Refusal() : Refusal("a BMP whose headers are unsound or cut short");
	if (reader == "jpeg2000")
		return jpeg2000Claims(fileData, maxPixelCount);
	if (reader == "webp")
		return webpClaims(fileData);
	return std::nullopt;
}

} // namespace

Image::Image(int width, int height, int channelCount, std::shared_ptr<Storage> storage)
	: width_(width), height_(height), channelCount_(channelCount), storage_(std::move(storage)),
	  byteCount_(std::size_t(width) * std::size_t(height) * std::size_t(channelCount))
{
}

Image::Image(int width, int height, int channelCount, std::vector<std::uint8_t> pixels)
	: width_(width), height_(height), channelCount_(channelCount), byteCount_(pixels.size())
{
	storage_ = std::make_shared<Storage>();
	storage_->order = channelCount == 4 ? PixelOrder::rgba : PixelOrder::rgb;
	storage_->decoded = std::move(pixels);
}

/// Any thread.
std::span<const std::uint8_t> Image::pixels() const
{
	if (!storage_)
		return {};
	Storage &storage = *storage_;
	if (!storage.bytes)
		return storage.decoded;
	if (storage.order == PixelOrder::rgba)
		return { storage.bytes.get(), byteCount_ };
	std::call_once(storage.packedOnce, [&] {
		// Not zero-filled first: every byte is written.
		storage.packed.reset(new std::uint8_t[byteCount_]);
		ImageRows::of(*this).pack(0, height_, storage.packed.get());
	});
	return { storage.packed.get(), byteCount_ };
}

/// Any thread.
ImageRows ImageRows::of(const Image &image)
{
	const Image::Storage &storage = *image.storage_;
	const std::uint8_t *data = storage.bytes ? storage.bytes.get() : storage.decoded.data();
	return { data, std::size_t(image.width()) * pixelSize(storage.order), storage.order, image.width(), image.height() };
}

/// Any thread.
void Image::setScale(std::optional<ImageScale> scale)
{
	scale_ = scale && scale->isValid() ? std::move(scale) : std::nullopt;
}

/// Any thread.
std::optional<Image> Image::fromPixels(std::span<const std::uint8_t> memory, int width, int height,
				       std::size_t bytesPerRow, PixelFormat format, Alpha alpha)
{
	if (width <= 0 || height <= 0 || bytesPerRow < std::size_t(width) * 4)
		return std::nullopt;
	if (memory.size() < bytesPerRow * std::size_t(height - 1) + std::size_t(width) * 4)
		return std::nullopt;

	// The four bytes stay in their order: reordering a 4K frame took 15 ms on one thread, while
	// the JPEG and PNG encoders read BGRA and padded pixels at no extra cost.
	auto storage = std::make_shared<Storage>();
	const bool blueFirst = format == PixelFormat::bgra8;
	if (alpha == Alpha::ignored)
		storage->order = blueFirst ? PixelOrder::bgrx : PixelOrder::rgbx;
	else
		storage->order = blueFirst ? PixelOrder::bgra : PixelOrder::rgba;
	const std::size_t rowBytes = std::size_t(width) * 4;
	// Not zero-filled first: every byte is written below.
	storage->bytes.reset(new std::uint8_t[rowBytes * std::size_t(height)]);
	const auto copyRows = [&](int first, int end) {
		if (bytesPerRow == rowBytes) {
			std::memcpy(storage->bytes.get() + rowBytes * std::size_t(first), memory.data() + rowBytes * std::size_t(first),
				    rowBytes * std::size_t(end - first));
			return;
		}
		for (int y = first; y < end; ++y)
			std::memcpy(storage->bytes.get() + rowBytes * std::size_t(y), memory.data() + bytesPerRow * std::size_t(y),
				    rowBytes);
	};
	// Faulting in the fresh pages takes most of a large copy's time (20 ms for a 4K frame on one
	// thread), and faults on separate threads go side by side.
	constexpr std::size_t bytesPerThread = std::size_t(8) << 20;
	const int threads = int(std::min<std::size_t>(4, rowBytes * std::size_t(height) / bytesPerThread + 1));
	std::vector<std::jthread> workers;
	for (int i = 1; i < threads; ++i)
		workers.emplace_back(copyRows, height * i / threads, height * (i + 1) / threads);
	copyRows(0, height / threads);
	workers.clear();
	return Image(width, height, alpha == Alpha::ignored ? 3 : 4, std::move(storage));
}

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
	const auto format = std::ranges::find_if(stillFormats, [&](const StillFormat &f) { return f.matches(fileData); });
	if (format == stillFormats.end())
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
