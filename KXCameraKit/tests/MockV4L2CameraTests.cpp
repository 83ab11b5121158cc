// V4L2 cameras as GStreamer's own V4L2 provider and the /dev/video* probe see them: mocked
// nodes in a umockdev testbed that answer the driver's ioctls (streaming cannot be mocked).
#include "CaptureTestSupport.h"
#include "ControlTestSupport.h"
#include "MockV4L2Camera.h"

#include <KXBase/NotificationCenter.h>
#include <KXBase/RunLoop.h>
#include <KXCameraKit/CameraControls.h>
#include <KXCameraKit/CameraUtil.h>
#include <KXCameraKit/CameraUtilDelegate.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <chrono>
#include <functional>

using namespace KXCameraKit;
using namespace KXCameraKit::Testing;
using KXBase::RunLoop;

namespace {

// The tests expect this back behind "bus:" as the camera's unique identifier and look the device
// up by it. Every mocked camera here shares it, whatever its node.
const std::string busInfo = "usb-0000:00:14.0-1";

/// A camera with several modes; the one to stream in is the largest at 25 fps or more.
MockV4L2Cameras::Camera severalModes(bool udevProperties = true)
{
	// 1920 by 1080 is the largest mode but reaches only 5 fps, so it drops out; of the rest, 1280
	// by 720 beats the two of 640 by 480. A choice by size alone would thus be noticed.
	return { "Mock Camera",
		 busInfo,
		 { { V4L2_PIX_FMT_YUYV, 640, 480, { 30, 15 } },
		   { V4L2_PIX_FMT_YUYV, 1920, 1080, { 5 } },
		   { V4L2_PIX_FMT_MJPEG, 1280, 720, { 30 } },
		   { V4L2_PIX_FMT_MJPEG, 640, 480, { 30 } } },
		 udevProperties };
}

// Hides the waitFor() of the test support, as the tests sit in this same unnamed namespace. It
// runs the loop in slices of 0.01 seconds and asks again after each, so a condition that changes
// without waking the main loop is still noticed soon.
bool waitFor(const std::function<bool()> &condition, double seconds = 10)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
	while (!RunLoop::runUntil(condition, 0.01)) {
		// The deadline is looked at only after a slice, and the condition is asked one last time,
		// so a change at the very end still counts.
		if (std::chrono::steady_clock::now() >= deadline)
			return condition();
	}
	return true;
}

// Leaves out virtual cameras, so that the counts below depend on the mocked nodes alone.
std::vector<CaptureDevicePtr> realCameras()
{
	std::vector<CaptureDevicePtr> list;
	for (auto &device : CaptureDevice::devices())
		if (!device->isVirtual())
			list.push_back(device);
	return list;
}

/// Counts the device notifications by unique identifier.
struct DeviceNotifications {
	// Must exist before the change it is to see. The callbacks hold this object's address, so it
	// has to stay where it was made.
	DeviceNotifications()
	{
		auto &center = KXBase::NotificationCenter::defaultCenter();
		tokens.push_back(center.addObserver(CaptureDevice::wasConnectedNotification, nullptr,
						    [this](const KXBase::Notification &n) {
							    connected.push_back(n.object<CaptureDevice>()->uniqueID());
						    }));
		tokens.push_back(center.addObserver(CaptureDevice::wasDisconnectedNotification, nullptr,
						    [this](const KXBase::Notification &n) {
							    disconnected.push_back(n.object<CaptureDevice>()->uniqueID());
						    }));
	}
	std::vector<std::string> connected, disconnected;
	// Declared last and so destroyed first, before the lists that the callbacks write to.
	std::vector<KXBase::ObserverToken> tokens;
};

class MockedV4L2 : public testing::Test
{
protected:
	void SetUp() override
	{
		// Skipping in SetUp() also skips the test body, which would otherwise use the null pointer
		// in cameras.
		if (!MockV4L2Cameras::isAvailable())
			GTEST_SKIP() << "not running under umockdev's preload";
		// A new set for each test, so nodes plugged in by one are not seen by the next.
		cameras = std::make_unique<MockV4L2Cameras>();
	}
	std::unique_ptr<MockV4L2Cameras> cameras;
};

TEST_F(MockedV4L2, TheProviderListsTheCameraWithItsFormatsAndTheLargestAt25FpsOrMore)
{
	cameras->plugIn(0, severalModes());
	const auto list = realCameras();
	ASSERT_EQ(list.size(), 1u);
	const auto &camera = list.front();
	EXPECT_EQ(camera->uniqueID(), "bus:" + busInfo);
	EXPECT_EQ(camera->localizedName(), "Mock Camera");
	// The mock's YUYV is listed as YUY2, and formatNames() prints only the highest rate, so the
	// mode with 30 and 15 fps appears once, as 30. The order of the formats is left open.
	EXPECT_THAT(formatNames(*camera), testing::UnorderedElementsAre("YUY2 640x480@30", "YUY2 1920x1080@5",
									"MJPG 1280x720@30", "MJPG 640x480@30"));
	const auto active = camera->activeFormat();
	EXPECT_EQ(active.encoding(), "MJPG");
	EXPECT_EQ(active.videoDimensions(), (VideoDimensions{ 1280, 720 }));
}

TEST_F(MockedV4L2, CamerasArriveAndLeaveByUevent)
{
	DeviceNotifications notifications;
	// The list is read while it is still empty, so the camera plugged in next has to be noticed as
	// an arrival.
	EXPECT_TRUE(realCameras().empty());
	const auto syspath = cameras->plugIn(0, severalModes());
	ASSERT_TRUE(waitFor([&] { return notifications.connected.size() == 1; }));
	EXPECT_EQ(notifications.connected.front(), "bus:" + busInfo);
	const auto device = CaptureDevice::device("bus:" + busInfo);
	ASSERT_TRUE(device);
	cameras->pullOut(syspath);
	ASSERT_TRUE(waitFor([&] { return notifications.disconnected.size() == 1; }));
	// The pointer was taken before the removal: a device that is held on to stays usable and
	// reports that it is gone.
	EXPECT_FALSE(device->isConnected());
	EXPECT_TRUE(realCameras().empty());
}

TEST_F(MockedV4L2, TwoCaptureNodesOfOneCameraAreBothListed)
{
	// Same name and same bus string as the first node, only other modes. The identifiers must
	// still differ, or one camera would hide the other.
	auto infrared = severalModes();
	infrared.modes = { { V4L2_PIX_FMT_YUYV, 640, 360, { 30 } } };
	cameras->plugIn(0, severalModes());
	cameras->plugIn(1, infrared);
	const auto list = realCameras();
	ASSERT_EQ(list.size(), 2u);
	EXPECT_NE(list[0]->uniqueID(), list[1]->uniqueID());
	std::vector<int> widths{ list[0]->activeFormat().videoDimensions().width,
				 list[1]->activeFormat().videoDimensions().width };
	// Compared without order: 1280 is the choice among the first node's modes, 640 the only width
	// the second one has.
	EXPECT_THAT(widths, testing::UnorderedElementsAre(1280, 640));
}

TEST_F(MockedV4L2, NodesFoundByScanningAreRemovedWhenTheyGo)
{
	// Without udev's V4L2 tags the provider skips the node; the /dev/video* probe finds it.
	const auto syspath = cameras->plugIn(0, severalModes(false));
	auto list = realCameras();
	ASSERT_EQ(list.size(), 1u);
	const auto device = list.front();
	EXPECT_EQ(device->localizedName(), "Mock Camera");
	// Made after the camera was found, since only its removal is of interest here.
	DeviceNotifications notifications;
	cameras->pullOut(syspath);
	ASSERT_TRUE(waitFor([&] { return notifications.disconnected.size() == 1; }));
	EXPECT_FALSE(device->isConnected());
	EXPECT_TRUE(realCameras().empty());
}

class FailureLog : public CameraUtilDelegate
{
public:
	// No lock guards the list, so this relies on the callback arriving on the thread that runs the
	// test's loop.
	void cameraUtilSessionDidFail(CameraUtil &, const CaptureServiceError &error) override { failures.push_back(error); }
	std::vector<CaptureServiceError> failures;
};

TEST_F(MockedV4L2, ACameraHeldByAnotherProgramFailsTheSessionWithDeviceInUse)
{
	cameras->setBusy(true);
	cameras->plugIn(0, severalModes());
	auto util = CameraUtil::make();
	auto log = std::make_shared<FailureLog>();
	util->setDelegate(log);
	const auto device = CaptureDevice::device("bus:" + busInfo);
	ASSERT_TRUE(device);
	// Opening succeeds although the camera is taken; the failure is reported to the delegate only
	// once the session starts.
	ASSERT_TRUE(util->open(device));
	util->startSession();
	ASSERT_TRUE(waitFor([&] { return !log->failures.empty(); }));
	EXPECT_EQ(log->failures.front().code(), CaptureServiceError::Code::deviceInUse);
	EXPECT_NE(log->failures.front().message().find("busy"), std::string::npos) << log->failures.front().message();
	EXPECT_FALSE(util->isRunning());
}

TEST_F(MockedV4L2, ControlsAreReadWithTheirRangesDefaultsAndAutomaticModes)
{
	cameras->plugIn(0, severalModes());
	const auto device = CaptureDevice::device("bus:" + busInfo);
	ASSERT_TRUE(device);
	auto controls = CameraControls::make(device);
	ASSERT_TRUE(controls) << controls.error().description();
	const auto list = (*controls)->controls();
	ASSERT_TRUE(list) << list.error().description();
	// In the driver's order, by identifier.
	EXPECT_THAT(controlNames(*list), testing::ElementsAre("brightness", "white_balance_automatic", "gain",
							      "white_balance_temperature", "auto_exposure", "exposure_time_absolute"));

	// The pointers from findControl() point into the list, which has to outlive them.
	const auto *exposure = findControl(*list, "exposure_time_absolute");
	EXPECT_EQ(exposure->label, "Exposure Time, Absolute");
	EXPECT_EQ(exposure->kind, CameraControl::Kind::integer);
	EXPECT_EQ(exposure->minimum, 1);
	EXPECT_EQ(exposure->maximum, 5000);
	EXPECT_EQ(exposure->defaultValue, 156);
	EXPECT_EQ(exposure->value, 156);
	// In this unit the default of 156 is 15.6 milliseconds.
	EXPECT_EQ(exposure->unit, "100 µs");
	EXPECT_EQ(exposure->autoControl, "auto_exposure");
	EXPECT_FALSE(exposure->isActive) << "the automatic exposure is on";

	const auto *mode = findControl(*list, "auto_exposure");
	EXPECT_EQ(mode->kind, CameraControl::Kind::menu);
	// Each item carries the driver's own value, and these need not be consecutive: there is no 2
	// between 1 and 3.
	EXPECT_THAT(mode->menuItems, testing::ElementsAre(std::pair<double, std::string>{ 1, "Manual Mode" },
							  std::pair<double, std::string>{ 3, "Aperture Priority Mode" }));
	const auto *temperature = findControl(*list, "white_balance_temperature");
	EXPECT_EQ(temperature->step, 10);
	EXPECT_EQ(temperature->unit, "K");
	EXPECT_EQ(temperature->autoControl, "white_balance_automatic");
	EXPECT_EQ(findControl(*list, "white_balance_automatic")->kind, CameraControl::Kind::boolean);
	EXPECT_EQ(findControl(*list, "brightness")->minimum, -64);
}

TEST_F(MockedV4L2, ControlsAreSetLiveAndReadBackFromTheDevice)
{
	const auto syspath = cameras->plugIn(0, severalModes());
	const auto device = CaptureDevice::device("bus:" + busInfo);
	ASSERT_TRUE(device);
	auto controls = CameraControls::make(device);
	ASSERT_TRUE(controls);
	auto &c = **controls;

	// The exposure is the camera's own while its automatic mode is on.
	const auto refused = c.setValue("exposure_time_absolute", 400);
	ASSERT_FALSE(refused);
	EXPECT_EQ(refused.error().code(), CaptureServiceError::Code::valueRejected);
	// Asked of the mock itself, to show that the refused value did not reach the device.
	EXPECT_EQ(cameras->controlValue(syspath, V4L2_CID_EXPOSURE_ABSOLUTE), 156);

	struct Case {
		const char *name;
		double asked;
		double expected;
		std::uint32_t id;
	};
	// The steps build on each other and must keep their order: manual mode frees the exposure
	// time, and switching off the automatic white balance frees the temperature. For the menu, 2.6
	// lies 0.4 from 3 and 1.6 from 1, so it becomes 3.
	for (const Case &step : { Case{ "auto_exposure", 1, 1, V4L2_CID_EXPOSURE_AUTO },
				  Case{ "exposure_time_absolute", 400, 400, V4L2_CID_EXPOSURE_ABSOLUTE },
				  // Out of range: moved to the bound.
				  Case{ "exposure_time_absolute", 90000, 5000, V4L2_CID_EXPOSURE_ABSOLUTE },
				  // Off the step grid: the nearest step.
				  Case{ "white_balance_automatic", 0, 0, V4L2_CID_AUTO_WHITE_BALANCE },
				  Case{ "white_balance_temperature", 5004, 5000, V4L2_CID_WHITE_BALANCE_TEMPERATURE },
				  // A menu value that is no item: the nearest item.
				  Case{ "auto_exposure", 2.6, 3, V4L2_CID_EXPOSURE_AUTO },
				  Case{ "brightness", -10, -10, V4L2_CID_BRIGHTNESS } }) {
		SCOPED_TRACE(step.name);
		const auto value = c.setValue(step.name, step.asked);
		ASSERT_TRUE(value) << value.error().description();
		// setValue() returns the value that took effect, not the one asked for, and the device
		// must hold the same.
		EXPECT_EQ(*value, step.expected);
		EXPECT_EQ(cameras->controlValue(syspath, step.id), step.expected);
	}
	const auto unknown = c.setValue("zoom_absolute", 1);
	ASSERT_FALSE(unknown);
	EXPECT_EQ(unknown.error().code(), CaptureServiceError::Code::unknownControl);

	const auto settings = c.settingsInForce();
	// The exposure was held at its bound of 5000 units of 100 µs, which makes 0.5 seconds.
	EXPECT_EQ(settings.exposureTime, 0.5);
	EXPECT_EQ(settings.whiteBalanceTemperature, 5000);
	EXPECT_EQ(settings.gain, 0);
	// On again, because the step that asked for 2.6 ended at item 3, the automatic mode.
	EXPECT_EQ(settings.autoExposure, true);
	EXPECT_EQ(settings.autoWhiteBalance, false);
}

class ReopenLog : public CameraUtilDelegate
{
public:
	void cameraUtilDidReopen(CameraUtil &, const CaptureDevicePtr &) override { ++reopens; }
	int reopens = 0;
};

TEST_F(MockedV4L2, ControlsSetThroughCameraUtilComeBackAfterAReplugAndARestart)
{
	ProfileFolder folder;
	auto syspath = cameras->plugIn(0, severalModes());
	{
		// Lives only in this block: by the second half it is gone and cannot reopen the camera or
		// write to the profile.
		auto util = CameraUtil::make();
		util->setControlProfiles(folder.store());
		auto log = std::make_shared<ReopenLog>();
		util->setDelegate(log);
		ASSERT_TRUE(util->open(CaptureDevice::device("bus:" + busInfo)));
		// The mode comes first, since the exposure time is refused while the automatic mode is on.
		for (const auto &[name, value] : { std::pair{ "auto_exposure", 1.0 }, std::pair{ "exposure_time_absolute", 400.0 },
						   std::pair{ "gain", 20.0 } }) {
			const auto set = util->setControl(name, value);
			ASSERT_TRUE(set) << name << ": " << set.error().description();
		}

		// A replug (into another port: the testbed keeps a node's name taken) brings the camera
		// back at its defaults; the reopen gives it the profile again.
		cameras->pullOut(syspath);
		// The camera must be let go before the next one is plugged in, so that its return counts
		// as a reopen.
		ASSERT_TRUE(waitFor([&] { return !util->activeCamera(); }));
		// Another node but the same bus string, so the identifier, and with it the profile, stays
		// the same.
		syspath = cameras->plugIn(1, severalModes());
		// Waits for the reopen and not just for the device, as the values read next are expected
		// to be back by then.
		ASSERT_TRUE(waitFor([&] { return log->reopens == 1; }));
		EXPECT_EQ(cameras->controlValue(syspath, V4L2_CID_EXPOSURE_AUTO), 1);
		EXPECT_EQ(cameras->controlValue(syspath, V4L2_CID_EXPOSURE_ABSOLUTE), 400);
		EXPECT_EQ(cameras->controlValue(syspath, V4L2_CID_GAIN), 20);
		const auto read = util->controls();
		ASSERT_TRUE(read);
		EXPECT_EQ(findControl(*read, "exposure_time_absolute")->value, 400);
		EXPECT_TRUE(findControl(*read, "exposure_time_absolute")->isActive);
	}

	// The next run: the camera again at its defaults, and a profile that names the exposure
	// before the mode that frees it. The mode still goes first.
	cameras->pullOut(syspath);
	// Until the old device is gone, a lookup by the shared identifier could still return it in
	// place of the new one.
	ASSERT_TRUE(waitFor([&] { return CaptureDevice::device("bus:" + busInfo) == nullptr; }));
	syspath = cameras->plugIn(2, severalModes());
	auto store = folder.store();
	// Clears what the first half stored, the gain of 20 included, so that only the two values set
	// next come back.
	ASSERT_TRUE(store.removeProfile("bus:" + busInfo));
	ASSERT_TRUE(store.setValue("bus:" + busInfo, "exposure_time_absolute", 900));
	ASSERT_TRUE(store.setValue("bus:" + busInfo, "auto_exposure", 1));
	ASSERT_TRUE(waitFor([&] { return CaptureDevice::device("bus:" + busInfo) != nullptr; }));
	auto util = CameraUtil::make();
	util->setControlProfiles(store);
	ASSERT_TRUE(util->open(CaptureDevice::device("bus:" + busInfo)));
	// An exposure time of 900 would be refused in automatic mode, so finding both values shows
	// that the mode was applied first.
	EXPECT_EQ(cameras->controlValue(syspath, V4L2_CID_EXPOSURE_AUTO), 1);
	EXPECT_EQ(cameras->controlValue(syspath, V4L2_CID_EXPOSURE_ABSOLUTE), 900);
	// Not in the new profile, so the gain stays at the camera's default; a 20 here would come from
	// the old one.
	EXPECT_EQ(cameras->controlValue(syspath, V4L2_CID_GAIN), 0);
}

} // namespace
