#include "DirectEncoding.h"
#include "Log.h"

#include <OpenImageIO/strutil.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <string>

#include <png.h>

namespace KXMediaKit {

namespace {

constexpr std::string_view logCategory = "PngEncoding";

void fail(png_structp png, png_const_charp message)
{
	Log::error(logCategory, "libpng: ", message);
	png_longjmp(png, 1);
}

void ignoreWarning(png_structp, png_const_charp) {}

void append(png_structp png, png_bytep data, png_size_t size)
{
	auto *bytes = static_cast<std::vector<unsigned char> *>(png_get_io_ptr(png));
	bytes->insert(bytes->end(), data, data + size);
}

void flush(png_structp) {}

/// A text chunk's key and text, kept alive until the chunks are written.
struct Text {
	std::string key;
	std::string text;
};

/// The ImageSpec's string attributes as text chunks, under the names PNG readers know; a DateTime
/// in EXIF form becomes the modification time instead.
std::vector<Text> texts(const OIIO::ImageSpec &imageSpec, std::optional<png_time> &time)
{
	using OIIO::Strutil::iequals;
	std::vector<Text> result;
	for (const OIIO::ParamValue &attribute : imageSpec.extra_attribs) {
		if (attribute.type() != OIIO::TypeDesc::STRING || attribute.nvalues() != 1)
			continue;
		std::string name = attribute.name().string();
		const std::string text = attribute.get_string();
		if (iequals(name, "planarconfig") || iequals(name, "compression") || iequals(name, "ResolutionUnit"))
			continue;
		if (iequals(name, "DateTime")) {
			png_time stamp{};
			int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
			if (std::sscanf(text.c_str(), "%4d:%02d:%02d %2d:%02d:%02d", &year, &month, &day, &hour, &minute,
					&second) == 6) {
				stamp.year = png_uint_16(year), stamp.month = png_byte(month), stamp.day = png_byte(day);
				stamp.hour = png_byte(hour), stamp.minute = png_byte(minute), stamp.second = png_byte(second);
				time = stamp;
				continue;
			}
		}
		if (iequals(name, "Artist"))
			name = "Author";
		else if (iequals(name, "name") || iequals(name, "DocumentName"))
			name = "Title";
		else if (iequals(name, "description") || iequals(name, "ImageDescription"))
			name = "Description";
		result.push_back({ std::move(name), text });
	}
	return result;
}

void setResolution(png_structp png, png_infop info, const OIIO::ImageSpec &imageSpec)
{
	const std::string unit = imageSpec.get_string_attribute("ResolutionUnit");
	const double perMetreOfUnit = unit == "cm" ? 100 : unit == "in" || unit == "inch" ? 100 / 2.54 : 0;
	if (perMetreOfUnit == 0)
		return;
	const float across = imageSpec.get_float_attribute("XResolution");
	const auto perMetre = [&](float value) { return png_uint_32(std::lround(double(value) * perMetreOfUnit)); };
	png_set_pHYs(png, info, perMetre(across), perMetre(imageSpec.get_float_attribute("YResolution", across)),
		     PNG_RESOLUTION_METER);
}

/// Runs the compression. No object with a destructor lives here: the error handler jumps out.
bool compress(png_structp png, png_infop info, const ImageRows &rows, std::vector<png_text> &chunks,
	      const std::optional<png_time> &time, const OIIO::ImageSpec &imageSpec)
{
	if (setjmp(png_jmpbuf(png)))
		return false;
	const bool alpha = rows.order == PixelOrder::rgba || rows.order == PixelOrder::bgra;
	png_set_IHDR(png, info, png_uint_32(rows.width), png_uint_32(rows.height), 8,
		     alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
		     PNG_FILTER_TYPE_DEFAULT);
	png_set_compression_level(png, std::clamp(imageSpec.get_int_attribute("png:compressionLevel", 6), 0, 9));
	if (const int filter = imageSpec.get_int_attribute("png:filter"))
		png_set_filter(png, PNG_FILTER_TYPE_BASE, filter);
	png_set_oFFs(png, info, imageSpec.x, imageSpec.y, PNG_OFFSET_PIXEL);
	setResolution(png, info, imageSpec);
	if (time)
		png_set_tIME(png, info, &*time);
	if (!chunks.empty())
		png_set_text(png, info, chunks.data(), int(chunks.size()));
	png_write_info(png, info);

	// libpng drops the padding and swaps red and blue on its copy of each row.
	if (rows.order == PixelOrder::bgra || rows.order == PixelOrder::bgrx)
		png_set_bgr(png);
	if (rows.order == PixelOrder::rgbx || rows.order == PixelOrder::bgrx)
		png_set_filler(png, 0, PNG_FILLER_AFTER);
	for (int y = 0; y < rows.height; ++y)
		png_write_row(png, rows.row(y));
	png_write_end(png, nullptr);
	return true;
}

} // namespace

/// Any thread.
std::optional<std::vector<unsigned char>> encodePng(const ImageRows &rows, const OIIO::ImageSpec &imageSpec,
						    std::size_t reserve)
{
	std::optional<png_time> time;
	std::vector<Text> text = texts(imageSpec, time);
	std::vector<png_text> chunks(text.size());
	for (std::size_t i = 0; i < text.size(); ++i) {
		chunks[i].compression = PNG_TEXT_COMPRESSION_NONE;
		chunks[i].key = text[i].key.data();
		chunks[i].text = text[i].text.data();
		chunks[i].text_length = text[i].text.size();
	}
	std::vector<unsigned char> bytes;
	bytes.reserve(reserve);

	png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, fail, ignoreWarning);
	if (!png)
		return std::nullopt;
	png_infop info = png_create_info_struct(png);
	if (!info) {
		png_destroy_write_struct(&png, nullptr);
		return std::nullopt;
	}
	png_set_write_fn(png, &bytes, append, flush);
	const bool done = compress(png, info, rows, chunks, time, imageSpec);
	png_destroy_write_struct(&png, &info);
	if (!done)
		return std::nullopt;
	return bytes;
}

} // namespace KXMediaKit
