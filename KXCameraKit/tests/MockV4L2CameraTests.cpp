// V4L2 cameras as GStreamer's own V4L2 provider and the /dev/video* probe see them: mocked
// nodes in a umockdev testbed that answer the driver's ioctls (streaming cannot be mocked).
#include "CaptureTestSupport.h"
#include "MockV4L2Camera.h"

#include <KXCameraKit/CameraUtil.h>
#include <KXCameraKit/CameraUtilDelegate.h>
#include <KXBase/NotificationCenter.h>
#include <KXBase/RunLoop.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <chrono>
#include <functional>

using namespace KXCameraKit;
using namespace KXCameraKit::Testing;
using KXBase::RunLoop;

namespace {

const std::string busInfo = "usb-0000:00:14.0-1";

/// A camera with several modes; the one to stream in is the largest at 25 fps or more.
MockV4L2Cameras::Camera severalModes(bool udevProperties = true)
{
	return {"Mock Camera",
		busInfo,
		{{V4L2_PIX_FMT_YUYV, 640, 480, {30, 15}},
		 {V4L2_PIX_FMT_YUYV, 1920, 1080, {5}},
		 {V4L2_PIX_FMT_MJPEG, 1280, 720, {30}},
		 {V4L2_PIX_FMT_MJPEG, 640, 480, {30}}},
		udevProperties};
}

bool waitFor(const std::function<bool()> &condition, double seconds = 10)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
	while (!RunLoop::runUntil(condition, 0.01)) {
		if (std::chrono::steady_clock::now() >= deadline)
			return condition();
	}
	return true;
}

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
	std::vector<KXBase::ObserverToken> tokens;
};

class MockedV4L2 : public testing::Test
{
protected:
	void SetUp() override
	{
		if (!MockV4L2Cameras::isAvailable())
			GTEST_SKIP() << "not running under umockdev's preload";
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
	EXPECT_THAT(formatNames(*camera), testing::UnorderedElementsAre("YUY2 640x480@30", "YUY2 1920x1080@5",
									"MJPG 1280x720@30", "MJPG 640x480@30"));
	const auto active = camera->activeFormat();
	EXPECT_EQ(active.encoding(), "MJPG");
	EXPECT_EQ(active.videoDimensions(), (VideoDimensions{1280, 720}));
}

TEST_F(MockedV4L2, CamerasArriveAndLeaveByUevent)
{
	DeviceNotifications notifications;
	EXPECT_TRUE(realCameras().empty());
	const auto syspath = cameras->plugIn(0, severalModes());
	ASSERT_TRUE(waitFor([&] { return notifications.connected.size() == 1; }));
	EXPECT_EQ(notifications.connected.front(), "bus:" + busInfo);
	const auto device = CaptureDevice::device("bus:" + busInfo);
	ASSERT_TRUE(device);
	cameras->pullOut(syspath);
	ASSERT_TRUE(waitFor([&] { return notifications.disconnected.size() == 1; }));
	EXPECT_FALSE(device->isConnected());
	EXPECT_TRUE(realCameras().empty());
}

TEST_F(MockedV4L2, TwoCaptureNodesOfOneCameraAreBothListed)
{
	auto infrared = severalModes();
	infrared.modes = {{V4L2_PIX_FMT_YUYV, 640, 360, {30}}};
	cameras->plugIn(0, severalModes());
	cameras->plugIn(1, infrared);
	const auto list = realCameras();
	ASSERT_EQ(list.size(), 2u);
	EXPECT_NE(list[0]->uniqueID(), list[1]->uniqueID());
	std::vector<int> widths{list[0]->activeFormat().videoDimensions().width,
				list[1]->activeFormat().videoDimensions().width};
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
	DeviceNotifications notifications;
	cameras->pullOut(syspath);
	ASSERT_TRUE(waitFor([&] { return notifications.disconnected.size() == 1; }));
	EXPECT_FALSE(device->isConnected());
	EXPECT_TRUE(realCameras().empty());
}

class FailureLog : public CameraUtilDelegate
{
public:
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
	ASSERT_TRUE(util->open(device));
	util->startSession();
	ASSERT_TRUE(waitFor([&] { return !log->failures.empty(); }));
	EXPECT_EQ(log->failures.front().code(), CaptureServiceError::Code::deviceInUse);
	EXPECT_NE(log->failures.front().message().find("busy"), std::string::npos) << log->failures.front().message();
	EXPECT_FALSE(util->isRunning());
}

} // namespace
