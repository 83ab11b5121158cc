// The plan's steps as every front end runs them, on a station in this process: the autofocus at
// every tile judged by the specimen's height map, the focus stack merged and the grid stitched
// afterwards, read back beside the dataset, and a cancel while they run.
#include "AutofocusStation.h"

#include <KXAcquisitionKit/AcquisitionRunner.h>
#include <KXAcquisitionKit/AcquisitionSteps.h>
#include <KXAcquisitionKit/ConnectedDevices.h>
#include <KXAcquisitionKit/PlanValidator.h>

#include <KXBase/URL.h>
#include <KXProcessingKit/DatasetReader.h>
#include <KXProcessingKit/StructuralSimilarity.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>

namespace {

using namespace KXAcquisitionKit;
using KXAcquisitionKit::Testing::AutofocusStation;
using KXBase::RunLoop;
using KXDeviceKit::QD640Axis;
using Event = AcquisitionEvent;
namespace fs = std::filesystem;

// The station, the figures and the size checks share these, so the expected mosaic follows them:
// 1.85 × 320 = 592 by 1.85 × 240 = 444 pixels.
constexpr int width = 320, height = 240;
/// The stage simulator's ConstSpeed register, from a drive's block.
constexpr std::uint16_t speedRegister = 0xA;

KXSimulators::Station::Options stationOptions()
{
	KXSimulators::Station::Options options;
	options.width = width;
	options.height = height;
	options.seed = 3;
	// The focus drives slow, for the autofocus's sweep to get its frames under a sanitizer.
	options.stageSpeed = 500;
	return options;
}

// Each test gets its own running station, devices and empty directory. A test builds a plan and a
// runner from the figures, hands both to run(), and judges the events and files against the
// station's truth.
class AcquisitionStepsTest : public testing::Test
{
protected:
	AcquisitionStepsTest()
	{
		// The x and y drives fast: the tiles are far apart.
		for (std::size_t drive : { 0u, 1u })
			rig.station.stage().setRegisterValue(KXSimulators::StageSimulator::singleDriveGetBlocks[drive] + speedRegister, 20000);
		// The calibration must be complete before the devices are made from it and before the
		// figures below convert drive counts with it.
		const auto &o = rig.station.options();
		calibration.xMicrometresPerStep = calibration.yMicrometresPerStep = o.xyStepSize;
		calibration.zMicrometresPerStep = { { QD640Axis::lens, o.lensStepSize }, { QD640Axis::sens, o.sensStepSize } };
		devices = ConnectedDevices::make({ rig.stage, nullptr, rig.session, calibration, 0.01, 60 });

		// Read after the station has been set to its highest zoom, so the zoom in the figures
		// agrees with the one field() and findPlace() use.
		const auto truth = rig.station.truth();
		figures.model = KXDeviceKit::RZDevice::Model::RZ47;
		figures.lensType = KXDeviceKit::RZDevice::LensType::x4;
		figures.zoomPosition = truth.zoomPosition;
		figures.frameWidth = width;
		figures.frameHeight = height;
		// A drive's upper limit is the register one past the start of its block; an absent
		// register counts as 0.
		const auto maximum = [&](std::size_t drive) {
			return rig.station.stage().registerValue(KXSimulators::StageSimulator::singleDriveGetBlocks[drive] + 1).value_or(0);
		};
		// The speeds repeat what the simulated drives run at: 20000 as set above for x and y, 500
		// from stationOptions() for the lens. A change to either must be made in both places. The
		// lens is drive block 3.
		figures.x = *calibration.drive(QD640Axis::x, 0, maximum(0), truth.xSteps, 20000, 0.02);
		figures.y = *calibration.drive(QD640Axis::y, 0, maximum(1), truth.ySteps, 20000, 0.02);
		figures.focusDrives[QD640Axis::lens] = *calibration.drive(QD640Axis::lens, 0, maximum(3), truth.lensSteps, 500, 0.02);
		// The process id and the test's name keep tests running side by side apart; what an
		// earlier process of the same id left is removed first.
		directory = fs::temp_directory_path() / ("kx-steps-" + std::to_string(::getpid()) + "-" +
							 testing::UnitTest::GetInstance()->current_test_info()->name());
		fs::remove_all(directory);
		fs::create_directories(directory);
	}

	~AcquisitionStepsTest() override { fs::remove_all(directory); }

	AcquisitionSteps::Options stepOptions() const
	{
		AcquisitionSteps::Options options;
		options.autofocus = rig.autofocusOptions();
		// Starts are within a few depths of field: a shorter sweep is enough.
		options.autofocus.range = 5;
		return options;
	}

	/// Runs the plan with the standard steps to its end; the events it gave.
	std::vector<Event> run(AcquisitionRunner &runner, const AcquisitionPlan &plan, const std::function<void(const Event &)> &also = {})
	{
		// Kept in the fixture, so the steps outlive this call; a second run in the same test
		// replaces them.
		steps = AcquisitionSteps::make({ rig.stage, rig.session, devices, calibration }, stepOptions());
		// The steps go in before the start. The checks here are EXPECT, as gtest's ASSERT macros
		// need a function returning void.
		const auto installed = steps->install(runner, plan);
		EXPECT_TRUE(installed) << (installed ? "" : installed.error());
		std::vector<Event> events;
		// An event is stored before the test's own handler sees it, and that handler runs inside
		// the runner's call: a test can measure the station or cancel at that very moment.
		runner.setEventHandler([&](const Event &event) {
			events.push_back(event);
			if (also)
				also(event);
		});
		// The runner supplies the layout and gets the writer from this callback, so the dataset is
		// created during the start; a failure to create it is passed on as text.
		const auto started = runner.start([&](const KXMediaKit::DatasetLayout &layout)
							  -> KXBase::Result<KXMediaKit::DatasetWriter, std::string> {
			auto writer = KXMediaKit::DatasetWriter::create(KXBase::URL::fileURL(directory / "run.ome.tif"), layout);
			if (!writer)
				return KXBase::Failure(writer.error().message);
			return std::move(*writer);
		});
		EXPECT_TRUE(started) << (started ? "" : started.error());
		// Waits only after a successful start. Events arrive while the run loop turns here, so the
		// list is complete once the state is ended.
		if (started) {
			EXPECT_TRUE(RunLoop::runUntil([&] { return runner.state() == AcquisitionRunner::State::ended; }, 300));
		}
		return events;
	}

	/// The field of one frame at the station's zoom, in µm.
	std::pair<double, double> field() const
	{
		// The height follows from the frame's shape: 240 / 320 gives three quarters of the width.
		const double across = rig.station.optics().fieldOfViewWidth(AutofocusStation::highestZoom);
		return { across, across * height / width };
	}

	/// The first point on a spiral of 1 mm steps around which every view of a 2 × 2 grid at 15 %
	/// overlap is textured, or (blank) one whose own view is blank.
	std::optional<StagePoint> findPlace(bool blank) const
	{
		// The search starts at (25000, 25000) and goes outwards in circles 1000 µm apart. Ring 0
		// is that one point; ring 1 has 9 angles 45° apart, the last repeating the first.
		const auto [across, down] = field();
		for (int ring = 0; ring < 200; ++ring)
			for (int k = 0; k < 8 * ring + 1; ++k) {
				const double angle = ring ? 2 * 3.14159265358979 * k / (8 * ring) : 0;
				const double x = 25000 + 1000 * ring * std::cos(angle), y = 25000 + 1000 * ring * std::sin(angle);
				bool fits = true;
				// With 15 % overlap the tile centres lie 0.85 of a field apart, so 0.425 to either
				// side of the grid's centre. For a blank place the offsets are not used and the
				// same single view is tested each time.
				for (const double dx : { -0.425, 0.425 })
					for (const double dy : { -0.425, 0.425 })
						fits = fits && (blank ? rig.viewIs(x, y, true) : rig.viewIs(x + dx * across, y + dy * down, false));
				if (fits)
					return StagePoint{ x, y };
			}
		// No place within the 200 rings; the tests assert on the result before they use it.
		return std::nullopt;
	}

	/// What tifffile reads of an OME-TIFF: its first series' shape.
	std::string tifffileShape(const fs::path &path) const
	{
		// Python's errors go into the same text, so a failed shape check shows them. The text is
		// empty if the command could not be started.
		const std::string command = std::string(KX_TEST_PYTHON) +
					    " -c 'import sys,tifffile; print(list(tifffile.TiffFile(sys.argv[1]).series[0].shape))' '" +
					    path.string() + "' 2>&1";
		std::string text;
		if (FILE *pipe = ::popen(command.c_str(), "r")) {
			char buffer[4096];
			while (std::fgets(buffer, sizeof buffer, pipe))
				text += buffer;
			::pclose(pipe);
		}
		return text;
	}

	// The files in the order they were reported, which the tests compare along with the names.
	static std::vector<std::string> outputs(const std::vector<Event> &events)
	{
		std::vector<std::string> paths;
		for (const auto &event : events)
			if (event.kind == Event::Kind::processed)
				paths.push_back(event.output);
		return paths;
	}

	// Declared first, so it is built before the devices and steps that are given its stage and
	// session, and destroyed after them.
	AutofocusStation rig{ stationOptions() };
	StageCalibration calibration;
	std::shared_ptr<ConnectedDevices> devices;
	StationFigures figures;
	std::shared_ptr<AcquisitionSteps> steps;
	fs::path directory;
};

// A wrong focus at the start makes the autofocus do the work: without it each tile would be about
// two depths of field off, well outside the limit of half a depth.
TEST_F(AcquisitionStepsTest, AGridFocusedAtEveryTileIsSharpThereAndStitchedBesideTheDataset)
{
	const auto place = findPlace(false);
	ASSERT_TRUE(place);
	// The drive starts two depths of field above the mean plane.
	const double depth = rig.depthOfField();
	ASSERT_TRUE(rig.moveLens(rig.lensForFocus(2 * depth)));
	AcquisitionPlan plan;
	AcquisitionPlan::Grid grid;
	grid.rows = grid.columns = 2;
	grid.overlapPercent = 15;
	grid.center = *place;
	plan.positions = grid;
	plan.autofocus = AcquisitionPlan::Autofocus::perPosition;
	plan.afterwards = { AcquisitionPlan::AfterwardsStep::stitchGrid };
	AcquisitionRunner runner(plan, figures, devices, {});
	std::vector<double> errors;
	// The error is taken inside the event, as the stage moves on to the next tile afterwards. It
	// is the lens's focus less the median height of the view, in depths of field.
	const auto events = run(runner, plan, [&](const Event &event) {
		// The stage is still at the tile: its truth is the frame's.
		if (event.kind == Event::Kind::captured)
			errors.push_back((rig.station.truth().focus - rig.surface()) / depth);
	});
	ASSERT_EQ(runner.endReason(), Event::EndReason::completed) << events.back().message;
	ASSERT_EQ(errors.size(), 4u);
	for (std::size_t tile = 0; tile < errors.size(); ++tile)
		EXPECT_LE(std::abs(errors[tile]), 0.5) << "tile " << tile << " is " << errors[tile] << " depths of field off";
	EXPECT_EQ(std::ranges::count_if(events, [](const Event &e) { return e.kind == Event::Kind::focused; }), 4);

	const auto written = outputs(events);
	ASSERT_EQ(written.size(), 1u);
	EXPECT_EQ(fs::path(written[0]), directory / "run.mosaic.ome.tif");
	// Two tiles of 320 × 240 a side, 85 % of a field apart.
	const std::string shape = tifffileShape(written[0]);
	int rows = 0, columns = 0, samples = 0;
	// Three numbers must parse, so an error text from Python fails here and is printed instead of
	// giving zeros below.
	ASSERT_EQ(std::sscanf(shape.c_str(), "[%d, %d, %d]", &rows, &columns, &samples), 3) << shape;
	// The 8 pixels leave room for tiles placed by the stitch slightly off their nominal distance.
	EXPECT_NEAR(columns, 1.85 * width, 8);
	EXPECT_NEAR(rows, 1.85 * height, 8);
	EXPECT_EQ(samples, 3);
	// The events' order: the processing, then the file, then the end.
	const auto processed = std::ranges::find_if(events, [](const Event &e) { return e.kind == Event::Kind::processed; });
	// Searches only the events before the processed one, which proves the order; that one exists,
	// as exactly one output was found above.
	EXPECT_TRUE(std::any_of(events.begin(), processed, [](const Event &e) { return e.kind == Event::Kind::processing && e.step == "stitch-grid"; }));
	EXPECT_EQ(events.back().kind, Event::Kind::ended);
}

// The same two positions are run under both policies. The blank one comes second, so that there is
// a last focus to keep: keepLastFocus saves both frames, endRun only the slide's.
TEST_F(AcquisitionStepsTest, APositionWithoutFocusKeepsTheLastFocusOrEndsTheRunAsTheOptionsSay)
{
	const auto textured = findPlace(false), blank = findPlace(true);
	ASSERT_TRUE(textured && blank);
	struct Case {
		AcquisitionRunner::AutofocusFailurePolicy policy;
		Event::EndReason reason;
		std::int64_t framesSaved;
	};
	for (const Case &c : { Case{ AcquisitionRunner::AutofocusFailurePolicy::keepLastFocus, Event::EndReason::completed, 2 },
			       Case{ AcquisitionRunner::AutofocusFailurePolicy::endRun, Event::EndReason::autofocusFailed, 1 } }) {
		SCOPED_TRACE(int(c.policy));
		// The second case writes the same file name, so it starts from an empty directory.
		fs::remove_all(directory);
		fs::create_directories(directory);
		AcquisitionPlan plan;
		plan.positions = std::vector<AcquisitionPlan::Position>{ { "slide", textured->x, textured->y, {} },
									 { "blank", blank->x, blank->y, {} } };
		plan.autofocus = AcquisitionPlan::Autofocus::perPosition;
		AcquisitionRunner::Options options;
		options.autofocusFailure = c.policy;
		AcquisitionRunner runner(plan, figures, devices, options);
		std::vector<std::int64_t> lensAtFrames;
		const auto events = run(runner, plan, [&](const Event &event) {
			if (event.kind == Event::Kind::captured)
				lensAtFrames.push_back(rig.station.truth().lensSteps);
		});
		EXPECT_EQ(runner.endReason(), c.reason) << events.back().message;
		EXPECT_EQ(runner.framesSaved(), c.framesSaved);
		// The run ended before the blank position was captured, so the checks on a second frame
		// below do not apply.
		if (c.policy == AcquisitionRunner::AutofocusFailurePolicy::endRun) {
			EXPECT_NE(events.back().message.find("no focus"), std::string::npos) << events.back().message;
			continue;
		}
		const auto unfocused = std::ranges::find_if(events, [](const Event &e) { return e.kind == Event::Kind::unfocused; });
		ASSERT_NE(unfocused, events.end());
		// Positions count from 0 in events: 1 is the blank one.
		EXPECT_EQ(unfocused->position, 1);
		EXPECT_NE(unfocused->message.find("nothing to focus on"), std::string::npos) << unfocused->message;
		// The blank position was taken where the slide was in focus.
		ASSERT_EQ(lensAtFrames.size(), 2u);
		// Equal to the count, not merely near: the failed sweep must leave no offset behind in the
		// lens drive.
		EXPECT_EQ(lensAtFrames[1], lensAtFrames[0]);
		const auto reader = KXProcessingKit::DatasetReader::open(directory / "run.ome.tif");
		ASSERT_TRUE(reader);
		EXPECT_EQ(reader->description().images.size(), 2u);
	}
}

TEST_F(AcquisitionStepsTest, AFocusStackIsMergedBesideTheDatasetIntoOnePictureInFocus)
{
	const auto place = findPlace(false);
	ASSERT_TRUE(place);
	// The place comes before surface(), which measures the height of the view the stage is at now.
	rig.place(place->x, place->y);
	const double depth = rig.depthOfField();
	ASSERT_TRUE(rig.moveLens(rig.lensForFocus(rig.surface())));
	AcquisitionPlan plan;
	// Offsets from the lens position just set at the surface: -2, -1, 0, 1 and 2 depths of field,
	// five planes with the sharpest in the middle.
	plan.focus = AcquisitionPlan::FocusSteps{ QD640Axis::lens, -2 * depth, 2 * depth, depth };
	plan.afterwards = { AcquisitionPlan::AfterwardsStep::mergeStack };
	AcquisitionRunner runner(plan, figures, devices, {});
	const auto events = run(runner, plan);
	ASSERT_EQ(runner.endReason(), Event::EndReason::completed) << events.back().message;
	const auto written = outputs(events);
	ASSERT_EQ(written.size(), 1u);
	EXPECT_EQ(fs::path(written[0]), directory / "run.merged.ome.tif");
	// The expected text is 14 characters with its newline. Taking 15 lets one character of further
	// output through, which then fails the comparison.
	EXPECT_EQ(tifffileShape(written[0]).substr(0, 15), "[240, 320, 3]\n");

	// Sharper everywhere than the stack's outermost plane, against the station's truth.
	const auto truth = rig.station.allInFocusPicture();
	// The view only points into the truth's pixels, so that buffer must outlive it. A row is 320 ×
	// 4 = 1280 bytes.
	const KXProcessingKit::ImageView expected{ truth.data(), width, height, std::ptrdiff_t(width) * 4,
						   KXProcessingKit::ImageView::PixelFormat::bgra8 };
	const auto merged = KXProcessingKit::DatasetReader::open(written[0]);
	const auto dataset = KXProcessingKit::DatasetReader::open(directory / "run.ome.tif");
	ASSERT_TRUE(merged && dataset);
	// Plane 0 of the dataset is the first offset, two depths of field below the surface, so the
	// blurred end of the stack.
	const auto picture = merged->readPlane(0, 0), lowest = dataset->readPlane(0, 0);
	ASSERT_TRUE(picture && lowest);
	const double mergedSimilarity = *KXProcessingKit::structuralSimilarity(picture->view(), expected);
	const double lowestSimilarity = *KXProcessingKit::structuralSimilarity(lowest->view(), expected);
	EXPECT_GT(mergedSimilarity, 0.9);
	// The margin shows that the merge gained sharpness; the absolute limit alone could also be met
	// by a specimen that looks similar when blurred.
	EXPECT_GT(mergedSimilarity, lowestSimilarity + 0.05);
}

TEST_F(AcquisitionStepsTest, AGridOfStacksIsMergedAtEachTileAndTheMergedPicturesStitched)
{
	const auto place = findPlace(false);
	ASSERT_TRUE(place);
	const double depth = rig.depthOfField();
	// The stack's first plane, where the run starts, a depth of field below the surface: the
	// merge takes its pixels from the planes above, and that plane alone would be blurred.
	rig.place(place->x, place->y);
	ASSERT_TRUE(rig.moveLens(rig.lensForFocus(rig.surface() - depth)));
	AcquisitionPlan plan;
	AcquisitionPlan::Grid grid;
	grid.rows = 1;
	grid.columns = 2;
	grid.overlapPercent = 15;
	grid.center = *place;
	plan.positions = grid;
	// From a start one depth below the surface, offsets 0, 1 and 2 depths put the planes below, at
	// and above it.
	plan.focus = AcquisitionPlan::FocusSteps{ QD640Axis::lens, 0, 2 * depth, depth };
	plan.afterwards = { AcquisitionPlan::AfterwardsStep::mergeStack, AcquisitionPlan::AfterwardsStep::stitchGrid };
	AcquisitionRunner runner(plan, figures, devices, {});
	const auto events = run(runner, plan);
	ASSERT_EQ(runner.endReason(), Event::EndReason::completed) << events.back().message;
	const auto written = outputs(events);
	// Position numbers in file names count from 1, and the merged pictures come before the mosaic
	// that is stitched from them.
	ASSERT_EQ(written, (std::vector<std::string>{ directory / "run.p1.merged.ome.tif", directory / "run.p2.merged.ome.tif",
						      directory / "run.mosaic.ome.tif" }));

	// The mosaic's left tile, away from the overlap, is the first position's merged picture, not
	// its plane at the focus offset 0, which a stitch without the merge takes.
	const auto mosaic = KXProcessingKit::DatasetReader::open(written[2]);
	const auto merged = KXProcessingKit::DatasetReader::open(written[0]);
	const auto dataset = KXProcessingKit::DatasetReader::open(directory / "run.ome.tif");
	ASSERT_TRUE(mosaic && merged && dataset);
	const auto whole = mosaic->readPlane(0, 0), left = merged->readPlane(0, 0);
	ASSERT_TRUE(whole && left);
	// The largest difference of a colour value, the fourth byte being left out. Columns stop at
	// 224, well before the overlap begins near 0.85 × 320 = 272, and the margin of 4 pixels keeps
	// shifts of up to 2 inside both pictures.
	const auto largestDifference = [&](const KXProcessingKit::Picture &tile, int dx, int dy) {
		int largest = 0;
		for (int y = 4; y < height - 4; ++y)
			for (int x = 4; x < width * 7 / 10; ++x)
				for (int k = 0; k < 3; ++k) {
					const int a = whole->pixels[std::size_t(((y + dy) * whole->width + x + dx) * 4 + k)];
					const int b = tile.pixels[std::size_t((y * width + x) * 4 + k)];
					largest = std::max(largest, std::abs(a - b));
				}
		return largest;
	};
	// The tile may sit a pixel or two off the mosaic's corner, so the best of 25 shifts counts.
	// 256 is above any difference of two bytes.
	const auto bestFit = [&](const KXProcessingKit::Picture &tile) {
		int best = 256;
		for (int dy = -2; dy <= 2; ++dy)
			for (int dx = -2; dx <= 2; ++dx)
				best = std::min(best, largestDifference(tile, dx, dy));
		return best;
	};
	EXPECT_LE(bestFit(*left), 1);
	// The counter-check: the unmerged first plane must differ clearly at every shift, or the match
	// above would not tell the two sources apart.
	const auto atOffsetZero = dataset->readPlane(0, 0);
	ASSERT_TRUE(atOffsetZero);
	EXPECT_GT(bestFit(*atOffsetZero), 8);
}

TEST_F(AcquisitionStepsTest, ACancelWhileStitchingLeavesTheDatasetWholeAndNoMosaic)
{
	const auto place = findPlace(false);
	ASSERT_TRUE(place);
	AcquisitionPlan plan;
	AcquisitionPlan::Grid grid;
	grid.rows = grid.columns = 2;
	grid.overlapPercent = 15;
	grid.center = *place;
	plan.positions = grid;
	plan.afterwards = { AcquisitionPlan::AfterwardsStep::stitchGrid };
	AcquisitionRunner runner(plan, figures, devices, {});
	// Cancels from inside the event that announces the processing, when all four frames have been
	// taken.
	const auto events = run(runner, plan, [&](const Event &event) {
		if (event.kind == Event::Kind::processing)
			runner.cancel();
	});
	EXPECT_EQ(runner.endReason(), Event::EndReason::cancelled);
	EXPECT_EQ(runner.framesSaved(), 4);
	EXPECT_TRUE(outputs(events).empty());
	// Nothing but the dataset, which reads whole.
	std::vector<fs::path> files;
	for (const auto &entry : fs::directory_iterator(directory))
		files.push_back(entry.path());
	// The exact list also rules out a partly written mosaic or a temporary file left behind.
	EXPECT_EQ(files, std::vector<fs::path>{ directory / "run.ome.tif" });
	const auto dataset = KXProcessingKit::DatasetReader::open(directory / "run.ome.tif");
	ASSERT_TRUE(dataset);
	// Asserted, as the loop below reads images by these indices.
	ASSERT_EQ(dataset->description().images.size(), 4u);
	for (std::size_t image = 0; image < 4; ++image)
		EXPECT_TRUE(dataset->readPlane(image, 0)) << image;
}

// The naming is a static function that looks only at the path and the directory, so no station is
// started.
TEST(AcquisitionSteps, OutputsGoBesideTheDatasetUnderNamesNotTaken)
{
	const fs::path directory = fs::temp_directory_path() / ("kx-beside-" + std::to_string(::getpid()));
	fs::create_directories(directory);
	// Both endings, .ome.tif and plain .tif, are taken off whole before the suffix goes on.
	EXPECT_EQ(AcquisitionSteps::besideDataset(directory / "a.ome.tif", "mosaic"), directory / "a.mosaic.ome.tif");
	EXPECT_EQ(AcquisitionSteps::besideDataset(directory / "b.tif", "merged"), directory / "b.merged.ome.tif");
	// An empty file is enough to take the name; the next choice then gets -2.
	std::fclose(std::fopen((directory / "a.mosaic.ome.tif").c_str(), "w"));
	EXPECT_EQ(AcquisitionSteps::besideDataset(directory / "a.ome.tif", "mosaic"), directory / "a.mosaic-2.ome.tif");
	fs::remove_all(directory);
}

} // namespace
