// Controls on the virtual camera, whose picture follows its exposure and gain, the profile
// store's file, and the coercion of values into a control's range.
#include "CaptureTestSupport.h"
#include "ControlTestSupport.h"

#include <KXBase/RunLoop.h>
#include <KXBase/SerialQueue.h>
#include <KXCameraKit/CameraControls.h>
#include <KXCameraKit/CameraUtil.h>
#include <KXCameraKit/CameraUtilDelegate.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>

using namespace KXCameraKit;
using namespace KXCameraKit::Testing;
using Clock = std::chrono::steady_clock;

namespace {

/// The mean of every colour channel, and the mean difference between neighbours in a row: the
/// bars of the virtual picture are flat, so that difference is mostly noise.
struct PictureStatistics {
	double brightness = 0;
	double roughness = 0;
};

PictureStatistics statisticsOf(const PixelBuffer &picture)
{
	double sum = 0, differences = 0;
	std::size_t count = 0, pairs = 0;
	for (int y = 0; y < picture.height(); y += 2) {
		for (int x = 0; x < picture.width(); ++x) {
			const auto p = picture.pixel(x, y);
			sum += p.red + p.green + p.blue;
			count += 3;
			if (x > 0) {
				const auto q = picture.pixel(x - 1, y);
				differences += std::abs(p.red - q.red) + std::abs(p.green - q.green) + std::abs(p.blue - q.blue);
				pairs += 3;
			}
		}
	}
	return { sum / static_cast<double>(count), differences / static_cast<double>(pairs) };
}

class VirtualCameraControls : public testing::Test
{
protected:
	void SetUp() override
	{
		util = CameraUtil::make();
		util->setControlProfiles(folder.store());
		ASSERT_TRUE(util->open(camera.device));
		util->startSession();
	}
	void TearDown() override { util.reset(); }

	/// A picture taken after the ones in flight when it was asked for: three in a row, the last.
	PixelBufferPtr freshPicture()
	{
		PixelBufferPtr picture;
		for (int i = 0; i < 3; ++i) {
			std::optional<CaptureResult> result;
			util->captureSnapshot([&](CaptureResult r) { result = std::move(r); });
			EXPECT_TRUE(waitFor([&] { return result.has_value(); }, 20));
			if (!result || !result->has_value())
				return nullptr;
			picture = **result;
		}
		return picture;
	}

	void set(const std::string &name, double value)
	{
		const auto result = util->setControl(name, value);
		ASSERT_TRUE(result) << name << ": " << result.error().description();
		EXPECT_EQ(*result, value);
	}

	ProfileFolder folder;
	VirtualCamera camera;
	CameraUtilPtr util;
};

TEST_F(VirtualCameraControls, ExposureAndGainAreListedAtTheirDefaults)
{
	const auto controls = util->controls();
	ASSERT_TRUE(controls) << controls.error().description();
	EXPECT_THAT(controlNames(*controls), testing::ElementsAre("exposure_time_absolute", "gain"));
	const auto *exposure = findControl(*controls, "exposure_time_absolute");
	EXPECT_EQ(exposure->value, 333);
	EXPECT_EQ(exposure->defaultValue, 333);
	EXPECT_EQ(exposure->unit, "100 µs");
	EXPECT_EQ(findControl(*controls, "gain")->unit, "dB");
	EXPECT_EQ(findControl(*controls, "gain")->maximum, 24);
}

TEST_F(VirtualCameraControls, BrightnessFollowsExposureAndGainAndNoiseFollowsGain)
{
	auto plain = freshPicture();
	ASSERT_TRUE(plain);
	const auto normal = statisticsOf(*plain);

	set("exposure_time_absolute", 166);
	auto dark = freshPicture();
	ASSERT_TRUE(dark);
	const auto half = statisticsOf(*dark);
	EXPECT_NEAR(half.brightness / normal.brightness, 0.5, 0.1);

	set("exposure_time_absolute", 666);
	auto bright = freshPicture();
	ASSERT_TRUE(bright);
	EXPECT_GT(statisticsOf(*bright).brightness, 1.3 * normal.brightness);

	// 12 dB of gain at a quarter of the exposure: about as bright as before, but noisy.
	set("exposure_time_absolute", 84);
	set("gain", 12);
	auto noisy = freshPicture();
	ASSERT_TRUE(noisy);
	const auto gained = statisticsOf(*noisy);
	EXPECT_NEAR(gained.brightness / normal.brightness, 1.0, 0.15);
	EXPECT_GT(gained.roughness, normal.roughness + 4) << "plain " << normal.roughness;
}

/// The time each raw frame arrived, and its time stamp.
class FrameTimes : public CameraUtilDelegate
{
public:
	void cameraUtilDidOutput(CameraUtil &, const SampleBufferPtr &sample) override
	{
		arrivals.update([](std::vector<Clock::time_point> &list) { list.push_back(Clock::now()); });
		stamps.update([&](std::vector<std::chrono::nanoseconds> &list) { list.push_back(sample->presentationTimeStamp()); });
	}
	Shared<std::vector<Clock::time_point>> arrivals;
	Shared<std::vector<std::chrono::nanoseconds>> stamps;
	std::atomic<int> stalls{ 0 };
	void cameraUtilCameraDidStall(CameraUtil &) override { ++stalls; }
};

TEST(VirtualCameraExposure, TheDefaultExposureKeepsAFasterFormatsRate)
{
	ProfileFolder folder;
	VirtualCamera fast({ 160, 120 }, 60);
	auto util = CameraUtil::make();
	util->setControlProfiles(folder.store());
	ASSERT_TRUE(util->open(fast.device));
	auto times = std::make_shared<FrameTimes>();
	util->setDelegate(times);
	util->startOutputFrame(std::make_shared<KXBase::SerialQueue>("frames"));
	util->startSession();
	ASSERT_TRUE(waitFor([&] { return times->stamps.get().size() >= 12; }, 30));
	util->stopSession();
	// A loaded machine drops frames in the branches' queues, which only widens some gaps: the
	// narrowest is the source's own interval, 16.7 ms, where a 33.3 ms exposure would give 33.3.
	const auto stamps = times->stamps.get();
	auto narrowest = std::chrono::nanoseconds::max();
	for (std::size_t i = 1; i < stamps.size(); ++i)
		if (stamps[i] > stamps[i - 1])
			narrowest = std::min(narrowest, stamps[i] - stamps[i - 1]);
	EXPECT_LT(narrowest, std::chrono::milliseconds(25));
}

TEST_F(VirtualCameraControls, ALongExposureDeliversOneFramePerExposure)
{
	auto times = std::make_shared<FrameTimes>();
	util->setDelegate(times);
	util->startOutputFrame(std::make_shared<KXBase::SerialQueue>("frames"));
	ASSERT_TRUE(waitFor([&] { return times->arrivals.get().size() >= 3; }, 20));
	// Half a second per frame; the frames exposed before the change may still come.
	set("exposure_time_absolute", 5000);
	const std::size_t before = times->arrivals.get().size();
	ASSERT_TRUE(waitFor([&] { return times->arrivals.get().size() >= before + 6; }, 30));
	const auto arrivals = times->arrivals.get();
	const auto last = arrivals.size() - 1;
	// A loaded machine only stretches the intervals: the shortest bound holds.
	EXPECT_GE(std::chrono::duration<double>(arrivals[last] - arrivals[last - 1]).count(), 0.4);
	EXPECT_GE(std::chrono::duration<double>(arrivals[last - 1] - arrivals[last - 2]).count(), 0.4);
}

TEST_F(VirtualCameraControls, AnExposureLongerThanTheStallThresholdIsNoStall)
{
	auto times = std::make_shared<FrameTimes>();
	util->setDelegate(times);
	util->startOutputFrame(std::make_shared<KXBase::SerialQueue>("frames"));
	ASSERT_TRUE(waitFor([&] { return times->arrivals.get().size() >= 3; }, 20));
	// 1.5 s per frame, three times the half second the measured 33 ms intervals allow.
	set("exposure_time_absolute", 15000);
	const std::size_t before = times->arrivals.get().size();
	ASSERT_TRUE(waitFor([&] { return times->arrivals.get().size() >= before + 3; }, 40));
	EXPECT_EQ(times->stalls.load(), 0);
}

TEST_F(VirtualCameraControls, SnapshotsCarryTheSettingsInForce)
{
	set("exposure_time_absolute", 250);
	set("gain", 6);
	std::optional<KXBase::Result<Snapshot, CaptureError>> taken;
	util->captureSnapshotWithSettings([&](KXBase::Result<Snapshot, CaptureError> r) { taken = std::move(r); });
	ASSERT_TRUE(waitFor([&] { return taken.has_value(); }, 20));
	ASSERT_TRUE(taken->has_value());
	EXPECT_TRUE((*taken)->picture);
	EXPECT_DOUBLE_EQ((*taken)->settings.exposureTime.value_or(0), 0.025);
	EXPECT_EQ((*taken)->settings.gain, 6);
	EXPECT_FALSE((*taken)->settings.whiteBalanceTemperature);
	// "virtual:1" names a count within the process, not a camera: no profile is kept under it.
	EXPECT_TRUE(folder.store().profile(camera.device->uniqueID()).empty());
}

TEST_F(VirtualCameraControls, UnknownNamesAndClosedCamerasAreRefusedWithTheReason)
{
	const auto unknown = util->setControl("focus_absolute", 1);
	ASSERT_FALSE(unknown);
	EXPECT_EQ(unknown.error().code(), CaptureServiceError::Code::unknownControl);
	EXPECT_TRUE(folder.store().profile(camera.device->uniqueID()).empty()) << "a refused value is not kept";
	util->close();
	const auto closed = util->setControl("gain", 1);
	ASSERT_FALSE(closed);
	EXPECT_EQ(closed.error().code(), CaptureServiceError::Code::deviceNotAvailable);
	EXPECT_FALSE(util->controls());
}

TEST(ControlProfileStore, KeepsProfilesApartByIdentityInTheOrderSet)
{
	ProfileFolder folder;
	auto store = folder.store();
	// Identities carry outside input: a node's name may hold brackets and line breaks.
	const std::vector<std::string> identities{ "bus:usb-0000:00:14.0-1", "node:cam]\n[other", "node:cam", "path:/dev/video0#2",
						   "node:名前" };
	for (std::size_t i = 0; i < identities.size(); ++i) {
		ASSERT_TRUE(store.setValue(identities[i], "gain", static_cast<double>(i)));
		ASSERT_TRUE(store.setValue(identities[i], "exposure_time_absolute", 100.5 + static_cast<double>(i)));
	}
	// A value set again moves to the end.
	ASSERT_TRUE(store.setValue(identities[0], "gain", 9));
	ControlProfileStore reopened(store.file());
	EXPECT_THAT(reopened.profile(identities[0]),
		    testing::ElementsAre(std::pair<std::string, double>{ "exposure_time_absolute", 100.5 },
					 std::pair<std::string, double>{ "gain", 9 }));
	for (std::size_t i = 1; i < identities.size(); ++i)
		EXPECT_THAT(reopened.profile(identities[i]),
			    testing::ElementsAre(std::pair<std::string, double>{ "gain", static_cast<double>(i) },
						 std::pair<std::string, double>{ "exposure_time_absolute",
										 100.5 + static_cast<double>(i) }))
			<< identities[i];
	EXPECT_TRUE(reopened.profile("other").empty());
	EXPECT_TRUE(reopened.removeProfile(identities[2]));
	EXPECT_TRUE(reopened.profile(identities[2]).empty());
	EXPECT_FALSE(reopened.profile(identities[1]).empty());
	// A name that could not be read back as the same key is refused.
	EXPECT_FALSE(reopened.setValue(identities[0], "gain=1\n[x]", 1));
	EXPECT_FALSE(reopened.setValue(identities[0], "", 1));
}

TEST(ControlProfileStore, ADamagedFileReadsAsEmptyAndIsWrittenSoundAgain)
{
	ProfileFolder folder;
	auto store = folder.store();
	{
		std::ofstream file(store.file());
		file << "[bus:x\ngain=abc\n\x01\x02 garbage";
	}
	EXPECT_TRUE(store.profile("bus:x").empty());
	ASSERT_TRUE(store.setValue("bus:x", "gain", 3));
	EXPECT_THAT(store.profile("bus:x"), testing::ElementsAre(std::pair<std::string, double>{ "gain", 3 }));
}

TEST(ControlProfileStore, LivesUnderXdgConfigHome)
{
	const char *saved = std::getenv("XDG_CONFIG_HOME");
	const std::string previous = saved ? saved : "";
	setenv("XDG_CONFIG_HOME", "/somewhere/config", 1);
	EXPECT_EQ(ControlProfileStore::defaultFile(), "/somewhere/config/KXCameraKit/control-profiles.ini");
	// A relative path is not a base directory.
	setenv("XDG_CONFIG_HOME", "relative", 1);
	setenv("HOME", "/home/someone", 1);
	EXPECT_EQ(ControlProfileStore::defaultFile(), "/home/someone/.config/KXCameraKit/control-profiles.ini");
	if (saved)
		setenv("XDG_CONFIG_HOME", previous.c_str(), 1);
	else
		unsetenv("XDG_CONFIG_HOME");
}

TEST(CameraControl, ValuesAreMovedIntoRangeAndOntoTheGrid)
{
	CameraControl integer;
	integer.minimum = 2800;
	integer.maximum = 6505;
	integer.step = 10;
	CameraControl real;
	real.kind = CameraControl::Kind::real;
	real.minimum = 0;
	real.maximum = 2;
	real.step = 0;
	CameraControl boolean;
	boolean.kind = CameraControl::Kind::boolean;
	boolean.maximum = 1;
	CameraControl menu;
	menu.kind = CameraControl::Kind::menu;
	menu.minimum = 1;
	menu.maximum = 3;
	menu.menuItems = { { 1, "Manual Mode" }, { 3, "Aperture Priority Mode" } };
	menu.value = 3;
	struct Case {
		const CameraControl *control;
		double asked;
		double expected;
	};
	for (const auto &[control, asked, expected] : { Case{ &integer, 5004, 5000 }, Case{ &integer, 5005, 5010 },
							Case{ &integer, 100, 2800 },
							// The top is off the grid: the last step below it.
							Case{ &integer, 7000, 6500 }, Case{ &real, 1.25, 1.25 },
							Case{ &real, -3, 0 }, Case{ &boolean, 0.2, 1 }, Case{ &boolean, 0, 0 },
							Case{ &menu, 2.6, 3 }, Case{ &menu, 0, 1 },
							// Not a number: the value stays.
							Case{ &menu, std::nan(""), 3 } })
		EXPECT_EQ(control->coerced(asked), expected) << asked;
}

} // namespace
