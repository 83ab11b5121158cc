// kxscope stitch and focus-stack end to end: datasets written as an acquisition writes them,
// from the simulated station, given to the binary; its JSON lines, its output files and the
// datasets after it.
#include "ToolProcess.h"

#include <KXMediaKit/DatasetWriter.h>
#include <KXSimulators/StationCamera.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The frame size is shared by the camera, the optics and the dataset layout, so rendered pixels
// fit the declared planes without scaling.
constexpr int width = 320, height = 240;

// Each test gets a fixture of its own, and with it a fresh directory that is removed with all the
// tool wrote there. Tests can therefore count on exact output names.
struct Processing : testing::Test {
	~Processing() override { fs::remove_all(root); }
	static fs::path makeRoot()
	{
		// mkdtemp replaces the X characters in place, so it needs a writable string. The pointer
		// it returns is into that string and is copied into the path before the string goes.
		std::string pattern = (fs::temp_directory_path() / "kxscope-processing-XXXXXX").string();
		return ::mkdtemp(pattern.data());
	}
	static std::string contents(const fs::path &path)
	{
		// Binary mode keeps every byte as stored, so two results can be compared to show that a
		// file did not change.
		std::ifstream in(path, std::ios::binary);
		return { std::istreambuf_iterator<char>(in), {} };
	}

	/// A dataset of `positions` stage positions of `planes` focus steps each, over a textured
	/// area, the positions a grid of columns at 25 % overlap.
	fs::path writeDataset(const std::string &name, int positions, int columns, int planes)
	{
		const double pixel = optics.pixelSize(0);
		double originX = -1, originY = -1;
		for (int i = 0; i < 400 && originX < 0; ++i) {
			// Candidates lie on a 20 by 20 lattice with steps of 1500: i = 21 gives x = 11500 and
			// y = 11500. The first one that passes sets originX, which ends the loop.
			const double x = 10000 + 1500 * (i % 20), y = 10000 + 1500 * (i / 20);
			bool textured = true;
			// Probes 13 by 9 points over three frame widths and two frame heights. A grid of 3
			// columns and 2 rows at 0.75 steps covers 2.5 widths and 1.75 heights, so it fits
			// inside the probed area.
			for (int s = 0; s <= 12 && textured; ++s)
				for (int t = 0; t <= 8 && textured; ++t)
					textured = !specimen.isBlankAt(x + pixel * width * 3 * s / 12.0, y + pixel * height * 2 * t / 8.0);
			if (textured) {
				originX = x;
				originY = y;
			}
		}
		KXMediaKit::DatasetLayout layout;
		layout.width = width;
		layout.height = height;
		layout.pixelType = KXMediaKit::DatasetPixelType::rgb8;
		layout.positionCount = positions;
		layout.sizeZ = planes;
		layout.scale = KXMediaKit::ImageScale::square(pixel);
		// Steps of half the depth of field make neighbouring planes overlap in focus.
		layout.focusStepMicrometres = optics.depthOfField(0) / 2;
		const fs::path path = root / name;
		auto writer = KXMediaKit::DatasetWriter::create(KXBase::URL::fileURL(path), layout);
		EXPECT_TRUE(writer) << writer.error().message;
		for (int p = 0; p < positions; ++p)
			for (int z = 0; z < planes; ++z) {
				KXSimulators::StationTruth truth;
				// Positions run row by row: with 3 columns, position 4 is column 1 of row 1. A
				// step of 0.75 frame leaves the 25 % overlap.
				truth.x = originX + (p % columns) * width * 0.75 * pixel;
				truth.y = originY + (p / columns) * height * 0.75 * pixel;
				// Focus follows the specimen's height at this position, with the middle plane on
				// it: 5 planes get offsets of -2 to 2 steps, and a single plane gets 0.
				truth.focus = specimen.heightAt(truth.x, truth.y) + (z - planes / 2) * *layout.focusStepMicrometres;
				// The number passed with each frame starts at 1 and differs for every plane of the
				// dataset.
				const auto frame = camera.render(truth, static_cast<std::uint64_t>(p * planes + z + 1));
				KXMediaKit::DatasetPlane plane;
				plane.position = p;
				plane.z = z;
				plane.positionXMicrometres = truth.x;
				plane.positionYMicrometres = truth.y;
				plane.positionZMicrometres = truth.focus;
				// The camera's frames have four bytes a pixel, hence the stride of width * 4,
				// while the layout declares rgb8 for the file.
				EXPECT_TRUE(writer->writePlane(frame.pixels, width * 4, KXMediaKit::DatasetWriter::PlaneFormat::bgra8, plane));
			}
		EXPECT_TRUE(writer->finish());
		return path;
	}

	fs::path root = makeRoot();
	KXSimulators::Specimen specimen{ 1 };
	KXSimulators::StationOptics optics{ KXSimulators::MicroscopeSimulator::Model::RZ31, 1, width };
	// Built from the specimen and the optics, so it must stay declared after both.
	KXSimulators::StationCamera camera{ specimen, optics, width, height };
};

} // namespace

TEST_F(Processing, StitchesAGridBesideItsDatasetAndNeverOverAFile)
{
	const fs::path dataset = writeDataset("grid.ome.tif", 6, 3, 1);
	const std::string before = contents(dataset);
	// Both rounds stitch the same dataset. The first takes the plain name; the second finds it in
	// use and must choose the one with -2.
	for (const char *expected : { "grid.mosaic.ome.tif", "grid.mosaic-2.ome.tif" }) {
		ToolProcess tool({ "stitch", dataset.string(), "--repeatability", "2", "--backlash", "0", "--json" });
		const auto stitched = tool.readUntilEvent("stitched");
		ASSERT_TRUE(stitched) << tool.errors();
		EXPECT_EQ(tool.wait(), 0) << tool.errors();
		EXPECT_EQ((*stitched)["path"], (root / expected).string());
		EXPECT_EQ((*stitched)["tiles"], 6);
		EXPECT_EQ((*stitched)["registered"], 6);
		EXPECT_TRUE(fs::exists(root / expected));
		// lines() still holds the lines that readUntilEvent passed over, so progress events sent
		// before the result can be checked here.
		const auto events = parseLines(tool.lines());
		EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const json &e) {
			return e["event"] == "processing" && e["phase"] == "register" && e["done"] == 6 && e["total"] == 6;
		}));
	}
	EXPECT_EQ(contents(dataset), before) << "the dataset is never changed";

	// An output that exists is refused, and kept as it was.
	const fs::path taken = root / "taken.tif";
	// The temporary stream closes at the end of this statement, so the text is on disk before the
	// tool starts.
	std::ofstream(taken) << "mine";
	ToolProcess refused({ "stitch", dataset.string(), "--out", taken.string(), "--json" });
	EXPECT_EQ(refused.wait(), 1);
	EXPECT_NE(refused.errors().find("never replaces a file"), std::string::npos) << refused.errors();
	EXPECT_EQ(contents(taken), "mine");

	// A dataset of one position is no grid.
	const fs::path single = writeDataset("single.ome.tif", 1, 1, 1);
	ToolProcess one({ "stitch", single.string() });
	EXPECT_EQ(one.wait(), 1);
	EXPECT_NE(one.errors().find("needs two at least"), std::string::npos) << one.errors();
	EXPECT_FALSE(fs::exists(root / "single.mosaic.ome.tif"));
}

TEST_F(Processing, MergesAFocusStackWithItsDepthMap)
{
	// Five planes at one position, from two focus steps below the surface to two above it.
	const fs::path dataset = writeDataset("stack.ome.tif", 1, 1, 5);
	const fs::path out = root / "merged.ome.tif", depth = root / "depth.ome.tif";
	ToolProcess tool({ "focus-stack", dataset.string(), "--out", out.string(), "--depth", depth.string(), "--json" });
	const auto merged = tool.readUntilEvent("merged");
	ASSERT_TRUE(merged) << tool.errors();
	EXPECT_EQ(tool.wait(), 0) << tool.errors();
	EXPECT_EQ((*merged)["planes"], 5);
	EXPECT_EQ((*merged)["path"], out.string());
	EXPECT_EQ((*merged)["depthPath"], depth.string());
	EXPECT_EQ((*merged)["shifts"].size(), 5u);
	EXPECT_TRUE(fs::exists(out));
	EXPECT_TRUE(fs::exists(depth));

	const fs::path flat = writeDataset("flat.ome.tif", 1, 1, 1);
	ToolProcess one({ "focus-stack", flat.string(), "--json" });
	// With --json the failure is also an event on stdout, and it is read there before the exit
	// status is checked.
	const auto error = one.readUntilEvent("error");
	ASSERT_TRUE(error);
	EXPECT_NE((*error)["message"].get<std::string>().find("1 plane cannot be merged"), std::string::npos) << *error;
	EXPECT_EQ(one.wait(), 1);
}
