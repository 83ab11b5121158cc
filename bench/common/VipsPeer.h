#pragma once

// libvips as the benchmarks' peer for saving pictures: the same BGRA memory, encoded with our
// encoder's settings (see ImageConverter), so that the two sides do the same work.

#include <KXMediaKit/BitmapFileType.h>

#include <cstdint>
#include <span>
#include <string>

namespace VipsPeer {

/// libvips started for the lifetime of the object, with its cache off (every save does the whole
/// work) and as many worker threads as OpenImageIO's pool.
class Session
{
public:
	explicit Session(const char *program);
	~Session();
	Session(const Session &) = delete;
	Session &operator=(const Session &) = delete;

	bool started() const { return started_; }
	/// libvips' worker threads, the same as OpenImageIO's.
	int threads() const { return threads_; }

private:
	bool started_ = false;
	int threads_ = 0;
};

/// Encodes packed BGRA rows (width * 4 bytes each) as RGB, red and blue swapped into place by the
/// pipeline that encodes, into the file at path, or into memory when path is empty. PNG: zlib
/// level 1, up filter, not interlaced; JPEG: Q90, 4:2:0, standard Huffman tables, baseline; any
/// other type as TIFF: deflate, horizontal predictor, strips of 32 rows. False, with libvips'
/// message on standard error, if it failed.
bool save(std::span<const std::uint8_t> bgra, int width, int height, KXMediaKit::BitmapFileType type,
	  const std::string &path);

/// Writes `pages` grey planes of width × height samples (8 or 16 bits, native order), one after
/// another in memory, as a multi-page TIFF at path: tiles of `tile` pixels square, deflate with the
/// horizontal predictor or no compression. False, with libvips' message on standard error, if it
/// failed.
bool saveGreyPages(std::span<const std::uint8_t> samples, int width, int height, int pages, int bitsPerSample,
		   int tile, bool deflate, const std::string &path);

} // namespace VipsPeer
