#include <KXMediaKit/Image.h>

#include "ImageCodecsLoader.h"
#include "ImageRows.h"
#include "LightCodecs.h"
#include "ScaleInFile.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace KXMediaKit {

namespace {

/// Larger than any still of the allowed formats at the pixel limit; the whole file is read.
constexpr std::uintmax_t maximumFileSize = std::uintmax_t(2) << 30;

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

/// Whether a JPEG's segments and scans lead up to its end-of-image marker. The 2.4 JPEG reader
/// takes a file cut short without an error and fills what is missing with grey. Bytes after the
/// marker (trailers some cameras append) do not matter.
bool jpegReachesEnd(std::span<const std::uint8_t> bytes)
{
	constexpr std::uint8_t endOfImage = 0xD9;
	constexpr std::uint8_t startOfScan = 0xDA;
	const auto isRestart = [](std::uint8_t marker) { return marker >= 0xD0 && marker <= 0xD7; };
	std::size_t offset = 2;
	while (offset < bytes.size()) {
		// The decoder skips stray bytes and fill bytes before a marker, so this walk does too.
		while (offset < bytes.size() && bytes[offset] != 0xFF)
			++offset;
		while (offset < bytes.size() && bytes[offset] == 0xFF)
			++offset;
		if (offset >= bytes.size())
			return false;
		const std::uint8_t marker = bytes[offset++];
		if (marker == endOfImage)
			return true;
		if (marker == 0x00 || marker == 0x01 || marker == 0xD8 || isRestart(marker))
			continue;
		if (bytes.size() - offset < 2)
			return false;
		const std::size_t length = (std::size_t(bytes[offset]) << 8) | bytes[offset + 1];
		if (length < 2 || length > bytes.size() - offset)
			return false;
		offset += length;
		if (marker != startOfScan)
			continue;
		// Entropy-coded data: 0xFF is followed by a stuffed 0x00 or a restart marker inside it.
		while (offset + 1 < bytes.size() &&
		       (bytes[offset] != 0xFF || bytes[offset + 1] == 0x00 || isRestart(bytes[offset + 1])))
			offset += bytes[offset] == 0xFF ? 2 : 1;
	}
	return false;
}

/// The GIF reader sizes its canvas from the logical screen in the header while opening, before
/// the pixel limit can be checked against the image's size.
bool gifScreenWithin(std::span<const std::uint8_t> bytes, std::uint64_t maxPixelCount)
{
	if (bytes.size() < 10)
		return false;
	const std::uint64_t width = bytes[6] | (unsigned(bytes[7]) << 8);
	const std::uint64_t height = bytes[8] | (unsigned(bytes[9]) << 8);
	return width * height <= maxPixelCount;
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

/// Where a JPEG 2000 file's codestream starts: at once for a bare codestream, in the "jp2c" box
/// of a JP2 file.
std::optional<std::size_t> codestreamOffset(std::span<const std::uint8_t> bytes)
{
	if (startsWith(bytes, { 0xFF, 0x4F, 0xFF, 0x51 }))
		return 0;
	const auto codestream = jpeg2000Box(bytes, "jp2c");
	if (!codestream)
		return std::nullopt;
	return std::size_t(codestream->data() - bytes.data());
}

/// Whether a JPEG 2000 image's size, components and tiles stay within bounds. The codec
/// allocates for the whole image and every tile while the file is opened, before the reader
/// reports a size the pixel limit could be checked against.
bool jpeg2000SizeWithin(std::span<const std::uint8_t> bytes, std::uint64_t maxPixelCount)
{
	constexpr std::uint64_t maximumComponents = 16;
	constexpr std::uint64_t maximumTiles = 65536;
	const auto start = codestreamOffset(bytes);
	if (!start || bytes.size() - *start < 42 || !startsWith(bytes, { 0xFF, 0x4F, 0xFF, 0x51 }, *start))
		return false;
	const auto field = [&](std::size_t at) { return bigEndian(bytes, *start + at, 4); };
	const std::uint64_t width = field(8), height = field(12), left = field(16), top = field(20);
	const std::uint64_t tileWidth = field(24), tileHeight = field(28), tileLeft = field(32), tileTop = field(36);
	const std::uint64_t components = bigEndian(bytes, *start + 40, 2);
	if (width <= left || height <= top || tileWidth == 0 || tileHeight == 0 || tileLeft > left || tileTop > top ||
	    components == 0 || components > maximumComponents)
		return false;
	const std::uint64_t tiles = ((width - tileLeft + tileWidth - 1) / tileWidth) * ((height - tileTop + tileHeight - 1) / tileHeight);
	return (width - left) * (height - top) <= maxPixelCount && tiles <= maximumTiles;
}

struct DecodedPixels {
	int width;
	int height;
	int channelCount;
	std::vector<std::uint8_t> pixels;
	std::optional<ImageScale> scale;
	Image::Metadata metadata;
};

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
/// description it is kept in. The first of a name counts.
Image::Metadata fileMetadata(const ImageCodecs::Attributes &attributes)
{
	Image::Metadata metadata;
	for (const auto &[name, value] : attributes) {
		// "oiio:" names are the reader's own notes (its colour space, our alpha setting).
		if (name.starts_with("oiio:"))
			continue;
		if (const auto *text = std::get_if<std::string>(&value)) {
			if (std::string kept = withoutRecord(*text); !kept.empty())
				metadata.emplace(name, std::move(kept));
		} else if (const auto *integer = std::get_if<int>(&value)) {
			metadata.emplace(name, std::int64_t(*integer));
		} else {
			metadata.emplace(name, double(std::get<float>(value)));
		}
	}
	return metadata;
}

std::optional<DecodedPixels> decodeWith(const StillFormat &format, std::span<const std::uint8_t> fileData,
					std::uint64_t maxPixelCount)
{
	const ImageCodecs::DecodeRequest request{ fileData, format.reader, format.memoryName, maxPixelCount };
	// PNG and JPEG first in the library itself; the image codecs plugin takes what they leave.
	LightCodecs::DecodeResult light = LightCodecs::HandOver{};
	if (format.reader == std::string_view("png"))
		light = LightCodecs::decodePng(request);
	else if (format.reader == std::string_view("jpeg"))
		light = LightCodecs::decodeJpeg(request);
	if (std::holds_alternative<LightCodecs::Failed>(light))
		return std::nullopt;
	std::optional<ImageCodecs::Decoded> decoded;
	if (auto *done = std::get_if<ImageCodecs::Decoded>(&light)) {
		decoded = std::move(*done);
	} else {
		const auto codecs = imageCodecs();
		if (!codecs)
			return std::nullopt;
		decoded = (*codecs)->decode(request);
	}
	if (!decoded)
		return std::nullopt;
	const ResolutionFields fields{ decoded->description, decoded->resolutionUnit, decoded->xResolution,
				       decoded->yResolution };
	return DecodedPixels{ decoded->width, decoded->height, decoded->channelCount, std::move(decoded->pixels),
			      readScale(fields, fileData, format.reader), fileMetadata(decoded->attributes) };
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
	std::error_code error;
	const std::uintmax_t size = std::filesystem::file_size(url.path(), error);
	if (error || size > maximumFileSize)
		return std::nullopt;
	std::ifstream file(url.path(), std::ios::binary);
	std::vector<std::uint8_t> bytes(size);
	if (!file.read(reinterpret_cast<char *>(bytes.data()), std::streamsize(size)))
		return std::nullopt;
	return decode(bytes, maxPixelCount);
}

/// Any thread.
std::optional<Image> Image::decode(std::span<const std::uint8_t> fileData, std::uint64_t maxPixelCount)
{
	if (isNetpbm(fileData)) {
		auto decoded = decodeNetpbm(fileData, maxPixelCount);
		if (!decoded)
			return std::nullopt;
		return Image(decoded->width, decoded->height, decoded->channelCount, std::move(decoded->pixels));
	}
	const auto format = std::ranges::find_if(stillFormats, [&](const StillFormat &f) { return f.matches(fileData); });
	if (format == stillFormats.end())
		return std::nullopt;
	if (format->reader == std::string_view("png") && !pngChunksComplete(fileData))
		return std::nullopt;
	if (format->reader == std::string_view("jpeg") && !jpegReachesEnd(fileData))
		return std::nullopt;
	if (format->reader == std::string_view("gif") && !gifScreenWithin(fileData, maxPixelCount))
		return std::nullopt;
	if (format->reader == std::string_view("bmp") && !bmpHeadersSound(fileData, maxPixelCount))
		return std::nullopt;
	if (format->reader == std::string_view("jpeg2000") && !jpeg2000SizeWithin(fileData, maxPixelCount))
		return std::nullopt;
	auto decoded = decodeWith(*format, fileData, maxPixelCount);
	if (!decoded)
		return std::nullopt;
	Image image(decoded->width, decoded->height, decoded->channelCount, std::move(decoded->pixels));
	image.scale_ = std::move(decoded->scale);
	image.metadata_ = std::move(decoded->metadata);
	image.fileType_ = format->mimeType;
	return image;
}

} // namespace KXMediaKit
