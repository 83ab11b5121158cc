/*
 * Blends placed tiles into one tiled TIFF with an OME description and a pyramid of halved levels.
 * The full-size level is built in bands one TIFF tile high, from top to bottom: tiles are loaded
 * when a band first reaches them, averaged with feathered weights, and released once the bands
 * have passed them. Each reduced level is then made by reading the level before it back from the
 * file through a second handle. A level's directory must therefore be written before the next
 * level starts. A failure or cancellation after the file's creation removes it.
 */
#include <KXProcessingKit/MosaicWriter.h>

#include "TiffFile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <numeric>
#include <unistd.h>
#include <vector>

namespace KXProcessingKit {

namespace {

std::string escapedXml(const std::string &text)
{
	std::string out;
	for (char c : text)
		switch (c) {
		case '&': out += "&amp;"; break;
		case '<': out += "&lt;"; break;
		case '>': out += "&gt;"; break;
		case '"': out += "&quot;"; break;
		default:
			// Control characters, tabs and line breaks included, are dropped. The cast matters
			// where char is signed: bytes of UTF-8 sequences would compare as negative and be
			// lost.
			if (static_cast<unsigned char>(c) >= 0x20)
				out += c;
		}
	return out;
}

// Describes the full-size level alone, as directory 0. Colour is one channel of three interleaved
// samples, so SizeC is 3 although there is a single Channel element.
std::string omeDocument(int width, int height, int samples, const MosaicWriter::Options &options)
{
	char size[64] = "";
	if (options.pixelSizeMicrometres)
		std::snprintf(size, sizeof size, "%.9g", *options.pixelSizeMicrometres);
	std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
			  "<OME xmlns=\"http://www.openmicroscopy.org/Schemas/OME/2016-06\" Creator=\"KXProcessingKit\">"
			  "<Image ID=\"Image:0\" Name=\"" +
			  escapedXml(options.name) + "\"><Pixels ID=\"Pixels:0\" DimensionOrder=\"XYZCT\" Type=\"uint8\" SizeX=\"" +
			  std::to_string(width) + "\" SizeY=\"" + std::to_string(height) + "\" SizeZ=\"1\" SizeC=\"" + std::to_string(samples) +
			  "\" SizeT=\"1\"";
	if (options.pixelSizeMicrometres)
		out += std::string(" PhysicalSizeX=\"") + size + "\" PhysicalSizeXUnit=\"µm\" PhysicalSizeY=\"" + size +
		       "\" PhysicalSizeYUnit=\"µm\"";
	out += std::string(" Interleaved=\"") + (samples > 1 ? "true" : "false") + "\"><Channel ID=\"Channel:0:0\" SamplesPerPixel=\"" +
	       std::to_string(samples) + "\"/><TiffData IFD=\"0\" PlaneCount=\"1\"/><Plane TheZ=\"0\" TheT=\"0\" TheC=\"0\"/></Pixels></Image></OME>";
	return out;
}

/// The tags every level shares.
bool setLevelTags(TIFF *tiff, int width, int height, int samples, const MosaicWriter::Options &options, bool reduced)
{
	bool ok = TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, std::uint32_t(width)) && TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, std::uint32_t(height)) &&
		  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, std::uint16_t(8)) &&
		  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(samples)) &&
		  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) &&
		  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
		  TIFFSetField(tiff, TIFFTAG_TILEWIDTH, std::uint32_t(options.tileSize)) &&
		  TIFFSetField(tiff, TIFFTAG_TILELENGTH, std::uint32_t(options.tileSize)) &&
		  TIFFSetField(tiff, TIFFTAG_COMPRESSION, options.compress ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE);
	// Predictor and quality belong to the codec, so libtiff accepts them only once the compression
	// is set. Level 1 is deflate's fastest.
	if (ok && options.compress)
		ok = TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) && TIFFSetField(tiff, TIFFTAG_ZIPQUALITY, 1);
	if (ok && reduced)
		ok = TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
	// TIFF has no micrometre unit, so the size becomes pixels per centimetre: 0.5 µm gives 10000 /
	// 0.5 = 20000.
	if (ok && options.pixelSizeMicrometres && *options.pixelSizeMicrometres > 0) {
		ok = TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER) &&
		     TIFFSetField(tiff, TIFFTAG_XRESOLUTION, float(1e4 / *options.pixelSizeMicrometres)) &&
		     TIFFSetField(tiff, TIFFTAG_YRESOLUTION, float(1e4 / *options.pixelSizeMicrometres));
	}
	return ok;
}

/// A tile's pixels in the mosaic's samples (grey, or RGB from BGRA).
struct CachedTile {
	// The tile's top left corner in whole mosaic pixels.
	int x = 0, y = 0;
	std::vector<std::uint8_t> samples;
};

/// Writes one band of `rows` rows at row `top` from interleaved samples of `width` pixels.
bool writeBand(TIFF *tiff, const std::vector<std::uint8_t> &band, int width, int top, int rows, int samples, int tileSize,
	       std::vector<std::uint8_t> &buffer)
{
	buffer.assign(static_cast<std::size_t>(tileSize) * static_cast<std::size_t>(tileSize) * static_cast<std::size_t>(samples), 0);
	for (int x0 = 0; x0 < width; x0 += tileSize) {
		// Cleared for each tile, so that a narrower last column or a shorter last band is padded
		// with zeros and not with the previous tile's pixels.
		std::fill(buffer.begin(), buffer.end(), 0);
		const int columns = std::min(tileSize, width - x0);
		for (int y = 0; y < rows; ++y)
			std::memcpy(buffer.data() + static_cast<std::ptrdiff_t>(y) * tileSize * samples,
				    band.data() + (static_cast<std::ptrdiff_t>(y) * width + x0) * samples, static_cast<std::size_t>(columns * samples));
		// The tile number is computed from the position, so top must be a multiple of the tile
		// size.
		if (TIFFWriteEncodedTile(tiff, TIFFComputeTile(tiff, std::uint32_t(x0), std::uint32_t(top), 0, 0), buffer.data(),
					 tmsize_t(buffer.size())) < 0)
			return false;
	}
	return true;
}

} // namespace

MosaicWriter::MosaicWriter() : MosaicWriter(Options{}) {}

MosaicWriter::MosaicWriter(Options options) : options_(std::move(options)) {}

/// Any thread; runs on the calling thread.
KXBase::Result<void, std::string> MosaicWriter::write(const std::filesystem::path &path, const GridStitcher::Layout &layout,
						      const GridStitcher::Loader &load, const Progress &progress) const
{
	const int tileSize = options_.tileSize;
	// TIFF requires tile sides to be multiples of 16.
	if (tileSize < 16 || tileSize % 16)
		return KXBase::Failure("tile size " + std::to_string(tileSize) + " is not a positive multiple of 16");
	if (layout.tiles.empty() || layout.width <= 0 || layout.height <= 0 || layout.tileWidth <= 0 || layout.tileHeight <= 0)
		return KXBase::Failure(std::string("the layout places no tiles"));
	// The negated test also refuses NaN.
	if (options_.pixelSizeMicrometres && !(*options_.pixelSizeMicrometres > 0 && std::isfinite(*options_.pixelSizeMicrometres)))
		return KXBase::Failure(std::string("the pixel size must be positive"));

	// Exclusive creation: a mosaic never replaces a file, and what it leaves on failure is its own.
	const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
	if (descriptor < 0)
		return KXBase::Failure("cannot create " + path.string() + ": " + std::strerror(errno) +
				       (errno == EEXIST ? " (a mosaic never replaces a file)" : ""));
	const int width = layout.width, height = layout.height;
	auto fail = [&](std::unique_ptr<TiffFile> &file, const std::string &why) -> KXBase::Result<void, std::string> {
		// The file object goes before the path is unlinked. Callers build the message from that
		// object as an argument, so it is complete by then.
		file.reset();
		::unlink(path.c_str());
		return KXBase::Failure(why);
	};

	// The first tile sets the mosaic's samples; it is loaded again in its band.
	ImageView::PixelFormat format;
	{
		const auto first = load(0);
		// No TiffFile exists yet to pass to fail, so the descriptor is closed and the path removed
		// by hand.
		if (!first) {
			::close(descriptor);
			::unlink(path.c_str());
			return KXBase::Failure("tile 1: " + first.error());
		}
		format = first->format;
	}
	// Alpha is not carried over: BGRA becomes three samples.
	const int samples = format == ImageView::PixelFormat::bgra8 ? 3 : 1;
	// Halves, rounding up, until the longer side fits one tile. With tiles of 512, 5000 x 3000
	// goes through 2500, 1250 and 625 to 313, which makes five levels.
	int levels = 1;
	for (int w = width, h = height; std::max(w, h) > tileSize; w = (w + 1) / 2, h = (h + 1) / 2)
		++levels;
	// The reduced levels add about a third, and 1.4 leaves some margin. Classic TIFF offsets have
	// 32 bits, so larger files use BigTIFF: 40000 x 30000 in RGB comes to 5.04e9 bytes.
	// Compression is not counted on.
	const double bytes = double(width) * height * samples * 1.4;
	auto file = TiffFile::openDescriptor(descriptor, path.string(), bytes > 3.5e9 ? "w8" : "w");
	if (!file) {
		::unlink(path.c_str());
		return KXBase::Failure(TiffFile::lastOpenError());
	}
	TIFF *tiff = file->get();
	if (!setLevelTags(tiff, width, height, samples, options_, false) ||
	    !TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, omeDocument(width, height, samples, options_).c_str()) ||
	    !TIFFSetField(tiff, TIFFTAG_SOFTWARE, "KXProcessingKit"))
		return fail(file, file->error("cannot write the first level's tags"));
	// Announces the reduced levels before the first directory is written. libtiff then links the
	// next levels - 1 directories as children of this one and fills in the zero offsets as they
	// are written.
	if (levels > 1) {
		std::vector<toff_t> offsets(static_cast<std::size_t>(levels - 1), 0);
		if (!TIFFSetField(tiff, TIFFTAG_SUBIFD, std::uint16_t(levels - 1), offsets.data()))
			return fail(file, file->error("cannot write the pyramid's tag"));
	}

	// The first level, band by band; tiles enter in the order of their top rows.
	std::vector<std::size_t> order(layout.tiles.size());
	std::iota(order.begin(), order.end(), 0);
	std::vector<int> tileX(layout.tiles.size()), tileY(layout.tiles.size());
	// Positions are rounded to whole pixels, so tiles are copied without resampling.
	for (std::size_t i = 0; i < layout.tiles.size(); ++i) {
		tileX[i] = static_cast<int>(std::lround(layout.tiles[i].x));
		tileY[i] = static_cast<int>(std::lround(layout.tiles[i].y));
	}
	std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return tileY[a] < tileY[b]; });
	const int tw = layout.tileWidth, th = layout.tileHeight;
	// The feather: a pixel's weight grows linearly with its distance from its tile's nearest edge.
	std::vector<float> rampX(static_cast<std::size_t>(tw)), rampY(static_cast<std::size_t>(th));
	// Five columns weigh 1, 2, 3, 2, 1. The ramp starts at 1 and not 0, so every pixel under a
	// tile gets a positive weight.
	for (int x = 0; x < tw; ++x)
		rampX[static_cast<std::size_t>(x)] = static_cast<float>(std::min(x + 1, tw - x));
	for (int y = 0; y < th; ++y)
		rampY[static_cast<std::size_t>(y)] = static_cast<float>(std::min(y + 1, th - y));
	// Holds the tiles that reach into the current band, by tile index.
	std::map<std::size_t, CachedTile> cache;
	std::size_t nextTile = 0;
	const int blockWidth = std::min(width, 8 * tileSize);
	const auto blockPixels = static_cast<std::size_t>(blockWidth) * static_cast<std::size_t>(tileSize);
	std::vector<float> sums(blockPixels * static_cast<std::size_t>(samples)), weights(blockPixels);
	std::vector<std::uint8_t> band(static_cast<std::size_t>(width) * static_cast<std::size_t>(tileSize) * static_cast<std::size_t>(samples)), buffer;
	for (int top = 0; top < height; top += tileSize) {
		const int rows = std::min(tileSize, height - top);
		// Takes in the tiles whose top row lies above the band's end. With bands of 512, a tile at
		// row 700 enters with the band starting at 512.
		while (nextTile < order.size() && tileY[order[nextTile]] < top + rows) {
			const std::size_t index = order[nextTile++];
			auto picture = load(index);
			if (!picture)
				return fail(file, "tile " + std::to_string(index + 1) + ": " + picture.error());
			const ImageView view = picture->view();
			if (auto valid = view.validity(); !valid)
				return fail(file, "tile " + std::to_string(index + 1) + ": " + valid.error());
			if (view.width != tw || view.height != th || view.format != format)
				return fail(file, "tile " + std::to_string(index + 1) + " is " + std::to_string(view.width) + "x" +
							  std::to_string(view.height) + (view.format != format ? " in another format" : "") +
							  ", the mosaic's tiles " + std::to_string(tw) + "x" + std::to_string(th));
			// The samples are copied, so the loaded picture can go at the end of this pass.
			CachedTile &cached = cache[index];
			cached.x = tileX[index];
			cached.y = tileY[index];
			cached.samples.resize(static_cast<std::size_t>(tw) * static_cast<std::size_t>(th) * static_cast<std::size_t>(samples));
			for (int y = 0; y < th; ++y) {
				const std::uint8_t *source = view.pixels + static_cast<std::ptrdiff_t>(y) * view.bytesPerRow;
				std::uint8_t *target = cached.samples.data() + static_cast<std::ptrdiff_t>(y) * tw * samples;
				if (samples == 1)
					std::memcpy(target, source, static_cast<std::size_t>(tw));
				else
					for (int x = 0; x < tw; ++x) {
						// Reverses BGR to RGB and skips the fourth byte.
						target[3 * x] = source[4 * x + 2];
						target[3 * x + 1] = source[4 * x + 1];
						target[3 * x + 2] = source[4 * x];
					}
			}
		}
		// Blended a block of columns at a time, so the sums stay small however wide the mosaic.
		for (int left = 0; left < width; left += blockWidth) {
			const int columns = std::min(blockWidth, width - left);
			std::fill(sums.begin(), sums.end(), 0.0f);
			std::fill(weights.begin(), weights.end(), 0.0f);
			for (const auto &[index, tile] : cache) {
				// The tile's rectangle is cut to the band and the block. Where they do not meet,
				// the range is empty and nothing is added.
				const int y0 = std::max(top, tile.y), y1 = std::min(top + rows, tile.y + th);
				const int x0 = std::max(left, tile.x), x1 = std::min(left + columns, tile.x + tw);
				for (int y = y0; y < y1; ++y) {
					const float wy = rampY[static_cast<std::size_t>(y - tile.y)];
					const std::uint8_t *source =
						tile.samples.data() + (static_cast<std::ptrdiff_t>(y - tile.y) * tw + (x0 - tile.x)) * samples;
					// Rows are blockWidth apart even in the last, narrower block; the reading loop
					// below uses the same stride.
					const std::size_t row = static_cast<std::size_t>(y - top) * static_cast<std::size_t>(blockWidth);
					for (int x = x0; x < x1; ++x, source += samples) {
						// The product of both ramps, so a corner counts least.
						const float w = wy * rampX[static_cast<std::size_t>(x - tile.x)];
						const std::size_t i = row + static_cast<std::size_t>(x - left);
						weights[i] += w;
						for (int s = 0; s < samples; ++s)
							sums[i * static_cast<std::size_t>(samples) + static_cast<std::size_t>(s)] += w * source[s];
					}
				}
			}
			for (int y = 0; y < rows; ++y)
				for (int x = 0; x < columns; ++x) {
					const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(blockWidth) + static_cast<std::size_t>(x);
					const std::size_t target = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(left + x)) *
								   static_cast<std::size_t>(samples);
					// The weighted mean: values 100 and 120 with weights 30 and 10 give 4200 / 40
					// = 105. Pixels under no tile have weight 0 and become black, which also
					// avoids dividing by zero.
					for (int s = 0; s < samples; ++s)
						band[target + static_cast<std::size_t>(s)] =
							weights[i] > 0 ? static_cast<std::uint8_t>(std::lround(std::min(
										 255.0f, sums[i * static_cast<std::size_t>(samples) + static_cast<std::size_t>(s)] / weights[i])))
								       : 0;
				}
		}
		if (!writeBand(tiff, band, width, top, rows, samples, tileSize, buffer))
			return fail(file, file->error("cannot write the mosaic"));
		// Drops tiles that end within this band, since no later band needs them. A tile of 1000
		// rows at row 700 ends at 1700 and goes after the band from 1536 to 2048.
		std::erase_if(cache, [&](const auto &entry) { return entry.second.y + th <= top + rows; });
		// Progress counts rows of the full-size level; the reduced levels report nothing and
		// cannot be cancelled.
		if (progress && !progress(static_cast<std::size_t>(top + rows), static_cast<std::size_t>(height)))
			return fail(file, "cancelled");
	}
	sums = {};
	weights = {};
	// Completes the first level in the file, which the reader below depends on.
	if (!TIFFWriteDirectory(tiff))
		return fail(file, file->error("cannot write the mosaic's directory"));

	// Each lower level from the one above as written, two of its tile rows at a time.
	int sourceWidth = width, sourceHeight = height;
	for (int level = 1; level < levels; ++level) {
		// Not memory-mapped: the level above would count, page by page, in the resident size.
		auto reader = TiffFile::openPath(path.string(), "rm");
		if (!reader)
			return fail(file, TiffFile::lastOpenError());
		TIFF *in = reader->get();
		// A newly opened file stands at the full-size level, the source for level 1. Level 2 reads
		// child 0, level 3 child 1 and so on. Opening afresh for each level lets the reader see
		// the offset written last.
		if (level > 1) {
			std::uint16_t count = 0;
			toff_t *offsets = nullptr;
			if (!TIFFGetField(in, TIFFTAG_SUBIFD, &count, &offsets) || count < level - 1 ||
			    !TIFFSetSubDirectory(in, offsets[level - 2]))
				return fail(file, reader->error("cannot read the pyramid back"));
		}
		const int levelWidth = (sourceWidth + 1) / 2, levelHeight = (sourceHeight + 1) / 2;
		MosaicWriter::Options levelOptions = options_;
		// Starts from a fresh copy of the options, so the factor is the whole reduction: 0.5 µm
		// becomes 1 µm at level 1 and 2 µm at level 2.
		if (levelOptions.pixelSizeMicrometres)
			*levelOptions.pixelSizeMicrometres *= double(1 << level);
		if (!setLevelTags(tiff, levelWidth, levelHeight, samples, levelOptions, true))
			return fail(file, file->error("cannot write a reduced level's tags"));
		const std::size_t tileBytes = static_cast<std::size_t>(TIFFTileSize(in));
		std::vector<std::uint8_t> sourceTile(tileBytes), sourceBand(static_cast<std::size_t>(sourceWidth) * 2 * tileSize * samples);
		std::vector<std::uint8_t> levelBand(static_cast<std::size_t>(levelWidth) * tileSize * samples);
		for (int top = 0; top < levelHeight; top += tileSize) {
			const int rows = std::min(tileSize, levelHeight - top);
			// sourceTop is a multiple of the tile size, so reading starts on a tile boundary. The
			// rounded-up level height leaves at least one source row for the last band.
			const int sourceTop = 2 * top, sourceRows = std::min(2 * tileSize, sourceHeight - sourceTop);
			for (int ty = sourceTop; ty < sourceTop + sourceRows; ty += tileSize)
				for (int tx = 0; tx < sourceWidth; tx += tileSize) {
					if (TIFFReadTile(in, sourceTile.data(), std::uint32_t(tx), std::uint32_t(ty), 0, 0) < 0)
						return fail(file, reader->error("cannot read the level above back"));
					// Leaves out the padding of tiles at the right and bottom edges.
					const int columns = std::min(tileSize, sourceWidth - tx), tileRows = std::min(tileSize, sourceHeight - ty);
					for (int y = 0; y < tileRows; ++y)
						std::memcpy(sourceBand.data() + (static_cast<std::ptrdiff_t>(ty - sourceTop + y) * sourceWidth + tx) * samples,
							    sourceTile.data() + static_cast<std::ptrdiff_t>(y) * tileSize * samples,
							    static_cast<std::size_t>(columns * samples));
				}
			for (int y = 0; y < rows; ++y) {
				// An odd last row is paired with itself: with 5 source rows, y = 2 reads row 4
				// twice. Columns are treated the same way.
				const int y0 = 2 * y, y1 = std::min(2 * y + 1, sourceRows - 1);
				for (int x = 0; x < levelWidth; ++x) {
					const int x0 = 2 * x, x1 = std::min(2 * x + 1, sourceWidth - 1);
					for (int s = 0; s < samples; ++s) {
						auto at = [&](int sx, int sy) {
							return int(sourceBand[(static_cast<std::size_t>(sy) * static_cast<std::size_t>(sourceWidth) +
									       static_cast<std::size_t>(sx)) *
										      static_cast<std::size_t>(samples) +
									      static_cast<std::size_t>(s)]);
						};
						// Adding 2 rounds to the nearest: 10, 11, 11 and 11 sum to 43, and 45 / 4
						// gives 11 where plain division would give 10.
						levelBand[(static_cast<std::size_t>(y) * static_cast<std::size_t>(levelWidth) + static_cast<std::size_t>(x)) *
								  static_cast<std::size_t>(samples) +
							  static_cast<std::size_t>(s)] =
							static_cast<std::uint8_t>((at(x0, y0) + at(x1, y0) + at(x0, y1) + at(x1, y1) + 2) / 4);
					}
				}
			}
			if (!writeBand(tiff, levelBand, levelWidth, top, rows, samples, tileSize, buffer))
				return fail(file, file->error("cannot write a reduced level"));
		}
		if (!TIFFWriteDirectory(tiff))
			return fail(file, file->error("cannot write a reduced level's directory"));
		// The level just written is the source of the next one, so its size is carried over after
		// its directory is in the file.
		sourceWidth = levelWidth;
		sourceHeight = levelHeight;
	}
	file.reset();
	return {};
}

} // namespace KXProcessingKit
