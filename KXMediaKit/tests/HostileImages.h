#pragma once

// Hostile and damaged picture files, made by code: a few bytes that claim gigabytes, text that
// inflates a thousandfold, scans without end, files cut short, scales no microscope has. Shared
// by the media tests, the hostile-file benchmark and the image decoding fuzz target's seeds.
// Links zlib; the JPEG and JPEG 2000 ones are made with the library's own converter.

#include <KXMediaKit/ImageConverter.h>

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace HostileImages {

using Bytes = std::vector<std::uint8_t>;

inline void putBig(Bytes &bytes, std::uint64_t value, int count)
{
	for (int i = count - 1; i >= 0; --i)
		bytes.push_back(std::uint8_t(value >> (8 * i)));
}

inline void putLittle(Bytes &bytes, std::uint64_t value, int count)
{
	for (int i = 0; i < count; ++i)
		bytes.push_back(std::uint8_t(value >> (8 * i)));
}

/// count bytes of one value (zeros unless told) deflated at level 9, made a megabyte at a time:
/// near deflate's ceiling of 1032 to 1.
inline Bytes deflatedZeros(std::size_t count, std::uint8_t value = 0)
{
	z_stream stream{};
	deflateInit(&stream, 9);
	const Bytes zeros(std::min<std::size_t>(count, 1 << 20), value);
	Bytes out;
	Bytes buffer(1 << 16);
	std::size_t left = count;
	int status = Z_OK;
	do {
		const std::size_t piece = std::min(left, zeros.size());
		stream.next_in = const_cast<Bytef *>(zeros.data());
		stream.avail_in = uInt(piece);
		left -= piece;
		const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
		do {
			stream.next_out = buffer.data();
			stream.avail_out = uInt(buffer.size());
			status = deflate(&stream, flush);
			out.insert(out.end(), buffer.data(), stream.next_out);
		} while (stream.avail_out == 0);
	} while (left > 0 || status != Z_STREAM_END);
	deflateEnd(&stream);
	return out;
}

inline void pngChunk(Bytes &file, std::string_view type, std::span<const std::uint8_t> data)
{
	putBig(file, data.size(), 4);
	const std::size_t typeAt = file.size();
	file.insert(file.end(), type.begin(), type.end());
	file.insert(file.end(), data.begin(), data.end());
	putBig(file, crc32(0, file.data() + typeAt, uInt(file.size() - typeAt)), 4);
}

/// An 8-bit PNG whose header claims width × height of the colour type, with the text chunks
/// before its image data and the image data as given.
inline Bytes png(std::uint32_t width, std::uint32_t height, std::uint8_t colourType, std::span<const std::uint8_t> imageData,
		 const std::vector<Bytes> &textChunks = {}, std::string_view textType = "zTXt")
{
	Bytes file{ 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' };
	Bytes header;
	putBig(header, width, 4);
	putBig(header, height, 4);
	header.insert(header.end(), { 8, colourType, 0, 0, 0 });
	pngChunk(file, "IHDR", header);
	for (const Bytes &text : textChunks)
		pngChunk(file, textType, text);
	pngChunk(file, "IDAT", imageData);
	pngChunk(file, "IEND", {});
	return file;
}

/// A whole grey PNG of width × height: rows of a filter byte and zeros.
inline Bytes greyPng(std::uint32_t width, std::uint32_t height, const std::vector<Bytes> &textChunks = {},
		     std::string_view textType = "zTXt")
{
	return png(width, height, 0, deflatedZeros(std::size_t(width + 1) * height), textChunks, textType);
}

/// A 69-byte PNG claiming 10954 × 10954 RGBA (480 MB decoded): its data fills one row.
inline Bytes pngClaimingHugeSize()
{
	return png(10954, 10954, 6, deflatedZeros(10954 * 4 + 1));
}

/// A zTXt chunk under a keyword whose text inflates to inflatedSize bytes.
inline Bytes compressedText(std::string_view keyword, std::size_t inflatedSize)
{
	Bytes chunk(keyword.begin(), keyword.end());
	chunk.insert(chunk.end(), { 0, 0 });
	const Bytes text = deflatedZeros(inflatedSize, 'x');
	chunk.insert(chunk.end(), text.begin(), text.end());
	return chunk;
}

/// A small PNG with count zTXt chunks, each inflating to inflatedSize bytes (300 of 7.9 MB, under libpng's own 8 MB cap: a
/// 2.4 MB file of 2.4 GB of text).
inline Bytes pngTextBomb(int count, std::size_t inflatedSize)
{
	std::vector<Bytes> chunks(std::size_t(count), compressedText("Comment", inflatedSize));
	for (int i = 0; i < count; ++i) {
		// A keyword of its own for each, so every one is kept as an attribute.
		const std::string keyword = "Note" + std::to_string(i);
		chunks[std::size_t(i)].erase(chunks[std::size_t(i)].begin(), chunks[std::size_t(i)].begin() + 7);
		chunks[std::size_t(i)].insert(chunks[std::size_t(i)].begin(), keyword.begin(), keyword.end());
	}
	return greyPng(16, 16, chunks);
}

/// A small PNG with count tEXt chunks of textSize bytes each under keywords of their own.
inline Bytes pngManyTexts(int count, std::size_t textSize)
{
	std::vector<Bytes> chunks;
	for (int i = 0; i < count; ++i) {
		const std::string keyword = "Note" + std::to_string(i);
		Bytes chunk(keyword.begin(), keyword.end());
		chunk.push_back(0);
		chunk.insert(chunk.end(), textSize, 'x');
		chunks.push_back(std::move(chunk));
	}
	return greyPng(16, 16, chunks, "tEXt");
}

/// A TIFF with its directory first, then width × height grey 8-bit pixels in strips of
/// rowsPerStrip rows: uncompressed, or each strip a deflate stream.
inline Bytes tiff(std::uint32_t width, std::uint32_t height, std::uint32_t rowsPerStrip, bool deflated = false)
{
	const std::uint32_t strips = (height + rowsPerStrip - 1) / rowsPerStrip;
	// One strip's data; a deflated file shares one stream among all its strips.
	Bytes strip(std::size_t(width) * rowsPerStrip, 0);
	for (std::size_t i = 0; i < strip.size(); ++i)
		strip[i] = std::uint8_t(i * 7);
	if (deflated)
		strip = deflatedZeros(std::size_t(width) * rowsPerStrip);
	constexpr std::uint16_t entryCount = 9;
	const std::uint32_t directoryEnd = 8 + 2 + entryCount * 12 + 4;
	const std::uint32_t offsetsAt = directoryEnd, countsAt = offsetsAt + 4 * strips;
	// A single strip keeps its offset and count in the directory itself.
	const std::uint32_t dataAt = strips == 1 ? directoryEnd : countsAt + 4 * strips;
	Bytes file{ 'I', 'I', 42, 0 };
	putLittle(file, 8, 4);
	putLittle(file, entryCount, 2);
	const auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
		putLittle(file, tag, 2);
		putLittle(file, type, 2);
		putLittle(file, count, 4);
		putLittle(file, value, 4);
	};
	entry(256, 4, 1, width);
	entry(257, 4, 1, height);
	entry(258, 3, 1, 8);
	entry(259, 3, 1, deflated ? 8 : 1);
	entry(262, 3, 1, 1);
	entry(273, 4, strips, strips == 1 ? dataAt : offsetsAt);
	entry(277, 3, 1, 1);
	entry(278, 4, 1, rowsPerStrip);
	entry(279, 4, strips, strips == 1 ? std::uint32_t(strip.size()) : countsAt);
	putLittle(file, 0, 4);
	if (strips > 1) {
		for (std::uint32_t i = 0; i < strips; ++i)
			putLittle(file, deflated ? dataAt : dataAt + i * strip.size(), 4);
		for (std::uint32_t i = 0; i < strips; ++i)
			putLittle(file, strip.size(), 4);
	}
	for (std::uint32_t i = 0; i < (deflated ? 1 : strips); ++i)
		file.insert(file.end(), strip.begin(), strip.end());
	return file;
}

/// The first half of a whole TIFF, as a copy cut short leaves it.
inline Bytes truncatedTiff()
{
	Bytes file = tiff(256, 256, 16);
	file.resize(file.size() / 2);
	return file;
}

/// A 12 KB TIFF claiming 10954 × 10954 whose strips all point at one small deflate stream.
inline Bytes tiffClaimingHugeSize()
{
	return tiff(10954, 10954, 8, true);
}

/// A 64 × 64 picture to encode the JPEG and JPEG 2000 files from: patterned, or flat.
inline KXMediaKit::Image smallPicture(int width = 64, int height = 64, bool flat = false)
{
	std::vector<std::uint8_t> pixels(std::size_t(width) * std::size_t(height) * 4, 128);
	for (std::size_t i = 0; i < pixels.size() && !flat; ++i)
		pixels[i] = std::uint8_t(i * 13 / 7);
	return *KXMediaKit::Image::fromPixels(pixels, width, height, std::size_t(width) * 4, KXMediaKit::Image::PixelFormat::rgba8,
					      KXMediaKit::Image::Alpha::ignored);
}

/// A progressive JPEG of a flat picture whose last scan (a few bytes of end-of-band runs) is
/// repeated until it has scans in all: each is another pass over the whole picture for the
/// decoder.
inline Bytes progressiveJpeg(int scans, int width = 64, int height = 64)
{
	const KXMediaKit::ImageConverter::Metadata progressive{ { "jpeg:progressive", std::int64_t(1) } };
	const auto encoded = KXMediaKit::ImageConverter().createFileData(smallPicture(width, height, true), progressive,
									 KXMediaKit::BitmapFileType::jpeg);
	if (!encoded)
		return {};
	const Bytes file(encoded->span().begin(), encoded->span().end());
	// The scans start at their markers; the last runs up to the end-of-image marker.
	std::size_t lastScan = 0;
	int found = 0;
	for (std::size_t i = 2; i + 1 < file.size(); ++i) {
		if (file[i] == 0xFF && file[i + 1] == 0xDA) {
			lastScan = i;
			++found;
		}
	}
	const Bytes scan(file.begin() + std::ptrdiff_t(lastScan), file.end() - 2);
	Bytes result(file.begin(), file.end() - 2);
	for (int i = found; i < scans; ++i)
		result.insert(result.end(), scan.begin(), scan.end());
	result.insert(result.end(), { 0xFF, 0xD9 });
	return result;
}

/// A bare JPEG 2000 codestream of a small picture whose size header is made to claim
/// width × height with the given components (the first component's coding repeated).
inline Bytes jpeg2000Claiming(std::uint32_t width, std::uint32_t height, std::uint16_t components)
{
	// Only a file named .j2k gets the bare codestream.
	const KXBase::URL url = KXBase::URL::fileURL(std::filesystem::temp_directory_path() /
						     ("kx-hostile-" + std::to_string(::getpid()) + ".j2k"));
	if (!KXMediaKit::ImageConverter().write(smallPicture(), std::nullopt, url))
		return {};
	std::ifstream in(url.path(), std::ios::binary);
	Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	std::filesystem::remove(url.path());
	if (file.size() < 42 + 2 * 3)
		return {};
	// SIZ: marker, length, capabilities, then the sizes at 8; the tile as large as the image.
	Bytes siz;
	putBig(siz, 0xFF51, 2);
	putBig(siz, 38 + 3 * std::uint64_t(components), 2);
	putBig(siz, 0, 2);
	for (const std::uint32_t value : { width, height, 0u, 0u, width, height, 0u, 0u })
		putBig(siz, value, 4);
	putBig(siz, components, 2);
	for (std::uint16_t i = 0; i < components; ++i)
		siz.insert(siz.end(), { 7, 1, 1 });
	const std::size_t oldLength = (std::size_t(file[4]) << 8) | file[5];
	Bytes result(file.begin(), file.begin() + 2);
	result.insert(result.end(), siz.begin(), siz.end());
	result.insert(result.end(), file.begin() + 2 + std::ptrdiff_t(oldLength) + 2, file.end());
	return result;
}

/// A PNG whose description holds a scale record of the given pixel size.
inline Bytes pngWithScaleRecord(std::string_view pixelSize)
{
	const std::string record = "kx-scale/1 pixel-width-um=" + std::string(pixelSize) + " pixel-height-um=" + std::string(pixelSize);
	Bytes chunk{ 'D', 'e', 's', 'c', 'r', 'i', 'p', 't', 'i', 'o', 'n', 0 };
	chunk.insert(chunk.end(), record.begin(), record.end());
	return greyPng(16, 16, { chunk }, "tEXt");
}

/// A named hostile file.
struct File {
	std::string name;
	Bytes bytes;
};

/// Every hostile file, at the sizes the faults were found with (small ones only unless large:
/// the 2.4 MB text bomb and the 10000 × 10000 progressive JPEG take a second or two to make).
inline std::vector<File> all(bool large)
{
	std::vector<File> files{
		{ "png-claims-10954-square-rgba", pngClaimingHugeSize() },
		{ "png-many-texts", pngManyTexts(300, 16) },
		{ "png-text-bomb-small", pngTextBomb(8, 4 << 20) },
		{ "png-scale-subnormal", pngWithScaleRecord("4.9e-324") },
		{ "png-scale-huge", pngWithScaleRecord("6.5e138") },
		{ "tiff-truncated", truncatedTiff() },
		{ "tiff-claims-10954-square", tiffClaimingHugeSize() },
		{ "jpeg-150-scans", progressiveJpeg(150) },
		{ "j2k-claims-10954-square-3", jpeg2000Claiming(10954, 10954, 3) },
		{ "j2k-claims-10954-square-16", jpeg2000Claiming(10954, 10954, 16) },
	};
	if (large) {
		files.push_back({ "png-text-bomb", pngTextBomb(300, 7'900'000) });
		files.push_back({ "jpeg-5000-scans", progressiveJpeg(5000) });
		files.push_back({ "jpeg-10000-square-5000-scans", progressiveJpeg(5000, 10000, 10000) });
	}
	return files;
}

} // namespace HostileImages
