// kxscope autofocus as a child process, on a simulated station in the test's process, reached
// as `kxsim station` is: through KX_DEVICE_PORTS and KX_STATION_CAMERA.
#include "ToolProcess.h"

#include <KXCameraKit/StationCamera.h>
#include <KXSimulators/StageSimulator.h>
#include <KXSimulators/Station.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include <csignal>

namespace {

using KXSimulators::StageSimulator;
using KXSimulators::Station;

// Runs the autofocus command as a child process against a simulated station living in the test's
// own process. The test places the stage and lens through the simulator's registers, starts the
// tool, follows its JSON events, and then compares the reported outcome with the simulator's own
// truth. SetUp() must publish the ports and the camera feed in the environment before a
// ToolProcess starts, since that is how the child finds the station. These options fix the frame
// size, seed and stage speed for every test here.
Station::Options stationOptions()
{
	Station::Options options;
	options.width = 640;
	options.height = 360;
	options.seed = 3;
	// Half the default speed: twice the sweep's frames when a sanitizer slows the rendering.
	options.stageSpeed = 1000;
	return options;
}

class AutofocusCommandTest : public testing::Test
{
protected:
	void SetUp() override
	{
		allowFullAllocationStacks();
		station.microscope().setPosition(0);
		// The microscope's port comes first and the stage's second, joined by a colon.
		const std::string ports = station.microscope().slavePath().string() + ":" + station.stage().slavePath().string();
		::setenv("KX_DEVICE_PORTS", ports.c_str(), 1);
		::setenv(KXCameraKit::stationCameraVariable, station.startFeed().c_str(), 1);
	}

	/// Puts the stage over the first all-textured (or all-blank) view on a spiral, at once.
	void placeOnView(bool blank)
	{
		// The 360/640 must stay in step with the height and width set in stationOptions().
		const double width = station.optics().fieldOfViewWidth(0), height = width * 360 / 640;
		for (int ring = 0; ring < 200; ++ring)
			for (int k = 0; k < 8 * ring + 1; ++k) {
				// Ring 0 is the single centre point. Ring r has 8r steps of angle, so neighbouring
				// points stay about 785 units apart on every ring (2π x 1000 / 8).
				const double angle = ring ? 2 * 3.14159265358979 * k / (8 * ring) : 0;
				const double x = 25000 + 1000 * ring * std::cos(angle), y = 25000 + 1000 * ring * std::sin(angle);
				bool all = true;
				// Samples a 9 x 9 grid from edge to edge of the view, and gives up at the first
				// point of the wrong kind.
				for (int i = 0; i <= 8 && all; ++i)
					for (int j = 0; j <= 8 && all; ++j)
						all = station.specimen().isBlankAt(x + width * (i / 8.0 - 0.5), y + height * (j / 8.0 - 0.5)) ==
						      blank;
				if (all) {
					station.stage().setRegisterValue(StageSimulator::singleDriveGetBlocks[0], std::llround(x));
					station.stage().setRegisterValue(StageSimulator::singleDriveGetBlocks[1], std::llround(y));
					return;
				}
			}
		FAIL() << "no such view";
	}

	double surface() const
	{
		// A copy of its own, because nth_element reorders the values. The result is the median
		// height; for an even count it is the upper of the two middle ones.
		auto heights = station.heightMap();
		std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
		return heights[heights.size() / 2];
	}

	/// Puts the lens drive at a focus (µm above the mean plane) before the tool reads it.
	void setFocus(double focus)
	{
		// focusLensSteps is the drive position for focus 0, and the offset is rounded to whole
		// steps. With a step size of 0.5, for example, a focus of -6 would lie 12 steps below it.
		const auto &o = station.options();
		station.stage().setRegisterValue(StageSimulator::singleDriveGetBlocks[3],
						 o.focusLensSteps + std::llround(focus / o.lensStepSize));
	}

	std::string depthOfField() const { return std::to_string(station.optics().depthOfField(0)); }

	Station station{ stationOptions() };
};

TEST_F(AutofocusCommandTest, FocusesTheLensDriveAndReportsItsProgressAndOutcome)
{
	placeOnView(false);
	const double inFocus = surface(), depth = station.optics().depthOfField(0);
	// Starts six depths of field below the surface, so the picture is out of focus and the tool
	// has to search.
	setFocus(inFocus - 6 * depth);
	ToolProcess tool({ "autofocus", "--json", "--depth-of-field", depthOfField() });
	const auto outcome = tool.readUntilEvent("autofocus", 60);
	ASSERT_TRUE(outcome.has_value()) << tool.errors();
	EXPECT_EQ(tool.wait(), 0) << tool.errors();
	EXPECT_EQ((*outcome)["outcome"], "focused");
	// Checks the report against the drive itself; the next line checks that the drive ended within
	// half a depth of field of the median surface.
	EXPECT_EQ((*outcome)["focusSteps"], station.truth().lensSteps);
	EXPECT_LE(std::abs(station.truth().focus - inFocus), depth / 2);
	std::vector<std::string> phases;
	// Many progress events share a phase, so repeats in a row are collapsed and only the order of
	// phases is compared.
	for (const auto &event : parseLines(tool.lines()))
		if (event["event"] == "progress" && (phases.empty() || phases.back() != event["phase"]))
			phases.push_back(event["phase"]);
	EXPECT_EQ(phases, (std::vector<std::string>{ "toSweepStart", "sweep", "fineSearch", "toFocus" }));
}

TEST_F(AutofocusCommandTest, ABlankAreaIsNoFocusWithExitStatusOne)
{
	placeOnView(true);
	// Taken before the tool starts, to show at the end that a failed search leaves the lens where
	// it was.
	const auto start = station.truth().lensSteps;
	ToolProcess tool({ "autofocus", "--json", "--depth-of-field", depthOfField() });
	const auto outcome = tool.readUntilEvent("autofocus", 60);
	ASSERT_TRUE(outcome.has_value()) << tool.errors();
	EXPECT_EQ((*outcome)["outcome"], "noFocus");
	EXPECT_NE((*outcome)["reason"].get<std::string>().find("nothing to focus on"), std::string::npos);
	EXPECT_EQ(tool.wait(), 1);
	EXPECT_NE(tool.errors().find("no focus"), std::string::npos) << tool.errors();
	EXPECT_EQ(station.truth().lensSteps, start);
}

TEST_F(AutofocusCommandTest, InterruptCancelsAndStillDeactivatesTheStage)
{
	placeOnView(false);
	ToolProcess tool({ "autofocus", "--json", "--depth-of-field", depthOfField() });
	bool sweeping = false;
	// Interrupting only once the sweep is reported makes sure the cancellation hits a search under
	// way, not the start-up.
	while (!sweeping) {
		const auto event = tool.readJson(60);
		ASSERT_TRUE(event.has_value()) << tool.errors();
		sweeping = (*event)["event"] == "progress" && (*event)["phase"] == "sweep";
	}
	tool.signal(SIGINT);
	const auto outcome = tool.readUntilEvent("autofocus", 30);
	ASSERT_TRUE(outcome.has_value()) << tool.errors();
	EXPECT_EQ((*outcome)["outcome"], "cancelled");
	// Events are read forwards, so this also requires the deactivation to be reported after the
	// outcome.
	EXPECT_TRUE(tool.readUntilEvent("deactivated", 30).has_value());
	EXPECT_EQ(tool.wait(), 1);
}

} // namespace
