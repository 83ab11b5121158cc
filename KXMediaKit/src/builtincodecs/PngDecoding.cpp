// The built-in path's PNG reader: libpng with the transformations and the attributes of the image
// library's PNG reader, for the 8-bit files it gives the same pixels for.
#include "BuiltInCodecs.h"

#include "Log.h"
#include "PngImageData.h"
#include "image/ImageAttributes.h"

#include <KXMediaKit/ImageLimits.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <png.h>

namespace KXMediaKit::BuiltInCodecs {

namespace {

constexpr std::string_view logCategory = "PngDecoding";

struct Source {
	std::span<const std::uint8_t> bytes;
	std::size_t offset;
};

void readBytes(png_structp png, png_bytep data, png_size_t size)
{
	auto &source = *static_cast<Source *>(png_get_io_ptr(png));
	if (size > source.bytes.size() - source.offset)
		png_error(png, "read past the end of the data");
	std::memcpy(data, source.bytes.data() + source.offset, size);
	source.offset += size;
}

[[noreturn]] void fail(png_structp png, png_const_charp message)
{
	Log::info(logCategory, "libpng: ", message);
	png_longjmp(png, 1);
}

void ignoreWarning(png_structp, png_const_charp) {}

/// The attributes of the header chunks, in the order and form the image library gives them; no
/// value when there is one it gives in a form of its own (an ICC profile, XMP or EXIF).
std::optional<ImagePlugin::Attributes> headerAttributes(png_structp png, png_infop info)
{
	ImagePlugin::Attributes attributes;
	int intent = 0;
	double gamma = 0;
	if (png_get_sRGB(png, info, &intent)) {
		setAttribute(attributes, "oiio:ColorSpace", std::string("sRGB"));
	} else if (png_get_gAMA(png, info, &gamma) && gamma > 0) {
		const float rounded = std::round(100.0f * float(1.0 / gamma)) / 100.0f;
		setAttribute(attributes, "oiio:Gamma", rounded);
		char name[32];
		std::snprintf(name, sizeof name, "Gamma%.2g", double(rounded));
		setAttribute(attributes, "oiio:ColorSpace", rounded == 1.0f ? std::string("linear") : std::string(name));
	} else {
		setAttribute(attributes, "oiio:ColorSpace", std::string("sRGB"));
	}
	if (png_get_valid(png, info, PNG_INFO_iCCP) || png_get_valid(png, info, PNG_INFO_eXIf))
		return std::nullopt;

	png_timep time = nullptr;
	if (png_get_tIME(png, info, &time)) {
		char date[64];
		std::snprintf(date, sizeof date, "%4d:%02d:%02d %02d:%02d:%02d", time->year, time->month, time->day, time->hour,
			      time->minute, time->second);
		setAttribute(attributes, "DateTime", std::string(date));
	}
	png_textp texts = nullptr;
	const int textCount = png_get_text(png, info, &texts, nullptr);
	for (int i = 0; i < textCount; ++i) {
		const std::string_view key(texts[i].key);
		// Texts are taken to their first zero, as C strings.
		std::string text(texts[i].text ? texts[i].text : "");
		if (sameAttributeName(key, "XML:com.adobe.xmp") || sameAttributeName(key, "Raw profile type exif"))
			return std::nullopt;
		if (sameAttributeName(key, "Description"))
			setAttribute(attributes, "ImageDescription", std::move(text));
		else if (sameAttributeName(key, "Author"))
			setAttribute(attributes, "Artist", std::move(text));
		else if (sameAttributeName(key, "Title"))
			setAttribute(attributes, "DocumentName", std::move(text));
		else
			setAttribute(attributes, key, std::move(text));
	}

	png_uint_32 across = 0, down = 0;
	int unit = 0;
	if (png_get_pHYs(png, info, &across, &down, &unit)) {
		float scale = 1;
		if (unit == PNG_RESOLUTION_METER) {
			scale = float(2.54 / 100.0);
			setAttribute(attributes, "ResolutionUnit", std::string("inch"));
		} else {
			setAttribute(attributes, "ResolutionUnit", std::string("none"));
		}
		setAttribute(attributes, "XResolution", float(across) * scale);
		setAttribute(attributes, "YResolution", float(down) * scale);
	}
	const float aspect = png_get_pixel_aspect_ratio(png, info);
	if (aspect != 0 && aspect != 1)
		setAttribute(attributes, "PixelAspectRatio", aspect);
	// Straight alpha is kept, as our reads ask of the image library.
	setAttribute(attributes, "oiio:UnassociatedAlpha", 1);
	return attributes;
}

/// Grey (and grey with alpha) rows spread to RGB (and RGBA) in place, from the end.
void spreadGrey(std::vector<std::uint8_t> &pixels, std::size_t pixelCount, bool withAlpha)
{
	const std::size_t in = withAlpha ? 2 : 1;
	const std::size_t out = withAlpha ? 4 : 3;
	pixels.resize(pixelCount * out);
	for (std::size_t i = pixelCount; i-- > 0;) {
		const std::uint8_t grey = pixels[i * in];
		const std::uint8_t alpha = withAlpha ? pixels[i * in + 1] : 0;
		std::fill_n(&pixels[i * out], 3, grey);
		if (withAlpha)
			pixels[i * out + 3] = alpha;
	}
}

/// What a decoding makes, kept by the caller: libpng's error handler jumps out of it.
struct Reading {
	DecodeResult result = Failed{};
	std::optional<ImagePlugin::Attributes> attributes;
	std::vector<std::uint8_t> pixels;
	std::vector<png_bytep> rows;
};

/// Runs the decoding. No object with a destructor lives here while libpng reads: its error
/// handler jumps out.
void decodeWith(png_structp png, png_infop info, const ImagePlugin::DecodeRequest &request, const Source &source,
		Reading &reading)
{
	std::vector<std::uint8_t> &pixels = reading.pixels;
	std::vector<png_bytep> &rows = reading.rows;
	if (setjmp(png_jmpbuf(png)))
		return;
	png_read_info(png, info);
	png_uint_32 width = 0, height = 0;
	int bitDepth = 0, colourType = 0, interlace = 0;
	png_get_IHDR(png, info, &width, &height, &bitDepth, &colourType, &interlace, nullptr, nullptr);
	// Sixteen bits go through the image library's conversion to eight.
	if (bitDepth > 8) {
		reading.result = HandOver{};
		return;
	}
	reading.attributes = headerAttributes(png, info);
	if (!reading.attributes) {
		reading.result = HandOver{};
		return;
	}
	const std::uint64_t pixelCount = std::uint64_t(width) * height;
	if (width == 0 || height == 0 || pixelCount > request.maxPixelCount) {
		Log::info(logCategory, "refused ", width, "x", height);
		return;
	}
	// Small depths to eight bits, a palette to RGB, transparency to alpha.
	png_set_expand(png);
	if (interlace != PNG_INTERLACE_NONE)
		png_set_interlace_handling(png);
	png_read_update_info(png, info);
	const int channels = png_get_channels(png, info);
	if (channels < 1 || channels > 4 || png_get_rowbytes(png, info) != std::size_t(width) * std::size_t(channels)) {
		reading.result = HandOver{};
		return;
	}
	const std::size_t rowBytes = std::size_t(width) * std::size_t(channels);
	const bool grey = channels < 3;
	const bool alpha = channels == 2 || channels == 4;
	// Room from the start for the spread pixels (grey is spread in place) and for the rows with
	// their filter bytes (undone in place).
	pixels.reserve(std::max(std::size_t(pixelCount) * (alpha ? 4 : 3), (rowBytes + 1) * height));
	// libpng has read the first IDAT chunk's length and type. Samples of eight bits that the
	// expansion leaves alone are inflated in one call.
	const bool plain = interlace == PNG_INTERLACE_NONE && bitDepth == 8 && colourType != PNG_COLOR_TYPE_PALETTE &&
			   !png_get_valid(png, info, PNG_INFO_tRNS);
	const bool inflatedAtOnce = plain && source.offset >= 8 &&
				    readPlainImageData(source.bytes, source.offset - 8, width, height, channels, pixels);
	if (!inflatedAtOnce) {
		pixels.resize(std::size_t(pixelCount) * std::size_t(channels));
		if (interlace == PNG_INTERLACE_NONE) {
			for (png_uint_32 y = 0; y < height; ++y)
				png_read_row(png, pixels.data() + rowBytes * y, nullptr);
		} else {
			// An interlaced file is read whole, with its end, as the image library reads it.
			rows.resize(height);
			for (png_uint_32 y = 0; y < height; ++y)
				rows[y] = pixels.data() + rowBytes * y;
			png_read_image(png, rows.data());
			png_read_end(png, nullptr);
		}
	}
	if (grey)
		spreadGrey(pixels, std::size_t(pixelCount), alpha);
	reading.result = ImagePlugin::Decoded{ int(width), int(height), alpha ? 4 : 3, {}, {}, {}, {}, 0, 0 };
}

} // namespace

/// Any thread.
DecodeResult decodePng(const ImagePlugin::DecodeRequest &request)
{
	png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, fail, ignoreWarning);
	if (!png)
		return Failed{};
	png_infop info = png_create_info_struct(png);
	if (!info) {
		png_destroy_read_struct(&png, nullptr, nullptr);
		return Failed{};
	}
	Source source{ request.fileData, 0 };
	png_set_read_fn(png, &source, readBytes);
	// The library drops text past its limits before the file comes here; libpng keeps no more
	// chunks than those either, whatever reaches it.
	png_set_chunk_cache_max(png, ImageLimits::maximumTextEntries + 16);
	Reading reading;
	decodeWith(png, info, request, source, reading);
	png_destroy_read_struct(&png, &info, nullptr);
	if (auto *decoded = std::get_if<ImagePlugin::Decoded>(&reading.result)) {
		decoded->pixels = std::move(reading.pixels);
		decoded->attributes = std::move(*reading.attributes);
		takeDescriptionAndResolution(*decoded);
	}
	return std::move(reading.result);
}

} // namespace KXMediaKit::BuiltInCodecs
