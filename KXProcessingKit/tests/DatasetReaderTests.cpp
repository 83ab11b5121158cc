// Reading datasets for stitching and merging: the media library's own, written as an acquisition
// writes them, and OME-TIFF as other acquisition software lays it out; and what is refused.
#include <KXProcessingKit/DatasetReader.h>
#include <KXProcessingKit/GridStitcher.h>
#include <KXProcessingKit/MosaicWriter.h>

#include <KXMediaKit/DatasetWriter.h>
#include <KXSimulators/StationCamera.h>

#include <gtest/gtest.h>
#include <tiffio.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace {

using namespace KXProcessingKit;
namespace fs = std::filesystem;

// A directory of its own for each test, removed with everything in it when the test's scope ends,
// also after a failed ASSERT.
struct ScratchDirectory {
	fs::path path;
	ScratchDirectory()
	{
		// mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
		// to a literal.
		char name[] = "/tmp/kx-dataset-XXXXXX";
		path = ::mkdtemp(name);
	}
	~ScratchDirectory() { fs::remove_all(path); }
};

// Reads the raw bytes of a file, so two states of it can be compared exactly. Binary mode keeps
// the bytes unconverted.
std::string contents(const fs::path &path)
{
	std::ifstream in(path, std::ios::binary);
	return { std::istreambuf_iterator<char>(in), {} };
}

/// A TIFF of grey pages as another program writes it: the OME-XML in the first page.
void writeForeignTiff(const fs::path &path, const std::string &xml, int pages, int width, int height, int bits)
{
	TIFF *tiff = TIFFOpen(path.c_str(), "w");
	ASSERT_NE(tiff, nullptr);
	for (int p = 0; p < pages; ++p) {
		TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
		TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
		TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
		TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
		TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
		// None of the heights used in these tests is a multiple of 7, so the last strip of a page
		// is a short one: 16 rows make strips of 7, 7 and 2.
		TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 7);
		TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
		if (p == 0)
			TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, xml.c_str());
		std::vector<std::uint16_t> row16(static_cast<std::size_t>(width));
		std::vector<std::uint8_t> row8(static_cast<std::size_t>(width));
		for (int y = 0; y < height; ++y) {
			for (int x = 0; x < width; ++x) {
				// Each sample tells its page, column and row: page 2, column 5, row 3 gives 2000 +
				// 50 + 3 = 2053. The modulo keeps 16-bit samples within 12 bits. In the 8-bit
				// pattern the pages start at 0, 40, 80 and 120, which tells them apart by their
				// first pixel.
				row16[static_cast<std::size_t>(x)] = static_cast<std::uint16_t>((p * 1000 + x * 10 + y) % 4096);
				row8[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(p * 40 + x + y);
			}
			ASSERT_GE(TIFFWriteScanline(tiff, bits == 16 ? static_cast<void *>(row16.data()) : static_cast<void *>(row8.data()),
						    static_cast<std::uint32_t>(y), 0),
				  0);
		}
		// Ends the page and starts an empty one, which is why the tags are set again for each
		// page.
		TIFFWriteDirectory(tiff);
	}
	TIFFClose(tiff);
}

// Runs the whole path with a known answer: six frames are rendered at slightly wrong stage
// positions, written with the positions the stage was sent to, read back and stitched. The solved
// layout must then match the true positions, which are kept in the test and not in the file.
TEST(DatasetReader, StitchesTheMediaLibrarysOwnGridDataset)
{
	constexpr int width = 320, height = 240, rows = 2, columns = 3;
	const KXSimulators::Specimen specimen(1);
	const KXSimulators::StationOptics optics(KXSimulators::MicroscopeSimulator::Model::RZ31, 1, width);
	const KXSimulators::StationCamera camera(specimen, optics, width, height);
	const double pixel = optics.pixelSize(0);
	// A textured area under the whole grid.
	double originX = -1, originY = -1;
	// Tries origins on a lattice of 20 by 20 points, 1500 apart: i = 41 gives x = 11500, y =
	// 13000. An origin is taken when none of 13 by 9 samples over an area of three frames by two
	// is blank. Overlap matching needs texture, so a blank patch would make the result
	// meaningless.
	for (int i = 0; i < 400 && originX < 0; ++i) {
		const double x = 10000 + 1500 * (i % 20), y = 10000 + 1500 * (i / 20);
		bool textured = true;
		for (int s = 0; s <= 12 && textured; ++s)
			for (int t = 0; t <= 8 && textured; ++t)
				textured = !specimen.isBlankAt(x + pixel * width * columns * s / 12.0, y + pixel * height * rows * t / 8.0);
		if (textured) {
			originX = x;
			originY = y;
		}
	}
	// Still -1 when no candidate passed; rendering on from there would fail later for an unrelated
	// reason.
	ASSERT_GE(originX, 0);

	ScratchDirectory scratch;
	const fs::path path = scratch.path / "grid.ome.tif";
	KXMediaKit::DatasetLayout layout;
	layout.width = width;
	layout.height = height;
	layout.pixelType = KXMediaKit::DatasetPixelType::rgb8;
	layout.positionCount = rows * columns;
	layout.scale = KXMediaKit::ImageScale::square(pixel);
	layout.compression = KXMediaKit::DatasetCompression::deflate;
	layout.tileSize = 64;
	auto writer = KXMediaKit::DatasetWriter::create(KXBase::URL::fileURL(path), layout);
	ASSERT_TRUE(writer) << writer.error().message;
	// The fixed seed gives the same position errors on every run, so a failure can be repeated.
	std::mt19937 random(3);
	std::normal_distribution<double> error(0, 2);
	std::vector<double> trueX, trueY;
	for (int p = 0; p < rows * columns; ++p) {
		// The path is a serpentine: odd rows run backwards. Planes 0, 1, 2 take columns 0, 1, 2
		// and planes 3, 4, 5 take columns 2, 1, 0.
		const int r = p / columns, c = r % 2 ? columns - 1 - p % columns : p % columns;
		// The stage was sent to the recorded position and landed a little off it.
		const double sentX = originX + c * width * 0.75 * pixel, sentY = originY + r * height * 0.75 * pixel;
		// Frames are sent 240 pixels apart across and 180 down, so neighbours share about 80
		// columns or 60 rows. The landing error has a standard deviation of 2 pixels on each axis.
		KXSimulators::StationTruth truth;
		truth.x = sentX + error(random) * pixel;
		truth.y = sentY + error(random) * pixel;
		// Kept in pixels, the unit in which the solved tile positions are compared below.
		trueX.push_back(truth.x / pixel);
		trueY.push_back(truth.y / pixel);
		const auto frame = camera.render(truth, static_cast<std::uint64_t>(p + 1));
		KXMediaKit::DatasetPlane plane;
		plane.position = p;
		// The file gets the position that was asked for, as the real landing point would be
		// unknown to an acquisition.
		plane.positionXMicrometres = sentX;
		plane.positionYMicrometres = sentY;
		plane.positionZMicrometres = 0;
		ASSERT_TRUE(writer->writePlane(frame.pixels, width * 4, KXMediaKit::DatasetWriter::PlaneFormat::bgra8, plane));
	}
	ASSERT_TRUE(writer->finish());
	// Taken after finish(), once the writer is done with the file, so that a later difference can
	// come from reading or stitching alone.
	const std::string before = contents(path);

	auto reader = DatasetReader::open(path);
	ASSERT_TRUE(reader) << reader.error();
	const auto grid = datasetGrid(reader->description());
	ASSERT_TRUE(grid) << grid.error();
	ASSERT_EQ(grid->tiles.size(), 6u);
	EXPECT_NEAR(grid->pixelSize, pixel, 1e-6 * pixel);
	// Row and column have to be recovered from the positions, with the tiles still in the order
	// written. Tile 3 is therefore row 1, column 2, the right end of the second row.
	for (std::size_t i = 0; i < 6; ++i) {
		const int r = static_cast<int>(i) / columns;
		EXPECT_EQ(grid->tiles[i].row, r);
		EXPECT_EQ(grid->tiles[i].column, r % 2 ? columns - 1 - static_cast<int>(i) % columns : static_cast<int>(i) % columns);
	}
	// The solver asks for pixels by tile index; grid->planes turns that index into the image and
	// plane numbers that readPlane takes.
	const auto layoutSolved = GridStitcher({ 2, 0, 0.5 }).solve(grid->tiles, grid->tileWidth, grid->tileHeight, [&](std::size_t i) {
		return reader->readPlane(grid->planes[i].first, grid->planes[i].second);
	});
	ASSERT_TRUE(layoutSolved) << layoutSolved.error();
	// Both sides are taken relative to tile 0, so a common offset of the layout cancels out. The
	// limit of 1 pixel is tighter than the 2 pixel errors put in, so copying the recorded
	// positions would not be expected to pass.
	for (std::size_t i = 1; i < 6; ++i)
		EXPECT_LT(std::hypot(layoutSolved->tiles[i].x - layoutSolved->tiles[0].x - (trueX[i] - trueX[0]),
				     layoutSolved->tiles[i].y - layoutSolved->tiles[0].y - (trueY[i] - trueY[0])),
			  1.0)
			<< "tile " << i;
	EXPECT_EQ(contents(path), before) << "the input is never changed";
}

// Two layouts made by hand cover what the media library's own file does not: mixed length units, a
// namespace prefix, missing TiffData and pages stored in another order than the images.
TEST(DatasetReader, ReadsOtherSoftwaresStacksAndGrids)
{
	ScratchDirectory scratch;
	// A stack: one Image with SizeZ planes, prefixed elements, no TiffData, 16 bits.
	const fs::path stackPath = scratch.path / "stack.ome.tif";
	writeForeignTiff(stackPath,
			 "<?xml version=\"1.0\"?><ome:OME xmlns:ome=\"http://www.openmicroscopy.org/Schemas/OME/2016-06\">"
			 "<ome:Image ID=\"Image:0\" Name=\"stack\"><ome:Pixels ID=\"Pixels:0\" DimensionOrder=\"XYCZT\" Type=\"uint16\" "
			 "SizeX=\"24\" SizeY=\"16\" SizeZ=\"4\" SizeC=\"1\" SizeT=\"1\" PhysicalSizeX=\"650\" PhysicalSizeXUnit=\"nm\" "
			 "PhysicalSizeY=\"0.65\" PhysicalSizeZ=\"2\"><ome:Channel ID=\"Channel:0:0\" SamplesPerPixel=\"1\"/>"
			 "<ome:Plane TheZ=\"2\" TheC=\"0\" TheT=\"0\" PositionZ=\"0.004\" PositionZUnit=\"mm\"/></ome:Pixels></ome:Image></ome:OME>",
			 4, 24, 16, 16);
	auto stack = DatasetReader::open(stackPath);
	ASSERT_TRUE(stack) << stack.error();
	const auto &image = stack->description().images.at(0);
	EXPECT_EQ(image.sizeZ, 4);
	ASSERT_TRUE(image.physicalSizeX);
	// 650 nm must come out as 0.65 micrometres. The Y size carries no unit and is given in
	// micrometres already.
	EXPECT_NEAR(*image.physicalSizeX, 0.65, 1e-9);
	// The XML describes a single Plane, yet SizeZ = 4 has to yield four entries, with the
	// described one at index 2.
	ASSERT_EQ(image.planes.size(), 4u);
	ASSERT_TRUE(image.planes[2].positionZ);
	// 0.004 mm is 4 micrometres.
	EXPECT_NEAR(*image.planes[2].positionZ, 4, 1e-9);
	const auto planes = datasetFocusStack(stack->description());
	ASSERT_TRUE(planes) << planes.error();
	EXPECT_EQ(planes->size(), 4u);
	// A stage position that is not there is no stack.
	const auto beyond = datasetFocusStack(stack->description(), 1);
	// Positions count from 0 in the call and from 1 in the message, so asking for 1 is reported as
	// stage position 2.
	ASSERT_FALSE(beyond);
	EXPECT_NE(beyond.error().find("no stage position 2"), std::string::npos) << beyond.error();
	const auto third = stack->readPlane(0, 2);
	ASSERT_TRUE(third) << third.error();
	// The 16-bit page is returned as 8-bit grey. The largest sample of page 2 is 2000 + 230 + 15 =
	// 2245, which takes 12 bits, so the sample 2053 at column 5, row 3 becomes 2053 >> 4 = 128.
	EXPECT_EQ(third->format, ImageView::PixelFormat::grey8);
	// 12 bits in 16, scaled to 8 by the largest value present (below 4096: a shift of 4).
	EXPECT_EQ(third->pixels[static_cast<std::size_t>(3 * 24 + 5)], ((2 * 1000 + 50 + 3) % 4096) >> 4);

	// A grid: one Image per stage position, positions in mm, each page named by its TiffData.
	std::string xml = "<OME xmlns=\"http://www.openmicroscopy.org/Schemas/OME/2016-06\">";
	// Image p is stored in page 3 - p, so a reader that ignored TiffData and took pages in image
	// order would return the wrong picture. Positions step by 0.01 mm across and 0.006 mm down.
	for (int p = 0; p < 4; ++p)
		xml += "<Image ID=\"Image:" + std::to_string(p) + "\"><Pixels DimensionOrder=\"XYZCT\" Type=\"uint8\" SizeX=\"24\" SizeY=\"16\" "
								  "PhysicalSizeX=\"0.5\" PhysicalSizeY=\"0.5\"><Channel SamplesPerPixel=\"1\"/><TiffData IFD=\"" +
		       std::to_string(3 - p) + "\" PlaneCount=\"1\"/><Plane TheZ=\"0\" PositionX=\"" + std::to_string((p % 2) * 0.01) +
		       "\" PositionXUnit=\"mm\" PositionY=\"" + std::to_string((p / 2) * 0.006) + "\" PositionYUnit=\"mm\"/></Pixels></Image>";
	xml += "</OME>";
	const fs::path gridPath = scratch.path / "grid.ome.tif";
	writeForeignTiff(gridPath, xml, 4, 24, 16, 8);
	auto gridFile = DatasetReader::open(gridPath);
	ASSERT_TRUE(gridFile) << gridFile.error();
	const auto grid = datasetGrid(gridFile->description());
	ASSERT_TRUE(grid) << grid.error();
	ASSERT_EQ(grid->tiles.size(), 4u);
	// 0.01 mm is 10 micrometres, or 20 pixels of 0.5; 0.006 mm is 12 pixels. With tiles of 24 by
	// 16 this leaves an overlap of 4 pixels both ways.
	EXPECT_NEAR(grid->tiles[3].x, 20, 1e-9);
	EXPECT_NEAR(grid->tiles[3].y, 12, 1e-9);
	EXPECT_EQ(grid->tiles[3].row, 1);
	EXPECT_EQ(grid->tiles[3].column, 1);
	// Page 0 starts with 0 and page 3 with 120, so this one pixel shows which page was read.
	const auto last = gridFile->readPlane(3, 0);
	ASSERT_TRUE(last);
	EXPECT_EQ(last->pixels[0], 0) << "Image 4 is the first page";
}

// Metadata cases need no file and go straight to the parser; the cases after them need a real
// file, because they fail while it is opened or while a page is read.
TEST(DatasetReader, RefusesWhatItCannotStitchOrMergeWithTheReason)
{
	// Sizes are the same in every image made here; a case changes the attributes of Pixels and the
	// elements inside it.
	auto image = [](const std::string &pixels, const std::string &planes) {
		return "<Image><Pixels SizeX=\"32\" SizeY=\"32\" " + pixels + "><Channel/>" + planes + "</Pixels></Image>";
	};
	const std::string at0 = "<Plane PositionX=\"0\" PositionY=\"0\"/>", at1 = "<Plane PositionX=\"20\" PositionY=\"0\"/>";
	struct Case {
		const char *name;
		std::string document;
		const char *reason;
	};
	// The reason is a fragment of the expected message, so a case that is refused for another
	// cause fails too.
	const Case cases[] = {
		{ "not XML", "<OME><Image>", "not well-formed" },
		{ "not OME", "<svg/>", "no OME-XML" },
		{ "no Image", "<OME/>", "no Image" },
		{ "no Pixels", "<OME><Image/></OME>", "has no Pixels" },
		{ "a huge size", "<OME><Image><Pixels SizeX=\"99999999999\" SizeY=\"1\"/></Image></OME>", "out of range" },
		{ "a bad order", "<OME>" + image("DimensionOrder=\"XYZZT\"", "") + "</OME>", "dimension order" },
		{ "planes elsewhere", "<OME>" + image("", "<TiffData><UUID FileName=\"b.tif\">u</UUID></TiffData>") + "</OME>", "other files" },
		{ "a single tile", "<OME>" + image("PhysicalSizeX=\"1\"", at0) + "</OME>", "needs two at least" },
		{ "no positions", "<OME>" + image("PhysicalSizeX=\"1\"", at0) + image("PhysicalSizeX=\"1\"", "") + "</OME>", "no stage position" },
		{ "mixed scales", "<OME>" + image("PhysicalSizeX=\"1\"", at0) + image("PhysicalSizeX=\"2\"", at1) + "</OME>", "mixed scales" },
		{ "no scale", "<OME>" + image("", at0) + image("", at1) + "</OME>", "no pixel size" },
		{ "a stack of one plane", "<OME>" + image("SizeZ=\"1\"", "") + "</OME>", "1 plane cannot be merged" },
	};
	// The first step that refuses supplies the message: parsing, then the grid, then the focus
	// stack. A lone image is no grid either, so the one-plane case has to skip the grid's error to
	// reach the stack's. If nothing refuses, the message stays empty and the check fails.
	for (const Case &c : cases) {
		const auto description = parseOmeXml(c.document);
		std::string error;
		if (!description)
			error = description.error();
		else if (const auto grid = datasetGrid(*description); !grid && std::string(c.reason) != "1 plane cannot be merged")
			error = grid.error();
		else if (const auto stack = datasetFocusStack(*description); !stack)
			error = stack.error();
		EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": \"" << error << "\"";
	}

	ScratchDirectory scratch;
	// The temporary stream is destroyed at the end of this statement, so the text is on disk
	// before the reader opens it.
	std::ofstream(scratch.path / "text.tif") << "not a TIFF";
	EXPECT_FALSE(DatasetReader::open(scratch.path / "text.tif"));
	EXPECT_FALSE(DatasetReader::open(scratch.path / "missing.tif"));
	// A plain TIFF, and one whose metadata promises a page it lacks.
	writeForeignTiff(scratch.path / "plain.tif", "a picture", 1, 8, 8, 8);
	// The description "a picture" is taken as the metadata and fails as XML, so the error is the
	// parser's.
	const auto plain = DatasetReader::open(scratch.path / "plain.tif");
	ASSERT_FALSE(plain);
	EXPECT_NE(plain.error().find("not well-formed"), std::string::npos) << plain.error();
	writeForeignTiff(scratch.path / "short.tif", "<OME>" + image("SizeZ=\"3\"", "") + "</OME>", 2, 32, 32, 8);
	// Opening succeeds although SizeZ promises three planes and the file holds two pages. The gap
	// shows when plane 2 is read, and planes 0 and 1 stay usable.
	const auto shortFile = DatasetReader::open(scratch.path / "short.tif");
	ASSERT_TRUE(shortFile) << shortFile.error();
	ASSERT_TRUE(shortFile->readPlane(0, 1));
	const auto missing = shortFile->readPlane(0, 2);
	ASSERT_FALSE(missing);
	EXPECT_NE(missing.error().find("page 2 is missing"), std::string::npos) << missing.error();
}

// A view of a mosaic reads one level's rectangle: it must match the same pixels of the whole
// level, across TIFF tile borders and at the mosaic's ragged right and bottom edges, in a tiled
// pyramid and in a file of strips.
TEST(DatasetReader, ReadsRectanglesOfEachPyramidLevel)
{
	ScratchDirectory scratch;
	// Two BGRA tiles side by side, 150 × 100, overlapping by 20 columns: a mosaic of 280 × 100,
	// in TIFF tiles of 64, so its levels are 280, 140, 70 and 35 wide.
	constexpr int tileWidth = 150, tileHeight = 100;
	// Laid out by hand, without the solver, so the mosaic's size and overlap are known exactly.
	// The second tile starts at column 130 and ends at 130 + 150 = 280.
	GridStitcher::Layout layout;
	layout.tileWidth = tileWidth;
	layout.tileHeight = tileHeight;
	layout.tiles = { { 0, 0, true }, { 130, 0, true } };
	layout.width = 280;
	layout.height = tileHeight;
	// Ignores the index, so both tiles hold the same picture. How the overlap is blended does not
	// matter here, since regions are compared with the written mosaic itself. Values wrap at 256,
	// which makes neighbouring pixels differ strongly.
	const auto tile = [&](std::size_t) -> KXBase::Result<Picture, std::string> {
		Picture picture{ tileWidth, tileHeight, ImageView::PixelFormat::bgra8, {} };
		for (int y = 0; y < tileHeight; ++y)
			for (int x = 0; x < tileWidth; ++x)
				for (std::uint8_t v : { std::uint8_t(x * 7 + y), std::uint8_t(y * 3), std::uint8_t(x ^ y), std::uint8_t(255) })
					picture.pixels.push_back(v);
		return picture;
	};
	const fs::path mosaic = scratch.path / "mosaic.ome.tif";
	ASSERT_TRUE(MosaicWriter({ .tileSize = 64, .compress = true, .pixelSizeMicrometres = 2.5, .name = "m" }).write(mosaic, layout, tile));
	writeForeignTiff(scratch.path / "strips.ome.tif",
			 R"(<OME xmlns="http://www.openmicroscopy.org/Schemas/OME/2016-06"><Image ID="Image:0"><Pixels )"
			 R"(ID="Pixels:0" DimensionOrder="XYZCT" Type="uint8" SizeX="50" SizeY="30" SizeZ="1" SizeC="1" SizeT="1">)"
			 R"(<TiffData IFD="0" PlaneCount="1"/></Pixels></Image></OME>)",
			 1, 50, 30, 8);

	struct Case {
		fs::path file;
		std::vector<DatasetReader::Level> levels;
	};
	// Sizes halve from level to level, down to 35 wide, the first that fits a single TIFF tile of
	// 64. The file of strips has its full size alone.
	for (const Case &file : { Case{ mosaic, { { 280, 100 }, { 140, 50 }, { 70, 25 }, { 35, 13 } } },
				  Case{ scratch.path / "strips.ome.tif", { { 50, 30 } } } }) {
		SCOPED_TRACE(file.file.filename().string());
		auto reader = DatasetReader::open(file.file);
		ASSERT_TRUE(reader) << reader.error();
		const auto levels = reader->levels(0, 0);
		ASSERT_TRUE(levels) << levels.error();
		ASSERT_EQ(levels->size(), file.levels.size());
		for (std::size_t level = 0; level < levels->size(); ++level) {
			const auto [width, height] = (*levels)[level];
			EXPECT_EQ(width, file.levels[level].width);
			// Halving an odd height may round either way: 25 rows give 12 or 13.
			EXPECT_LE(std::abs(height - file.levels[level].height), 1);
			// The whole level read as one region is the reference for the smaller rectangles
			// below.
			const auto whole = reader->readRegion(0, 0, level, 0, 0, width, height);
			ASSERT_TRUE(whole) << whole.error();
			// Ties that reference to readPlane at full size; otherwise an error shared by whole
			// and partial regions would go unnoticed.
			if (level == 0) {
				const auto plane = reader->readPlane(0, 0);
				ASSERT_TRUE(plane);
				EXPECT_EQ(plane->pixels, whole->pixels);
			}
			const std::size_t pixel = whole->format == ImageView::PixelFormat::grey8 ? 1 : 4;
			// A rectangle inside one TIFF tile, one across its borders, one at the far corner.
			for (const auto [x, y, w, h] : { std::array{ 3, 2, 5, 4 }, std::array{ width / 3, height / 4, width / 2, height / 2 },
							 std::array{ width - 7, height - 5, 7, 5 } }) {
				// In the full mosaic the middle rectangle covers columns 93 to 232 and rows 25 to
				// 74, so it crosses the TIFF tile borders at columns 128 and 192 and at row 64.
				const auto part = reader->readRegion(0, 0, level, x, y, w, h);
				ASSERT_TRUE(part) << part.error();
				ASSERT_EQ(part->width, w);
				ASSERT_EQ(part->height, h);
				// Both buffers are packed without padding, but their rows differ in length, so
				// they are compared row by row. For the corner at 273, 95 of the 280 wide mosaic,
				// row 0 starts at byte (95 * 280 + 273) * 4 = 107492 of the whole.
				for (int row = 0; row < h; ++row)
					ASSERT_TRUE(std::equal(part->pixels.begin() + std::ptrdiff_t(row * w * pixel),
							       part->pixels.begin() + std::ptrdiff_t((row + 1) * w * pixel),
							       whole->pixels.begin() + std::ptrdiff_t(((y + row) * width + x) * pixel)))
						<< "level " << level << ", " << w << "x" << h << " at " << x << "," << y << ", row " << row;
			}
			// Refused, not clipped: a negative start, an empty width, one column too many (277 + 4
			// = 281 of 280), one row too many, and a start whose sum with the width, 2147483700,
			// no longer fits an int.
			for (const auto [x, y, w, h] : { std::array{ -1, 0, 4, 4 }, std::array{ 0, 0, 0, 4 }, std::array{ width - 3, 0, 4, 4 },
							 std::array{ 0, 1, width, height }, std::array{ 2147483600, 0, 100, 1 } })
				EXPECT_FALSE(reader->readRegion(0, 0, level, x, y, w, h)) << w << "x" << h << " at " << x << "," << y;
		}
		// Levels count from 0, so the number of levels is the first index past the end.
		const auto beyond = reader->readRegion(0, 0, levels->size(), 0, 0, 1, 1);
		ASSERT_FALSE(beyond);
		EXPECT_NE(beyond.error().find("level"), std::string::npos) << beyond.error();
	}
}

// A file's tile size is outside input: one claiming tiles of 4 GiB is refused with the reason
// instead of a buffer that large (found by fuzz/DatasetFileFuzzer.cpp).
TEST(DatasetReader, RefusesTilesTooLargeToRead)
{
	ScratchDirectory scratch;
	const fs::path path = scratch.path / "huge-tiles.ome.tif";
	TIFF *tiff = TIFFOpen(path.c_str(), "w");
	ASSERT_NE(tiff, nullptr);
	TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 32);
	TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 32);
	TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
	TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
	TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
	// The image stays 32 by 32 and just the tile is huge, so a limit on the image's size would not
	// catch it.
	TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 65536);
	TIFFSetField(tiff, TIFFTAG_TILELENGTH, 65536);
	TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION,
		     R"(<OME xmlns="http://www.openmicroscopy.org/Schemas/OME/2016-06"><Image ID="Image:0"><Pixels ID="Pixels:0" )"
		     R"(DimensionOrder="XYZCT" Type="uint8" SizeX="32" SizeY="32" SizeZ="1" SizeC="1" SizeT="1">)"
		     R"(<TiffData IFD="0" PlaneCount="1"/></Pixels></Image></OME>)");
	// A raw tile is stored as given, without encoding, so 16 bytes are enough and the test needs
	// no 4 GiB buffer of its own.
	const std::uint8_t few[16] = {};
	ASSERT_GE(TIFFWriteRawTile(tiff, 0, const_cast<std::uint8_t *>(few), sizeof few), 0);
	TIFFWriteDirectory(tiff);
	TIFFClose(tiff);

	auto reader = DatasetReader::open(path);
	// Opening reads no pixels and must succeed; the refusal belongs to the reads.
	ASSERT_TRUE(reader) << reader.error();
	const auto plane = reader->readPlane(0, 0);
	ASSERT_FALSE(plane);
	EXPECT_NE(plane.error().find("larger than"), std::string::npos) << plane.error();
	// A small region is no way round the limit, because a tile has to be decoded whole to get at a
	// part of it.
	const auto part = reader->readRegion(0, 0, 0, 0, 0, 8, 8);
	ASSERT_FALSE(part);
	EXPECT_NE(part.error().find("larger than"), std::string::npos) << part.error();
}

} // namespace
