// Registration by phase correlation and the placement of a grid's tiles, against the simulated
// station's true positions: tiles rendered where an erring stage truly stood, stitched from
// where it was sent.
#include <KXProcessingKit/GridStitcher.h>
#include <KXProcessingKit/MosaicWriter.h>
#include <KXProcessingKit/StructuralSimilarity.h>
#include <KXProcessingKit/Translation.h>

#include <KXSimulators/StationCamera.h>

#include <gtest/gtest.h>
#include <tiffio.h>

#include <filesystem>
#include <fstream>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace KXProcessingKit;
using KXSimulators::Specimen;
using KXSimulators::StationCamera;
using KXSimulators::StationOptics;
using KXSimulators::StationTruth;

// Checks registration, tile placement and mosaic writing against a simulated stage whose true
// positions are known. snakeScan draws the stage's errors and records each tile's nominal and true
// place under one index; the fixture's loader renders a tile from the true place, while
// GridStitcher is given only the nominal one. The solved layout is then compared with the truth,
// or handed with the same loader to MosaicWriter, whose file is read back through libtiff. Other
// tests go through refusals, cancelling and failed loads.
constexpr int tileWidth = 320, tileHeight = 240;

// Entry i of each vector belongs to the same tile. The order is that of the scan, not row by row
// from the left: in a scan of four columns, tile 4 is row 1, column 3.
struct Scan {
	std::vector<GridStitcher::Tile> tiles;
	/// Where each tile truly is, in pixels.
	std::vector<double> trueX, trueY;
	// The true places again, as view centres in µm, which is what the camera takes.
	std::vector<StationTruth> truths;
};

/// A snake scan of rows × columns from (x, y) µm at `overlap`, with the stage erring by σ
/// (pixels) and a backlash (pixels) left short in x on each leftward row.
Scan snakeScan(const StationOptics &optics, double x, double y, int rows, int columns, double overlap, double sigma, double backlash,
	       unsigned seed)
{
	Scan scan;
	// A fixed seed repeats the same errors on each call, so scans at different origins differ only
	// in what lies under them.
	std::mt19937 random(seed);
	std::normal_distribution<double> error(0, sigma);
	const double pixel = optics.pixelSize(0);
	for (int r = 0; r < rows; ++r)
		for (int k = 0; k < columns; ++k) {
			// Odd rows run from right to left: with four columns, k = 0 in row 1 is column 3.
			const int c = r % 2 ? columns - 1 - k : k;
			// An overlap of 0.25 spaces the tiles 240 pixels apart in x and 180 in y, so row 1,
			// column 3 is nominally at (720, 180).
			const double nominalX = c * tileWidth * (1 - overlap), nominalY = r * tileHeight * (1 - overlap);
			// The backlash is added because a stage moving left and stopping short stands too far
			// right. It applies to odd rows only and does not touch y.
			const double trueX = nominalX + error(random) + (r % 2 ? backlash : 0), trueY = nominalY + error(random);
			scan.tiles.push_back({ r, c, nominalX, nominalY });
			scan.trueX.push_back(trueX);
			scan.trueY.push_back(trueY);
			StationTruth truth;
			// The station's x and y are the view's centre.
			truth.x = x + (trueX + tileWidth / 2.0) * pixel;
			// Half a tile, 160 by 120 pixels, leads from the top-left corner to the centre; the
			// factor pixel then turns pixels into µm.
			truth.y = y + (trueY + tileHeight / 2.0) * pixel;
			scan.truths.push_back(truth);
		}
	return scan;
}

struct StitchFixture : ::testing::Test {
	Specimen specimen{ 1 };
	StationOptics optics{ KXSimulators::MicroscopeSimulator::Model::RZ31, 1, tileWidth };
	// Members are initialised in the order they are declared, so specimen and optics have to stand
	// above the camera built from them.
	StationCamera camera{ specimen, optics, tileWidth, tileHeight };

	GridStitcher::Loader loader(const Scan &scan)
	{
		// The scan is captured by reference and the fixture by pointer, so both must outlive the
		// loader; a temporary scan would leave it dangling.
		return [this, &scan](std::size_t index) -> KXBase::Result<Picture, std::string> {
			// The frame number depends on the index alone, so loading a tile again asks for the
			// same picture, whether for solving or for writing.
			auto frame = camera.render(scan.truths[index], index + 1);
			return Picture{ frame.width, frame.height, ImageView::PixelFormat::bgra8, std::move(frame.pixels) };
		};
	}

	/// Whether the whole field at tile i is blank, or all textured.
	bool fieldIs(const Scan &scan, std::size_t i, bool blank)
	{
		// The samples are taken where the tile truly stood. A tile across the edge of a patch
		// gives false for blank and for textured alike, so the two answers are not opposites.
		const double pixel = optics.pixelSize(0);
		for (int s = 0; s <= 8; ++s)
			for (int t = 0; t <= 8; ++t)
				if (specimen.isBlankAt(scan.truths[i].x + pixel * tileWidth * (s / 8.0 - 0.5),
						       scan.truths[i].y + pixel * tileHeight * (t / 8.0 - 0.5)) != blank)
					return false;
		return true;
	}

	/// A textured area of the specimen, all of it under a scan of rows × columns.
	std::pair<double, double> texturedOrigin(int rows, int columns)
	{
		const double pixel = optics.pixelSize(0);
		for (int i = 0; i < 400; ++i) {
			const double x = 10000 + 1500 * (i % 20), y = 10000 + 1500 * (i / 20);
			bool textured = true;
			// Four samples per tile cover the tiles laid side by side without overlap. That is
			// more than the scan needs: four columns are sampled over 1280 pixels but nominally
			// span 1040 at an overlap of 0.25, which leaves room for stage errors.
			for (int s = 0; s <= 4 * columns && textured; ++s)
				for (int t = 0; t <= 4 * rows && textured; ++t)
					textured = !specimen.isBlankAt(x + pixel * tileWidth * columns * s / (4.0 * columns),
								       y + pixel * tileHeight * rows * t / (4.0 * rows));
			if (textured)
				return { x, y };
		}
		// The candidates start at 10000 µm, so a negative x can only mean that none was found.
		return { -1, -1 };
	}
};

/// The error of each tile's placement against the truth, both relative to tile 0.
double placementError(const GridStitcher::Layout &layout, const Scan &scan, std::size_t i)
{
	// A layout has its own origin, so only distances between tiles compare. If tile i lies (241,
	// 182) from tile 0 in the layout and (240.5, 181.6) in truth, the error is hypot(0.5, 0.4),
	// about 0.64 pixels.
	return std::hypot((layout.tiles[i].x - layout.tiles[0].x) - (scan.trueX[i] - scan.trueX[0]),
			  (layout.tiles[i].y - layout.tiles[0].y) - (scan.trueY[i] - scan.trueY[0]));
}

TEST_F(StitchFixture, MeasuresTheTranslationBetweenTwoViewsOfTheSpecimen)
{
	const auto [x, y] = texturedOrigin(1, 2);
	ASSERT_GE(x, 0);
	const double pixel = optics.pixelSize(0);
	StationTruth a;
	a.x = x;
	a.y = y;
	const auto fixed = camera.render(a, 1);
	// Shifts of whole and fractional pixels, either way.
	for (auto [dx, dy] : { std::pair(7.0, -3.0), std::pair(-12.4, 5.7), std::pair(0.0, 0.0), std::pair(20.5, 19.25) }) {
		// The second view is moved by (dx, dy) and the same signs are expected back: the result is
		// where the moving view stands relative to the fixed one.
		StationTruth b = a;
		b.x += dx * pixel;
		b.y += dy * pixel;
		const auto moving = camera.render(b, 2);
		const ImageView f{ fixed.pixels.data(), tileWidth, tileHeight, tileWidth * 4, ImageView::PixelFormat::bgra8 };
		const ImageView m{ moving.pixels.data(), tileWidth, tileHeight, tileWidth * 4, ImageView::PixelFormat::bgra8 };
		const auto t = measureTranslation(f, m, { 32 });
		ASSERT_TRUE(t) << t.error();
		// Whole-pixel answers would not pass: 20.5 would be missed by 0.5 and -12.4 by 0.4.
		EXPECT_NEAR(t->x, dx, 0.3) << dx << ", " << dy;
		EXPECT_NEAR(t->y, dy, 0.3) << dx << ", " << dy;
		EXPECT_GT(t->correlation, 0.9);
	}
}

TEST_F(StitchFixture, RefusesWhatItCannotCompare)
{
	std::vector<std::uint8_t> pixels(64 * 64, 1);
	const ImageView small{ pixels.data(), 64, 64, 64, ImageView::PixelFormat::grey8 };
	const ImageView other{ pixels.data(), 32, 64, 32, ImageView::PixelFormat::grey8 };
	EXPECT_FALSE(measureTranslation(small, other));
	// The same pair is accepted below with 8, so it is the 33, more than half of the 64-pixel
	// side, that is refused.
	EXPECT_FALSE(measureTranslation(small, small, { 33 }));
	EXPECT_FALSE(measureTranslation(small, ImageView{}));
	// A flat picture has no correlation to speak of.
	const auto flat = measureTranslation(small, small, { 8 });
	// A flat picture is not an error. The call succeeds and the negative correlation marks the
	// translation as meaningless, so a caller has to look at both.
	ASSERT_TRUE(flat);
	EXPECT_LT(flat->correlation, 0);
}

TEST_F(StitchFixture, PlacesATexturedGridWithinAPixelOfTheTruth)
{
	const auto [x, y] = texturedOrigin(3, 4);
	ASSERT_GE(x, 0) << "no textured area";
	const double sigma = 2, backlash = 6;
	const Scan scan = snakeScan(optics, x, y, 3, 4, 0.25, sigma, backlash, 7);
	// The stitcher is told the same spread and backlash that went into the scan, so its stage
	// model fits the errors it meets.
	const GridStitcher stitcher({ sigma, backlash, 0.5 });
	std::size_t reported = 0;
	// Progress must rise by exactly one tile a call, from 1 to 12; returning true lets the work go
	// on.
	const auto layout = stitcher.solve(scan.tiles, tileWidth, tileHeight, loader(scan), [&](std::size_t done, std::size_t total) {
		EXPECT_EQ(done, reported + 1);
		EXPECT_EQ(total, scan.tiles.size());
		reported = done;
		return true;
	});
	ASSERT_TRUE(layout) << layout.error();
	EXPECT_EQ(reported, scan.tiles.size());
	// Three rows have 3 side-by-side pairs each and the two row gaps have 4 pairs each, 17 in all.
	// Joining 12 tiles takes only 11, so the rest are redundant measurements.
	EXPECT_EQ(layout->overlapsMeasured, 3 * 3 + 2 * 4);
	EXPECT_EQ(layout->overlapsKept, layout->overlapsMeasured);
	for (std::size_t i = 0; i < scan.tiles.size(); ++i) {
		EXPECT_TRUE(layout->tiles[i].registered) << i;
		EXPECT_LT(placementError(*layout, scan, i), 1.0) << "tile " << i;
	}
	// The mosaic holds every tile, its top-left one at the origin.
	double left = 1e9, top = 1e9;
	for (const auto &p : layout->tiles) {
		left = std::min(left, p.x);
		top = std::min(top, p.y);
		EXPECT_LE(p.x + tileWidth, layout->width);
		EXPECT_LE(p.y + tileHeight, layout->height);
	}
	// The smallest x and the smallest y may come from different tiles, since each row has its own
	// errors. Both must be exactly 0, not merely close.
	EXPECT_EQ(left, 0);
	EXPECT_EQ(top, 0);
}

TEST_F(StitchFixture, PlacesBlankTilesFromTheStageModel)
{
	// A scan over the edge of a blank patch: some tiles all blank, some all textured.
	const double sigma = 2, backlash = 8;
	// Origins are tried 60 to a row, 700 µm apart; i = 61, for example, is (5700, 5700). The first
	// suitable one is checked and ends the test.
	for (int i = 0; i < 4000; ++i) {
		const double x = 5000 + 700 * (i % 60), y = 5000 + 700 * (i / 60);
		const Scan scan = snakeScan(optics, x, y, 4, 4, 0.2, sigma, backlash, 11);
		int blank = 0, textured = 0;
		for (std::size_t t = 0; t < scan.tiles.size(); ++t) {
			// Each true counts as 1. Tiles across the edge add to neither sum, so the two may come
			// to less than 16.
			blank += fieldIs(scan, t, true);
			textured += fieldIs(scan, t, false);
		}
		// This check comes before solving, so no tiles are rendered for unsuitable origins.
		if (blank < 2 || textured < 10)
			continue;
		const auto layout = GridStitcher({ sigma, backlash, 0.5 }).solve(scan.tiles, tileWidth, tileHeight, loader(scan));
		ASSERT_TRUE(layout) << layout.error();
		// Blank tiles within 3 σ of the stage model; tiles registered within a pixel.
		const std::size_t reference = [&] {
			// Errors are measured from the first registered tile. Tile 0 may be blank and placed
			// by the stage model alone, and its own error would then show up in all the others.
			for (std::size_t t = 0; t < scan.tiles.size(); ++t)
				if (layout->tiles[t].registered)
					return t;
			return std::size_t(0);
		}();
		int checkedBlank = 0;
		for (std::size_t t = 0; t < scan.tiles.size(); ++t) {
			const double error = std::hypot((layout->tiles[t].x - layout->tiles[reference].x) - (scan.trueX[t] - scan.trueX[reference]),
							(layout->tiles[t].y - layout->tiles[reference].y) - (scan.trueY[t] - scan.trueY[reference]));
			if (fieldIs(scan, t, true)) {
				EXPECT_FALSE(layout->tiles[t].registered) << t;
				// Its own error and the reference's, each of σ in x and y.
				EXPECT_LT(error, 3 * sigma * 2) << "blank tile " << t;
				// With σ = 2 the bound above is 12 pixels, far looser than the one pixel asked of
				// registered tiles, because a blank tile gives nothing to measure.
				++checkedBlank;
			} else if (layout->tiles[t].registered && fieldIs(scan, t, false)) {
				// Tiles across the edge, and textured ones left unregistered, are not judged, as
				// neither bound is meant for them.
				EXPECT_LT(error, 1.0) << "textured tile " << t;
			}
		}
		EXPECT_GE(checkedBlank, 2);
		return;
	}
	FAIL() << "no scan over the edge of a blank patch";
}

TEST_F(StitchFixture, RefusesGridsItCannotStitchWithTheReason)
{
	const auto [x, y] = texturedOrigin(2, 2);
	const Scan scan = snakeScan(optics, x, y, 2, 2, 0.2, 0, 0, 1);
	struct Case {
		const char *name;
		std::vector<GridStitcher::Tile> tiles;
		const char *reason;
	};
	auto moved = scan.tiles;
	// Tile 1 nominally starts at 256; a further 320 puts it at 576, well past the end of tile 0 at
	// 320.
	moved[1].x += tileWidth; // beyond its neighbour
	auto twice = scan.tiles;
	// Only row and column are copied while x and y stay apart, so the clash has to be found from
	// the grid indices.
	twice[1].row = twice[0].row;
	twice[1].column = twice[0].column;
	auto unplaced = scan.tiles;
	unplaced[2].y = std::nan("");
	const Case cases[] = {
		{ "a single tile", { scan.tiles[0] }, "needs two at least" },
		{ "no overlap", moved, "do not overlap" },
		{ "two tiles at one place", twice, "two tiles at" },
		{ "no position", unplaced, "has no stage position" },
	};
	for (const Case &c : cases) {
		const auto layout = GridStitcher().solve(c.tiles, tileWidth, tileHeight, loader(scan));
		ASSERT_FALSE(layout) << c.name;
		EXPECT_NE(layout.error().find(c.reason), std::string::npos) << c.name << ": " << layout.error();
	}
	// A tile of another size, a loader's error and a cancel end it with their reason.
	const auto wrongSize = GridStitcher().solve(scan.tiles, tileWidth, tileHeight, [](std::size_t) -> KXBase::Result<Picture, std::string> {
		// The solver was told 320 x 240, so it has to compare each loaded picture with that size.
		return Picture{ 100, 100, ImageView::PixelFormat::grey8, std::vector<std::uint8_t>(100 * 100) };
	});
	ASSERT_FALSE(wrongSize);
	EXPECT_NE(wrongSize.error().find("is 100x100"), std::string::npos) << wrongSize.error();
	const auto unreadable = GridStitcher().solve(scan.tiles, tileWidth, tileHeight,
						     [](std::size_t) -> KXBase::Result<Picture, std::string> { return KXBase::Failure(std::string("truncated")); });
	ASSERT_FALSE(unreadable);
	EXPECT_NE(unreadable.error().find("truncated"), std::string::npos);
	// Returning false from the progress callback stops the solve, which ends as an error and not
	// as a partial layout.
	const auto cancelled = GridStitcher().solve(scan.tiles, tileWidth, tileHeight, loader(scan), [](std::size_t, std::size_t) { return false; });
	ASSERT_FALSE(cancelled);
	EXPECT_EQ(cancelled.error(), "cancelled");
}

/// A fresh directory for one test's files, removed after it.
struct ScratchDirectory {
	std::filesystem::path path;
	ScratchDirectory()
	{
		// mkdtemp writes the final name over the X's, so this must be a writable array and not a
		// pointer to a literal.
		char name[] = "/tmp/kx-stitch-XXXXXX";
		path = ::mkdtemp(name);
	}
	// A failed ASSERT returns from the test early; the destructor still runs then and clears the
	// directory.
	~ScratchDirectory() { std::filesystem::remove_all(path); }
};

TEST_F(StitchFixture, WritesATiledPyramidalMosaicThatShowsTheSpecimen)
{
	const auto [x, y] = texturedOrigin(2, 3);
	ASSERT_GE(x, 0);
	const Scan scan = snakeScan(optics, x, y, 2, 3, 0.25, 2, 4, 5);
	const auto layout = GridStitcher({ 2, 4, 0.5 }).solve(scan.tiles, tileWidth, tileHeight, loader(scan));
	ASSERT_TRUE(layout) << layout.error();
	ScratchDirectory scratch;
	const auto path = scratch.path / "mosaic.ome.tif";
	const double pixel = optics.pixelSize(0);
	MosaicWriter writer({ .tileSize = 64, .compress = true, .pixelSizeMicrometres = pixel, .name = "grid" });
	std::size_t lastRow = 0;
	// Progress counts mosaic rows here, not tiles. It may jump by several rows but must rise on
	// each call and end at the full height.
	const auto written = writer.write(path, *layout, loader(scan), [&](std::size_t done, std::size_t total) {
		EXPECT_GT(done, lastRow);
		EXPECT_EQ(total, static_cast<std::size_t>(layout->height));
		lastRow = done;
		return true;
	});
	ASSERT_TRUE(written) << written.error();
	EXPECT_EQ(lastRow, static_cast<std::size_t>(layout->height));

	TIFF *tiff = TIFFOpen(path.c_str(), "r");
	ASSERT_NE(tiff, nullptr);
	std::uint32_t width = 0, height = 0, tile = 0;
	TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
	TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
	TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile);
	EXPECT_EQ(width, static_cast<std::uint32_t>(layout->width));
	EXPECT_EQ(height, static_cast<std::uint32_t>(layout->height));
	EXPECT_EQ(tile, 64u);
	char *description = nullptr;
	ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_IMAGEDESCRIPTION, &description));
	char physical[64];
	// The text must match the description digit for digit, so the number is formatted with the
	// same nine significant digits that are expected there.
	std::snprintf(physical, sizeof physical, "PhysicalSizeX=\"%.9g\"", pixel);
	EXPECT_NE(std::string(description).find(physical), std::string::npos) << description;
	// The pyramid: halves down to one tile, as sub-images of the first.
	std::uint16_t levels = 0;
	toff_t *offsets = nullptr;
	ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_SUBIFD, &levels, &offsets));
	// The offsets belong to libtiff and do not outlast a change of directory, so they are copied
	// before the sub-images are opened.
	std::vector<toff_t> subImages(offsets, offsets + levels);
	int expected = 0;
	// Sizes are halved and rounded up: a mosaic of 800 x 420 goes through 400, 200 and 100 to 50
	// pixels wide, so four levels are expected.
	for (std::uint32_t w = width, h = height; std::max(w, h) > 64; w = (w + 1) / 2, h = (h + 1) / 2)
		++expected;
	EXPECT_EQ(levels, expected);

	// The first level against the station's all-in-focus picture of the same part of the
	// specimen, over the middle, where the tiles overlap: as alike as a single tile is to its own.
	std::vector<std::uint8_t> mosaic(static_cast<std::size_t>(width) * height * 3);
	std::vector<std::uint8_t> buffer(static_cast<std::size_t>(TIFFTileSize(tiff)));
	// Edge tiles are stored at full size, so the copy stops at the picture's bounds: at a width of
	// 800 the last column starts at 768 and supplies only 32 of its 64 pixels.
	for (std::uint32_t ty = 0; ty < height; ty += tile)
		for (std::uint32_t tx = 0; tx < width; tx += tile) {
			ASSERT_GE(TIFFReadTile(tiff, buffer.data(), tx, ty, 0, 0), 0);
			for (std::uint32_t r = 0; r < tile && ty + r < height; ++r)
				std::memcpy(&mosaic[((ty + r) * width + tx) * 3], &buffer[r * tile * 3], std::min(tile, width - tx) * 3);
		}
	const int left = layout->width / 2 - tileWidth / 2, top = layout->height / 2 - tileHeight / 2;
	StationTruth region;
	// Region and tile 0 are the same size, so their centres are as far apart as their corners.
	// Tile 0's true centre plus that distance in µm is where the camera has to look.
	region.x = scan.truths[0].x + (left - layout->tiles[0].x) * pixel;
	region.y = scan.truths[0].y + (top - layout->tiles[0].y) * pixel;
	const auto reference = camera.allInFocus(region);
	std::vector<std::uint8_t> window;
	for (int r = 0; r < tileHeight; ++r)
		for (int c = 0; c < tileWidth; ++c) {
			// The mosaic holds RGB and the reference BGRA, so the first and third bytes change
			// places.
			const std::uint8_t *p = &mosaic[(static_cast<std::size_t>(top + r) * width + static_cast<std::size_t>(left + c)) * 3];
			window.insert(window.end(), { p[2], p[1], p[0], 255 });
		}
	const ImageView bgra{ nullptr, tileWidth, tileHeight, tileWidth * 4, ImageView::PixelFormat::bgra8 };
	auto view = [&](const std::vector<std::uint8_t> &pixels) {
		ImageView v = bgra;
		v.pixels = pixels.data();
		return v;
	};
	const double ofMosaic = *structuralSimilarity(view(window), view(reference));
	const auto single = camera.render(scan.truths[0], 1);
	// The temporary all-in-focus picture lives until the end of the whole expression, which is
	// long enough for the view into it.
	const double ofTile = *structuralSimilarity(view(single.pixels), view(camera.allInFocus(scan.truths[0])));
	std::printf("the mosaic's middle: SSIM %.4f against the specimen, a single tile's %.4f\n", ofMosaic, ofTile);
	EXPECT_GT(ofMosaic, ofTile - 0.03);
	// Each level is checked against the one before, so width is overwritten at the end of each
	// round: 800 expects 400, then 400 expects 200.
	for (toff_t offset : subImages) {
		ASSERT_TRUE(TIFFSetSubDirectory(tiff, offset));
		std::uint32_t levelWidth = 0, subfile = 0;
		TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &levelWidth);
		TIFFGetField(tiff, TIFFTAG_SUBFILETYPE, &subfile);
		EXPECT_EQ(levelWidth, (width + 1) / 2);
		EXPECT_EQ(subfile, static_cast<std::uint32_t>(FILETYPE_REDUCEDIMAGE));
		// The buffer was sized for a tile of the first level, so this relies on the smaller levels
		// having tiles no larger.
		ASSERT_GE(TIFFReadTile(tiff, buffer.data(), 0, 0, 0, 0), 0);
		width = levelWidth;
	}
	TIFFClose(tiff);

	// Never over a file: the one there is kept as it was.
	const auto size = std::filesystem::file_size(path);
	const auto again = writer.write(path, *layout, loader(scan));
	ASSERT_FALSE(again);
	EXPECT_NE(again.error().find("never replaces"), std::string::npos) << again.error();
	EXPECT_EQ(std::filesystem::file_size(path), size);
	// A write that fails leaves nothing behind.
	const auto failing = scratch.path / "failing.ome.tif";
	std::size_t loads = 0;
	// Three loads succeed and the fourth fails, so with six tiles in the layout the writer is
	// stopped partway through its work.
	const auto broken = writer.write(failing, *layout, [&](std::size_t index) -> KXBase::Result<Picture, std::string> {
		if (++loads > 3)
			return KXBase::Failure(std::string("unreadable"));
		return loader(scan)(index);
	});
	ASSERT_FALSE(broken);
	EXPECT_NE(broken.error().find("unreadable"), std::string::npos);
	EXPECT_FALSE(std::filesystem::exists(failing));
}

} // namespace
