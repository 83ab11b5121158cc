/*
 * Encodes raw pixels held in memory to PNG, JPEG or TIFF with libvips, inside the calling process.
 * A Session has to be started before either save function runs and has to outlive those calls,
 * because its constructor initialises libvips and its destructor shuts it down. Both save
 * functions describe a lazy pipeline over the caller's memory, so the pixel work happens inside
 * the final save call. Failures are printed from libvips' error buffer and returned as false.
 */
#include "VipsPeer.h"

#include <OpenImageIO/imageio.h>
#include <vips/vips.h>

#include <cstdio>

namespace VipsPeer {

Session::Session(const char *program)
{
	// VIPS_INIT returns non-zero on failure; started_ then stays false, so the destructor skips
	// the shutdown and threads() stays 0.
	if (VIPS_INIT(program))
		return;
	started_ = true;
	vips_cache_set_max(0);
	// OpenImageIO's count has to be read first, since the same value is then handed to libvips.
	OIIO::getattribute("threads", threads_);
	vips_concurrency_set(threads_);
}

Session::~Session()
{
	if (started_)
		vips_shutdown();
}

bool save(std::span<const std::uint8_t> bgra, int width, int height, KXMediaKit::BitmapFileType type,
	  const std::string &path)
{
	using KXMediaKit::BitmapFileType;
	// The memory is wrapped, not copied, so bgra must stay alive until the save returns. It needs
	// width * height * 4 bytes: 1920x1080 takes 8,294,400.
	VipsImage *source = vips_image_new_from_memory(bgra.data(), bgra.size(), width, height, 4, VIPS_FORMAT_UCHAR);
	if (!source) {
		std::fprintf(stderr, "vips: %s\n", vips_error_buffer());
		return false;
	}
	VipsImage *b = nullptr, *g = nullptr, *r = nullptr, *rgb = nullptr;
	// Bands 0 to 2 are blue, green and red; the fourth byte is never extracted, so the output has
	// no alpha.
	vips_extract_band(source, &b, 0, nullptr);
	vips_extract_band(source, &g, 1, nullptr);
	vips_extract_band(source, &r, 2, nullptr);
	VipsImage *bands[3] = { r, g, b };
	vips_bandjoin(bands, &rgb, 3, nullptr);
	rgb->Type = VIPS_INTERPRETATION_sRGB;
	const bool toMemory = path.empty();
	void *memory = nullptr;
	std::size_t length = 0;
	int result = -1;
	switch (type) {
	case BitmapFileType::png:
		result = toMemory ? vips_pngsave_buffer(rgb, &memory, &length, "compression", 1, "filter",
							VIPS_FOREIGN_PNG_FILTER_UP, "interlace", FALSE, nullptr)
				  : vips_pngsave(rgb, path.c_str(), "compression", 1, "filter", VIPS_FOREIGN_PNG_FILTER_UP,
						 "interlace", FALSE, nullptr);
		break;
	case BitmapFileType::jpeg:
		// Standard Huffman tables, baseline, as the OpenImageIO writer makes them.
		result = toMemory ? vips_jpegsave_buffer(rgb, &memory, &length, "Q", 90, "subsample_mode",
							 VIPS_FOREIGN_SUBSAMPLE_ON, "optimize_coding", FALSE, "interlace",
							 FALSE, nullptr)
				  : vips_jpegsave(rgb, path.c_str(), "Q", 90, "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON,
						  "optimize_coding", FALSE, "interlace", FALSE, nullptr);
		break;
	default:
		// 8.14's "level" is zstd's alone: deflate always runs at libtiff's level 6. Strips of 32
		// rows and the horizontal predictor, as the OpenImageIO writer makes them.
		result = toMemory ? vips_tiffsave_buffer(rgb, &memory, &length, "compression",
							 VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE, "predictor",
							 VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL, "tile_height", 32, nullptr)
				  : vips_tiffsave(rgb, path.c_str(), "compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE,
						  "predictor", VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL, "tile_height", 32,
						  nullptr);
		break;
	}
	if (result != 0)
		std::fprintf(stderr, "vips: %s\n", vips_error_buffer());
	// Only the in-memory saves set this pointer; g_free accepts the null left by a save to a file.
	g_free(memory);
	for (VipsImage *image : { source, b, g, r, rgb })
		g_object_unref(image);
	return result == 0;
}

bool saveGreyPages(std::span<const std::uint8_t> samples, int width, int height, int pages, int bitsPerSample,
		   int tile, bool deflate, const std::string &path)
{
	// Pages are stacked vertically: 3 pages of 512 rows become one image 1536 rows tall. The span
	// counts bytes, so 16-bit samples need width * height * pages * 2.
	VipsImage *source = vips_image_new_from_memory(samples.data(), samples.size(), width, height * pages, 1,
						       bitsPerSample == 16 ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR);
	if (!source) {
		std::fprintf(stderr, "vips: %s\n", vips_error_buffer());
		return false;
	}
	source->Type = bitsPerSample == 16 ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W;
	// A tall image cut into pages of `height` rows is how libvips writes a multi-page TIFF.
	vips_image_set_int(source, "page-height", height);
	const int result = vips_tiffsave(source, path.c_str(), "compression",
					 deflate ? VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE : VIPS_FOREIGN_TIFF_COMPRESSION_NONE,
					 "predictor",
					 deflate ? VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL : VIPS_FOREIGN_TIFF_PREDICTOR_NONE,
					 "tile", TRUE, "tile_width", tile, "tile_height", tile, nullptr);
	if (result != 0)
		std::fprintf(stderr, "vips: %s\n", vips_error_buffer());
	g_object_unref(source);
	return result == 0;
}

} // namespace VipsPeer
