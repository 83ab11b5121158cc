// The autofocus on a simulated station in this process, judged by the station's ground truth:
// the specimen's height under the view against where the lens drive ends.
#include "AutofocusStation.h"

#include <KXAcquisitionKit/Autofocus.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace KXAcquisitionKit;
using KXAcquisitionKit::Testing::AutofocusStation;
using Outcome = AutofocusResult::Outcome;
using Phase = AutofocusProgress::Phase;

KXSimulators::Station::Options stationOptions()
{
	KXSimulators::Station::Options options;
	options.width = 640;
	options.height = 360;
	options.seed = 3;
	// A quarter of the default speed: four times the sweep's frames, for a sanitizer's slower
	// rendering.
	options.stageSpeed = 500;
	return options;
}

class AutofocusTest : public testing::Test
{
protected:
	AutofocusStation rig{ stationOptions() };

	/// The first view on a spiral of 1 mm steps that is all textured or all blank.
	bool placeOnView(bool blank)
	{
		for (int ring = 0; ring < 200; ++ring)
			for (int k = 0; k < 8 * ring + 1; ++k) {
				const double angle = ring ? 2 * 3.14159265358979 * k / (8 * ring) : 0;
				const double x = 25000 + 1000 * ring * std::cos(angle), y = 25000 + 1000 * ring * std::sin(angle);
				if (rig.viewIs(x, y, blank)) {
					rig.place(x, y);
					return true;
				}
			}
		return false;
	}
};

TEST_F(AutofocusTest, EndsWithinHalfADepthOfFieldOfTheSurfaceFromStartsAcrossItsRange)
{
	ASSERT_TRUE(placeOnView(false));
	const double surface = rig.surface(), depth = rig.depthOfField();
	Autofocus autofocus(rig.stage, rig.frames, rig.autofocusOptions());
	// Depths of field from the surface: both sides, near, far and almost at the range's end.
	for (const double start : { -9.5, -5.0, -1.2, 0.0, 0.7, 3.4, 9.0 }) {
		SCOPED_TRACE(testing::Message() << "start " << start << " depths of field from the surface");
		ASSERT_TRUE(rig.moveLens(rig.lensForFocus(surface + start * depth)));
		const auto result = rig.run(autofocus);
		ASSERT_TRUE(result.has_value());
		ASSERT_EQ(result->outcome, Outcome::focused) << result->reason;
		const auto truth = rig.station.truth();
		EXPECT_EQ(truth.lensSteps, *result->focusSteps);
		EXPECT_LE(std::abs(truth.focus - surface), depth / 2)
			<< "ended " << (truth.focus - surface) / depth << " depths of field off";
		EXPECT_GT(result->framesMeasured, 5);
	}
}

TEST_F(AutofocusTest, ABlankAreaIsNoFocusWithItsReasonAndTheDriveReturnsToItsStart)
{
	ASSERT_TRUE(placeOnView(true));
	const auto start = rig.station.truth().lensSteps;
	Autofocus autofocus(rig.stage, rig.frames, rig.autofocusOptions());
	const auto result = rig.run(autofocus);
	ASSERT_TRUE(result.has_value());
	EXPECT_EQ(result->outcome, Outcome::noFocus);
	EXPECT_NE(result->reason.find("nothing to focus on"), std::string::npos) << result->reason;
	EXPECT_NE(result->reason.find("local contrast"), std::string::npos) << result->reason;
	EXPECT_FALSE(result->focusSteps.has_value());
	EXPECT_EQ(rig.station.truth().lensSteps, start);
	// The stage's delegate and the output are given back: a second search runs alike.
	const auto again = rig.run(autofocus);
	ASSERT_TRUE(again.has_value());
	EXPECT_EQ(again->outcome, Outcome::noFocus);
}

TEST_F(AutofocusTest, AStageLostMidSweepEndsTheSearchWithItsReason)
{
	ASSERT_TRUE(placeOnView(false));
	Autofocus autofocus(rig.stage, rig.frames, rig.autofocusOptions());
	bool unplugged = false;
	autofocus.setProgressHandler([&](const AutofocusProgress &progress) {
		if (progress.phase == Phase::sweep && progress.framesMeasured > 2 && !unplugged) {
			unplugged = true;
			rig.station.stage().unplug();
		}
	});
	const auto result = rig.run(autofocus);
	ASSERT_TRUE(result.has_value());
	EXPECT_TRUE(unplugged);
	EXPECT_EQ(result->outcome, Outcome::failed);
	EXPECT_NE(result->reason.find("the stage was lost"), std::string::npos) << result->reason;
	EXPECT_FALSE(autofocus.isRunning());
}

TEST_F(AutofocusTest, CancelStopsTheDriveWhereItIsAndEndsAtOnce)
{
	ASSERT_TRUE(placeOnView(false));
	const auto start = rig.station.truth().lensSteps;
	Autofocus autofocus(rig.stage, rig.frames, rig.autofocusOptions());
	bool cancelled = false;
	autofocus.setProgressHandler([&](const AutofocusProgress &progress) {
		if (progress.phase == Phase::sweep && progress.steps > start && !cancelled) {
			cancelled = true;
			autofocus.cancel();
		}
	});
	const auto result = rig.run(autofocus);
	ASSERT_TRUE(result.has_value());
	EXPECT_EQ(result->outcome, Outcome::cancelled);
	EXPECT_FALSE(autofocus.isRunning());
	// The drive stops well short of the sweep's end, 10 depths of field above the start.
	const auto sweepEnd = start + std::llround(10 * rig.depthOfField() / rig.station.options().lensStepSize);
	std::int64_t stopped = 0;
	ASSERT_TRUE(KXBase::RunLoop::runUntil(
		[&] {
			const auto before = rig.station.truth().lensSteps;
			KXBase::RunLoop::runFor(0.1);
			stopped = rig.station.truth().lensSteps;
			return stopped == before;
		},
		10));
	EXPECT_LT(stopped, sweepEnd);
}

TEST_F(AutofocusTest, RefusesWhatItCannotMoveWithTheReason)
{
	auto options = rig.autofocusOptions();
	options.drive = KXDeviceKit::QD640Axis::x;
	Autofocus autofocus(rig.stage, rig.frames, options);
	const auto result = rig.run(autofocus);
	ASSERT_TRUE(result.has_value());
	EXPECT_EQ(result->outcome, Outcome::failed);
	EXPECT_NE(result->reason.find("not a z drive"), std::string::npos) << result->reason;
}

} // namespace
