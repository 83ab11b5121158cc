#pragma once

#include <KXProcessingKit/Export.h>
#include <KXProcessingKit/GridStitcher.h>

#include <KXBase/Result.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace KXProcessingKit {

/// Writes a placed grid as one mosaic: a tiled, pyramidal OME-TIFF (each level half the one
/// before, as reduced-resolution sub-images of the first, down to one tile), carrying the pixel
/// size as PhysicalSizeX/Y and as the TIFF resolution. Grey tiles give a grey mosaic, BGRA ones
/// an RGB mosaic.
///
/// Tiles are placed at their positions rounded to whole pixels and blended where they overlap,
/// each weighted by its distance from its own edges (a feather), so seams fade. The mosaic is
/// written in bands of one TIFF tile's height, and a tile is kept only while a band needs it;
/// each lower level is made from the level above as written. So a mosaic larger than memory is
/// never held whole: one band of the mosaic (its width × the TIFF tile size × 3 bytes), the
/// blending sums of a block of it, and the grid's tiles that the band crosses (at most two
/// rows of them).
///
/// A value type; write() may be called from any thread and runs on it.
class KXPROCESSINGKIT_EXPORT MosaicWriter
{
public:
	struct Options {
		/// TIFF tiles of this many pixels square; a multiple of 16.
		int tileSize = 512;
		/// Deflate with horizontal differencing at zlib's fastest level; none when false.
		bool compress = true;
		/// The size of a pixel on the specimen, in µm; not written when unknown.
		std::optional<double> pixelSizeMicrometres;
		/// Written as the image's name.
		std::string name;
	};

	/// Told after each band of the first level: `done` of `total` rows. Returning false
	/// cancels the write.
	using Progress = std::function<bool(std::size_t done, std::size_t total)>;

	MosaicWriter();
	explicit MosaicWriter(Options options);

	const Options &options() const { return options_; }

	/// Writes the mosaic to a new file at `path`, created exclusively: an existing file is
	/// never replaced. An error says why (the file exists, a tile cannot be loaded or is of
	/// another size or format, the disk, a cancel); the partial file is then removed.
	KXBase::Result<void, std::string> write(const std::filesystem::path &path, const GridStitcher::Layout &layout,
						const GridStitcher::Loader &load, const Progress &progress = {}) const;

private:
	Options options_;
};

} // namespace KXProcessingKit
