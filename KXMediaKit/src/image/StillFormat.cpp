#include "StillFormat.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <initializer_list>

namespace KXMediaKit {

namespace {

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

} // namespace

/// Any thread.
const StillFormat *stillFormatOf(std::span<const std::uint8_t> fileData)
{
	const auto format = std::ranges::find_if(stillFormats, [&](const StillFormat &f) { return f.matches(fileData); });
	return format == stillFormats.end() ? nullptr : &*format;
}

/// Any thread.
bool isNetpbm(std::span<const std::uint8_t> head)
{
	return startsWith(head, { 'P', '5' }) || startsWith(head, { 'P', '6' });
}

/// Any thread.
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

} // namespace KXMediaKit
