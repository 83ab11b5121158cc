/*
 * Encodes rows of 8-bit pixels into an in-memory PNG through libpng. encodePng prepares everything
 * that owns memory (the text copies, the output vector, the libpng structs), then hands it to
 * compress, which makes the calls that can fail. libpng passes its output to append, which grows
 * the vector in encodePng's frame. An error goes through fail, which jumps back into compress; it
 * then returns false, and encodePng frees the structs and drops the partial bytes.
 */
#include "DirectEncoding.h"
#include "Log.h"

#include <algorithm>
#include <csetjmp>
#include <string>

#include <png.h>

namespace KXMediaKit {

namespace {

constexpr std::string_view logCategory = "PngEncoding";

void fail(png_structp png, png_const_charp message)
{
	// Logged before the jump, since the message does not travel with it. libpng requires that an
	// error handler never return.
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

/// Runs the compression. No object with a destructor lives here: the error handler jumps out.
bool compress(png_structp png, png_infop info, const ImageRows &rows, std::vector<png_text> &chunks,
	      const std::optional<png_time> &time, const PngSettings &settings)
{
	// Returns zero when first called; the jump from fail lands here with 1, so any later libpng
	// error ends as false.
	if (setjmp(png_jmpbuf(png)))
		return false;
	// Padded orders count as opaque: bgrx has four bytes per stored pixel but is written as
	// three-channel RGB.
	const bool alpha = rows.order == PixelOrder::rgba || rows.order == PixelOrder::bgra;
	png_set_IHDR(png, info, png_uint_32(rows.width), png_uint_32(rows.height), 8,
		     alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
		     PNG_FILTER_TYPE_DEFAULT);
	// Out-of-range levels are pulled in: 12 becomes 9, -1 becomes 0.
	png_set_compression_level(png, std::clamp(settings.compressionLevel, 0, 9));
	// Zero keeps libpng's own filter choice.
	if (settings.filter)
		png_set_filter(png, PNG_FILTER_TYPE_BASE, settings.filter);
	png_set_oFFs(png, info, settings.xOffset, settings.yOffset, PNG_OFFSET_PIXEL);
	if (settings.pixelsPerMetre)
		png_set_pHYs(png, info, settings.pixelsPerMetre->first, settings.pixelsPerMetre->second, PNG_RESOLUTION_METER);
	if (time)
		png_set_tIME(png, info, &*time);
	if (!chunks.empty())
		png_set_text(png, info, chunks.data(), int(chunks.size()));
	png_write_info(png, info);

	// libpng drops the padding and swaps red and blue on its copy of each row.
	if (rows.order == PixelOrder::bgra || rows.order == PixelOrder::bgrx)
		png_set_bgr(png);
	// Must follow png_write_info, as writing the header sets the input channel count back to
	// three.
	if (rows.order == PixelOrder::rgbx || rows.order == PixelOrder::bgrx)
		png_set_filler(png, 0, PNG_FILLER_AFTER);
	for (int y = 0; y < rows.height; ++y)
		png_write_row(png, rows.row(y));
	png_write_end(png, nullptr);
	return true;
}

} // namespace

/// Any thread.
std::optional<std::vector<unsigned char>> encodePng(const ImageRows &rows, const PngSettings &settings,
						    std::size_t reserve)
{
	std::optional<png_time> time;
	if (const auto &t = settings.time) {
		png_time stamp{};
		stamp.year = png_uint_16(t->year), stamp.month = png_byte(t->month), stamp.day = png_byte(t->day);
		stamp.hour = png_byte(t->hour), stamp.minute = png_byte(t->minute), stamp.second = png_byte(t->second);
		time = stamp;
	}
	// libpng takes the texts as mutable C strings; it only reads them.
	std::vector<PngText> text = settings.texts;
	// Value-initialised, so fields not set below stay zero. The pointers refer into text, which
	// must stay unchanged until compress returns.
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
	const bool done = compress(png, info, rows, chunks, time, settings);
	// Runs on both outcomes and frees info too.
	png_destroy_write_struct(&png, &info);
	if (!done)
		return std::nullopt;
	return bytes;
}

} // namespace KXMediaKit
