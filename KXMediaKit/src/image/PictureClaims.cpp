#include "PictureClaims.h"

#include "ScaleInFile.h"

#include <KXMediaKit/ImageLimits.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include <zlib.h>

namespace KXMediaKit {

namespace {

using namespace ImageLimits;

std::string number(std::uint64_t value)
{
	return std::to_string(value);
}

std::string size(std::uint64_t width, std::uint64_t height)
{
	return number(width) + "x" + number(height);
}

/// a × b, or the largest value where that overflows: header fields of 32 and 64 bits multiply.
std::uint64_t product(std::uint64_t a, std::uint64_t b)
{
	return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

/// The refusal of a picture larger than the pixel limit or the decoded-size budget, which the
/// decoder takes bytesPerPixel for.
Refusal sizeRefusal(std::string_view format, std::uint64_t width, std::uint64_t height, std::uint64_t bytesPerPixel,
		    std::uint64_t maxPixelCount)
{
	const std::uint64_t pixels = product(width, height);
	const std::uint64_t decodedBytes = product(pixels, bytesPerPixel);
	if (pixels > maxPixelCount)
		return std::string(format) + " of " + size(width, height) + " pixels; at most " + number(maxPixelCount) +
		       " pixels are read";
	if (decodedBytes > maximumDecodedBytes)
		return std::string(format) + " of " + size(width, height) + " needs " + number(decodedBytes) +
		       " bytes to decode; at most " + number(maximumDecodedBytes) + " are taken";
	return std::nullopt;
}

/// The refusal of compressed data that cannot fill the size it claims.
Refusal fillRefusal(std::string_view format, std::uint64_t width, std::uint64_t height, std::uint64_t compressed,
		    std::uint64_t expansion, std::uint64_t raw)
{
	if (compressed * expansion + expansion >= raw)
		return std::nullopt;
	return std::string(format) + " claims " + size(width, height) + " pixels, which its " + number(compressed) +
	       " bytes of compressed data cannot fill";
}

std::uint32_t bigEndian32(std::span<const std::uint8_t> bytes, std::size_t offset)
{
	return std::uint32_t(bigEndian(bytes, offset, 4));
}

std::uint64_t littleEndian(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t count)
{
	std::uint64_t value = 0;
	for (std::size_t i = count; i-- > 0;)
		value = (value << 8) | bytes[offset + i];
	return value;
}

/// How many bytes a zlib stream inflates to, counted no further than limit + 1. Nothing is kept.
std::uint64_t inflatedSize(std::span<const std::uint8_t> compressed, std::uint64_t limit)
{
	z_stream stream{};
	if (inflateInit(&stream) != Z_OK)
		return 0;
	std::array<Bytef, 16384> scratch;
	stream.next_in = const_cast<Bytef *>(compressed.data());
	stream.avail_in = uInt(std::min<std::size_t>(compressed.size(), UINT32_MAX));
	std::uint64_t total = 0;
	int status = Z_OK;
	while (status == Z_OK && total <= limit) {
		stream.next_out = scratch.data();
		stream.avail_out = uInt(std::min<std::uint64_t>(scratch.size(), limit - total + 1));
		status = inflate(&stream, Z_NO_FLUSH);
		total += std::uint64_t(stream.next_out - scratch.data());
		if (status == Z_BUF_ERROR && stream.avail_in == 0)
			break;
		if (status == Z_BUF_ERROR)
			status = Z_OK;
	}
	inflateEnd(&stream);
	return total;
}

/// The text a PNG text chunk holds, keyword included, as a reader would inflate it; counted no
/// further than limit + 1.
std::uint64_t pngTextSize(std::string_view type, std::span<const std::uint8_t> data, std::uint64_t limit)
{
	const auto zero = std::ranges::find(data, std::uint8_t(0));
	if (zero == data.end())
		return data.size();
	const std::size_t keyword = std::size_t(zero - data.begin());
	const auto rest = data.subspan(keyword + 1);
	if (type == "tEXt")
		return keyword + rest.size();
	if (type == "zTXt")
		return rest.empty() ? keyword : keyword + inflatedSize(rest.subspan(1), limit);
	// iTXt: compression flag and method, language tag, translated keyword, text.
	if (rest.size() < 2)
		return data.size();
	std::span<const std::uint8_t> text = rest.subspan(2);
	for (int field = 0; field < 2; ++field) {
		const auto end = std::ranges::find(text, std::uint8_t(0));
		if (end == text.end())
			return data.size();
		text = text.subspan(std::size_t(end - text.begin()) + 1);
	}
	const std::uint64_t before = data.size() - text.size();
	return rest[0] ? before + inflatedSize(text, limit) : data.size();
}

bool isPngText(std::string_view type)
{
	return type == "tEXt" || type == "zTXt" || type == "iTXt";
}

/// Calls visit(offset, length, type) for each PNG chunk, up to IEND; the chunks lie whole in
/// the bytes (checked before).
template<typename Visit>
void forEachPngChunk(std::span<const std::uint8_t> bytes, Visit visit)
{
	std::size_t offset = 8;
	while (bytes.size() - offset >= 12) {
		const std::size_t length = bigEndian32(bytes, offset);
		if (length > bytes.size() - offset - 12)
			return;
		const std::string_view type(reinterpret_cast<const char *>(bytes.data() + offset + 4), 4);
		visit(offset, length, type);
		if (type == "IEND")
			return;
		offset += 12 + length;
	}
}

bool startsWith(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t offset = 0)
{
	return bytes.size() >= offset + prefix.size() && std::memcmp(bytes.data() + offset, prefix.data(), prefix.size()) == 0;
}

/// A TIFF's directory entries of the first image, read with bounds.
class TiffDirectory
{
public:
	/// Nothing when the header or directory lies outside the bytes.
	static std::optional<TiffDirectory> read(std::span<const std::uint8_t> bytes)
	{
		TiffDirectory directory(bytes);
		if (bytes.size() < 16)
			return std::nullopt;
		directory.bigEndian_ = bytes[0] == 'M';
		directory.big_ = directory.number(2, 2) == 43;
		const std::uint64_t start = directory.big_ ? directory.number(8, 8) : directory.number(4, 4);
		const std::size_t countSize = directory.big_ ? 8 : 2;
		if (start > bytes.size() || bytes.size() - start < countSize)
			return std::nullopt;
		const std::uint64_t count = directory.number(std::size_t(start), countSize);
		const std::size_t entrySize = directory.big_ ? 20 : 12;
		if (count > (bytes.size() - start - countSize) / entrySize)
			return std::nullopt;
		directory.entries_ = std::size_t(start + countSize);
		directory.count_ = std::size_t(count);
		return directory;
	}

	/// A tag's integer values; nothing when it is missing, of another type, or points outside.
	/// Counts past the file's size are refused on the way: no value array is larger than it.
	std::optional<std::vector<std::uint64_t>> values(unsigned tag) const
	{
		const std::size_t entrySize = big_ ? 20 : 12;
		const std::size_t inlineSize = big_ ? 8 : 4;
		for (std::size_t i = 0; i < count_; ++i) {
			const std::size_t entry = entries_ + i * entrySize;
			if (number(entry, 2) != tag)
				continue;
			const std::uint64_t type = number(entry + 2, 2);
			const std::size_t width = type == 3 ? 2 : type == 4 ? 4
							  : type == 16	    ? 8
							  : type == 1	    ? 1
									    : 0;
			const std::uint64_t count = big_ ? number(entry + 4, 8) : number(entry + 4, 4);
			if (width == 0 || count > bytes_.size())
				return std::nullopt;
			std::uint64_t at = entry + (big_ ? 12 : 8);
			if (count * width > inlineSize)
				at = big_ ? number(entry + 12, 8) : number(entry + 8, 4);
			if (at > bytes_.size() || (bytes_.size() - at) / width < count)
				return std::nullopt;
			std::vector<std::uint64_t> result(static_cast<std::size_t>(count));
			for (std::size_t k = 0; k < result.size(); ++k)
				result[k] = number(std::size_t(at) + k * width, width);
			return result;
		}
		return std::nullopt;
	}
	std::optional<std::uint64_t> value(unsigned tag) const
	{
		const auto all = values(tag);
		if (!all || all->empty())
			return std::nullopt;
		return all->front();
	}
	bool has(unsigned tag) const
	{
		const std::size_t entrySize = big_ ? 20 : 12;
		for (std::size_t i = 0; i < count_; ++i) {
			if (number(entries_ + i * entrySize, 2) == tag)
				return true;
		}
		return false;
	}

private:
	explicit TiffDirectory(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
	std::uint64_t number(std::size_t offset, std::size_t count) const
	{
		return bigEndian_ ? bigEndian(bytes_, offset, count) : littleEndian(bytes_, offset, count);
	}

	std::span<const std::uint8_t> bytes_;
	bool bigEndian_ = false;
	bool big_ = false;
	std::size_t entries_ = 0;
	std::size_t count_ = 0;
};

/// How far TIFF's compression can expand its data; nothing for schemes not bounded here.
std::optional<std::uint64_t> tiffExpansion(std::uint64_t compression)
{
	switch (compression) {
	case 1:
		return 1;
	case 5:
		return lzwExpansion;
	case 8:
	case 32946:
		return deflateExpansion;
	case 32773:
		return packBitsExpansion;
	default:
		return std::nullopt;
	}
}

/// Where a JPEG 2000 file's codestream lies: the bytes themselves for a bare codestream, the
/// "jp2c" box of a JP2 file.
std::optional<std::span<const std::uint8_t>> codestream(std::span<const std::uint8_t> bytes)
{
	if (bytes.size() >= 4 && bytes[0] == 0xFF && bytes[1] == 0x4F && bytes[2] == 0xFF && bytes[3] == 0x51)
		return bytes;
	return jpeg2000Box(bytes, "jp2c");
}

} // namespace

/// Any thread.
Refusal pngClaims(std::span<const std::uint8_t> bytes, std::uint64_t maxPixelCount)
{
	if (bytes.size() < 33 || !startsWith(bytes, "IHDR", 12) || bigEndian32(bytes, 8) != 13)
		return "a PNG without its header chunk";
	const std::uint64_t width = bigEndian32(bytes, 16), height = bigEndian32(bytes, 20);
	const unsigned depth = bytes[24], colourType = bytes[25];
	const unsigned channels = colourType == 2 ? 3 : colourType == 4 ? 2
						: colourType == 6	? 4
									: 1;
	// Decoded as RGB or RGBA (a palette may bring alpha), 16-bit samples kept at two bytes.
	if (auto refusal = sizeRefusal("a PNG", width, height, std::max(4u, channels) * (depth > 8 ? 2u : 1u), maxPixelCount))
		return refusal;
	std::uint64_t imageData = 0;
	forEachPngChunk(bytes, [&](std::size_t, std::size_t length, std::string_view type) {
		if (type == "IDAT")
			imageData += length;
	});
	// Each row inflates to a filter byte and its samples; interlacing only adds filter bytes.
	const std::uint64_t raw = height * (1 + (width * channels * depth + 7) / 8);
	return fillRefusal("a PNG", width, height, imageData, deflateExpansion, raw);
}

/// Any thread.
PngWithinTextLimits pngWithinTextLimits(std::span<const std::uint8_t> bytes)
{
	std::vector<std::pair<std::size_t, std::size_t>> dropped;
	unsigned kept = 0;
	std::uint64_t textBytes = 0, inflation = maximumTextInflation;
	forEachPngChunk(bytes, [&](std::size_t offset, std::size_t length, std::string_view type) {
		if (!isPngText(type))
			return;
		const std::uint64_t room = maximumTextBytes - textBytes;
		const std::uint64_t limit = type == "tEXt" ? room : std::min(room, inflation);
		const std::uint64_t text = kept < maximumTextEntries ? pngTextSize(type, bytes.subspan(offset + 8, length), limit)
								     : room + 1;
		if (type != "tEXt")
			inflation -= std::min(text, inflation);
		if (text > limit) {
			dropped.emplace_back(offset, 12 + length);
			return;
		}
		++kept;
		textBytes += text;
	});
	PngWithinTextLimits result;
	if (dropped.empty())
		return result;
	result.omitted = unsigned(dropped.size());
	result.bytes.reserve(bytes.size());
	std::size_t from = 0;
	for (const auto &[offset, length] : dropped) {
		result.bytes.insert(result.bytes.end(), bytes.begin() + std::ptrdiff_t(from), bytes.begin() + std::ptrdiff_t(offset));
		from = offset + length;
	}
	result.bytes.insert(result.bytes.end(), bytes.begin() + std::ptrdiff_t(from), bytes.end());
	return result;
}

/// Any thread.
Refusal jpegClaims(std::span<const std::uint8_t> bytes)
{
	constexpr std::uint8_t endOfImage = 0xD9;
	constexpr std::uint8_t startOfScan = 0xDA;
	const auto isRestart = [](std::uint8_t marker) { return marker >= 0xD0 && marker <= 0xD7; };
	const Refusal cutShort = "a JPEG cut short before its end";
	unsigned scans = 0;
	std::size_t offset = 2;
	while (offset < bytes.size()) {
		// The decoder skips stray bytes and fill bytes before a marker, so this walk does too.
		while (offset < bytes.size() && bytes[offset] != 0xFF)
			++offset;
		while (offset < bytes.size() && bytes[offset] == 0xFF)
			++offset;
		if (offset >= bytes.size())
			return cutShort;
		const std::uint8_t marker = bytes[offset++];
		if (marker == endOfImage)
			return std::nullopt;
		if (marker == 0x00 || marker == 0x01 || marker == 0xD8 || isRestart(marker))
			continue;
		if (bytes.size() - offset < 2)
			return cutShort;
		const std::size_t length = (std::size_t(bytes[offset]) << 8) | bytes[offset + 1];
		if (length < 2 || length > bytes.size() - offset)
			return cutShort;
		offset += length;
		if (marker != startOfScan)
			continue;
		// Each scan is a pass over the whole picture: a few hundred bytes of scans can cost minutes.
		if (++scans > maximumJpegScans)
			return "a JPEG of more than " + number(maximumJpegScans) + " scans; at most " + number(maximumJpegScans) +
			       " are read";
		// Entropy-coded data: 0xFF is followed by a stuffed 0x00 or a restart marker inside it.
		while (offset + 1 < bytes.size() &&
		       (bytes[offset] != 0xFF || bytes[offset + 1] == 0x00 || isRestart(bytes[offset + 1])))
			offset += bytes[offset] == 0xFF ? 2 : 1;
	}
	return cutShort;
}

/// Any thread.
Refusal tiffClaims(std::span<const std::uint8_t> bytes, std::uint64_t maxPixelCount)
{
	const auto directory = TiffDirectory::read(bytes);
	if (!directory)
		return "a TIFF whose first directory lies past the end of the file";
	const std::uint64_t width = directory->value(256).value_or(0), height = directory->value(257).value_or(0);
	const std::uint64_t samples = directory->value(277).value_or(1);
	const std::uint64_t bits = directory->value(258).value_or(1);
	const std::uint64_t compression = directory->value(259).value_or(1);
	if (width == 0 || height == 0 || samples == 0 || samples > 64 || bits == 0 || bits > 64)
		return "a TIFF without a sound size";
	if (auto refusal = sizeRefusal("a TIFF", width, height, samples * ((bits + 7) / 8), maxPixelCount))
		return refusal;

	const bool tiled = directory->has(324);
	const auto offsets = directory->values(tiled ? 324 : 273);
	const auto counts = directory->values(tiled ? 325 : 279);
	if (!offsets || !counts || offsets->size() != counts->size())
		return "a TIFF whose strip table is missing or lies past the end of the file";
	const bool planar = directory->value(284).value_or(1) == 2;
	std::uint64_t needed = 0;
	if (tiled) {
		const std::uint64_t tileWidth = directory->value(322).value_or(0), tileHeight = directory->value(323).value_or(0);
		if (tileWidth == 0 || tileHeight == 0)
			return "a TIFF without a sound tile size";
		needed = ((width + tileWidth - 1) / tileWidth) * ((height + tileHeight - 1) / tileHeight);
	} else {
		const std::uint64_t rowsPerStrip = std::clamp<std::uint64_t>(directory->value(278).value_or(height), 1, height);
		needed = (height + rowsPerStrip - 1) / rowsPerStrip;
	}
	needed *= planar ? samples : 1;
	if (offsets->size() < needed)
		return "a TIFF with " + number(offsets->size()) + " of its " + number(needed) + (tiled ? " tiles" : " strips");
	std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
	for (std::size_t i = 0; i < std::size_t(needed); ++i) {
		const std::uint64_t offset = (*offsets)[i], count = (*counts)[i];
		if (offset > bytes.size() || count > bytes.size() - offset)
			return "a TIFF cut short: " + std::string(tiled ? "tile " : "strip ") + number(i) +
			       " lies past the end of the file";
		ranges.emplace_back(offset, offset + count);
	}
	// The bytes the strips cover, each once: strips that share one stream fill no more.
	std::ranges::sort(ranges);
	std::uint64_t compressed = 0, coveredTo = 0;
	for (const auto &[start, end] : ranges) {
		compressed += end > std::max(start, coveredTo) ? end - std::max(start, coveredTo) : 0;
		coveredTo = std::max(coveredTo, end);
	}
	const auto expansion = tiffExpansion(compression);
	if (!expansion)
		return std::nullopt;
	const std::uint64_t raw = (width * samples * bits + 7) / 8 * height;
	return fillRefusal("a TIFF", width, height, compressed, *expansion, raw);
}

/// Any thread.
Refusal gifClaims(std::span<const std::uint8_t> bytes, std::uint64_t maxPixelCount)
{
	const Refusal cutShort = "a GIF cut short before the end of its first image";
	if (bytes.size() < 13)
		return cutShort;
	const auto field16 = [&](std::size_t at) { return std::uint64_t(littleEndian(bytes, at, 2)); };
	// The reader sizes its canvas from the logical screen while opening.
	if (auto refusal = sizeRefusal("a GIF", field16(6), field16(8), 4, maxPixelCount))
		return refusal;
	std::size_t offset = 13;
	const auto colourTable = [&](std::uint8_t flags) {
		if (flags & 0x80)
			offset += 3 * (std::size_t(2) << (flags & 7));
	};
	colourTable(bytes[10]);
	// Data sub-blocks up to their empty one; false when they run past the end.
	const auto skipSubBlocks = [&] {
		while (offset < bytes.size()) {
			const std::size_t length = bytes[offset++];
			if (length == 0)
				return true;
			offset += length;
		}
		return false;
	};
	while (offset < bytes.size()) {
		const std::uint8_t introducer = bytes[offset++];
		if (introducer == 0x21) {
			++offset;
			if (!skipSubBlocks())
				return cutShort;
		} else if (introducer == 0x2C) {
			if (bytes.size() - offset < 9)
				return cutShort;
			const std::uint8_t flags = bytes[offset + 8];
			offset += 9;
			colourTable(flags);
			// The LZW code size, then the image data.
			++offset;
			return offset <= bytes.size() && skipSubBlocks() ? Refusal() : cutShort;
		} else {
			return "a GIF without an image";
		}
	}
	return cutShort;
}

/// Any thread.
Refusal webpClaims(std::span<const std::uint8_t> bytes)
{
	const Refusal cutShort = "a WebP file cut short";
	if (bytes.size() < 12)
		return cutShort;
	const std::uint64_t end = 8 + littleEndian(bytes, 4, 4);
	if (end > bytes.size())
		return cutShort;
	// Each chunk whole inside the RIFF size (a last chunk may lack its padding byte).
	std::uint64_t offset = 12;
	while (offset + 8 <= end) {
		const std::uint64_t length = littleEndian(bytes, std::size_t(offset) + 4, 4);
		if (length > end - offset - 8)
			return cutShort;
		offset += 8 + length + (length & 1);
	}
	return std::nullopt;
}

/// Any thread.
Refusal jpeg2000Claims(std::span<const std::uint8_t> bytes, std::uint64_t maxPixelCount)
{
	const auto stream = codestream(bytes);
	if (!stream || stream->size() < 42 + 2 || !startsWith(*stream, "\xFF\x4F\xFF\x51"))
		return "a JPEG 2000 file without a codestream header";
	const auto field = [&](std::size_t at) { return bigEndian(*stream, at, 4); };
	const std::uint64_t width = field(8), height = field(12), left = field(16), top = field(20);
	const std::uint64_t tileWidth = field(24), tileHeight = field(28), tileLeft = field(32), tileTop = field(36);
	const std::uint64_t components = bigEndian(*stream, 40, 2);
	if (width <= left || height <= top || tileWidth == 0 || tileHeight == 0 || tileLeft > left || tileTop > top ||
	    components == 0)
		return "a JPEG 2000 codestream without a sound size";
	if (components > maximumJpeg2000Components)
		return "a JPEG 2000 codestream of " + number(components) + " components; at most " +
		       number(maximumJpeg2000Components) + " are read";
	const std::uint64_t tiles = product((width - tileLeft + tileWidth - 1) / tileWidth, (height - tileTop + tileHeight - 1) / tileHeight);
	if (tiles > maximumJpeg2000Tiles)
		return "a JPEG 2000 codestream of " + number(tiles) + " tiles; at most " + number(maximumJpeg2000Tiles) +
		       " are read";
	// The codec allocates for the whole image while the file is opened, before the reader
	// reports a size the pixel limit could be checked against, and keeps each sample in four bytes.
	if (auto refusal = sizeRefusal("a JPEG 2000 image", width - left, height - top, components * jpeg2000BytesPerSample,
				       maxPixelCount))
		return refusal;
	const auto tail = stream->last(2);
	if (tail[0] != 0xFF || tail[1] != 0xD9)
		return "a JPEG 2000 codestream cut short before its end marker";
	return std::nullopt;
}

} // namespace KXMediaKit
