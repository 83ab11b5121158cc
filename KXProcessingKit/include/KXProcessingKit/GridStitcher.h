#pragma once

#include <KXProcessingKit/Export.h>
#include <KXProcessingKit/ImageView.h>

#include <KXBase/Result.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace KXProcessingKit {

/// A picture that owns its pixels: rows of width × the pixel's size bytes.
struct KXPROCESSINGKIT_EXPORT Picture {
	int width = 0, height = 0;
	ImageView::PixelFormat format = ImageView::PixelFormat::grey8;
	std::vector<std::uint8_t> pixels;

	/// The picture as a view; valid while this lives and is not resized.
	ImageView view() const;
};

/// Places the tiles of a grid scan: from their stage positions it predicts where neighbours
/// overlap, measures each overlap by phase correlation (measureTranslation()), keeps the
/// measures whose normalised cross-correlation passes the gate and that lie within the stage's
/// error model, and solves all positions at once by weighted least squares. Tiles with no kept
/// measure (blank ones) are placed from the stage model: their stage position plus the offset
/// the registered tiles of their row show (of their travel direction's rows when their row has
/// none), which carries the stage's backlash.
///
/// Tiles are loaded one at a time, each once, and only the strips where they overlap their
/// later neighbours are kept, so a grid far larger than memory can be placed.
///
/// A value type; solve() may be called from any thread, and runs on the calling thread.
class KXPROCESSINGKIT_EXPORT GridStitcher
{
public:
	/// One tile: its place in the grid and its stage position, in pixels (µm over µm per pixel)
	/// in the picture's orientation.
	struct Tile {
		int row = 0, column = 0;
		double x = 0, y = 0;
	};

	/// The stage's error model, in pixels, and the gate.
	struct Options {
		/// The standard deviation of where the stage lands about where it was sent.
		double repeatability = 2;
		/// The backlash: how far a reversal of travel may leave the stage short.
		double backlash = 0;
		/// The normalised cross-correlation an overlap's measure needs to be kept.
		double minimumCorrelation = 0.5;
	};

	/// Where a tile lies in the mosaic: the top-left corner of its first pixel, in pixels from
	/// the mosaic's top-left corner.
	struct Placement {
		double x = 0, y = 0;
		/// Whether any of its overlaps was measured and kept; false for a tile placed from the
		/// stage model alone.
		bool registered = false;
	};

	struct Layout {
		int tileWidth = 0, tileHeight = 0;
		/// In the order of the tiles given.
		std::vector<Placement> tiles;
		/// The size of the mosaic that holds every tile.
		int width = 0, height = 0;
		/// Overlaps measured, and of them kept.
		int overlapsMeasured = 0, overlapsKept = 0;
	};

	/// Gives tile `index` (in the order of the tiles given); an error ends the stitch with it.
	using Loader = std::function<KXBase::Result<Picture, std::string>(std::size_t index)>;
	/// Told of each tile registered, `done` of `total`; returning false cancels the stitch.
	using Progress = std::function<bool(std::size_t done, std::size_t total)>;

	GridStitcher();
	explicit GridStitcher(Options options);

	const Options &options() const { return options_; }

	/// The placement of every tile, of `tileWidth` × `tileHeight` pixels each. An error says why
	/// the grid cannot be stitched: fewer than two tiles, two tiles at one place in the grid,
	/// neighbours whose stage positions leave them too little overlap to measure, a tile of
	/// another size, a loader's error, or a cancel.
	KXBase::Result<Layout, std::string> solve(const std::vector<Tile> &tiles, int tileWidth, int tileHeight, const Loader &load,
						  const Progress &progress = {}) const;

private:
	Options options_;
};

} // namespace KXProcessingKit
