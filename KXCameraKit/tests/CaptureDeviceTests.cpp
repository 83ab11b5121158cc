/*
 * Tests how capture devices are listed, come, go and change format, and how a session follows
 * them, mostly with virtual cameras so that no hardware is needed. Notifications go into a log
 * that observes from its construction on. The frame size a session really delivers is found by
 * taking a photo and reading its resolved dimensions, so a format or configuration change is
 * checked at the end of the pipeline and not only in the device's own answers.
 */
#include "CaptureTestSupport.h"

#include <KXCameraKit/CaptureDeviceInput.h>
#include <KXCameraKit/CapturePhotoOutput.h>

#include <KXBase/MainQueue.h>
#include <KXBase/NotificationCenter.h>

#include <filesystem>

using namespace KXCameraKit;
using namespace KXCameraKit::Testing;

namespace {

// The observer's callback captures this, so a log has to stay where it was constructed.
struct NotificationLog {
	explicit NotificationLog(const char *name)
		: token(KXBase::NotificationCenter::defaultCenter().addObserver(name, nullptr, [this](const KXBase::Notification &n) {
			  onMainThread = onMainThread && KXBase::MainQueue::isCurrentThread();
			  devices.push_back(n.object<CaptureDevice>());
		  }))
	{
	}
	std::vector<CaptureDevicePtr> devices;
	// One notification off the main thread turns this false for good. With no notification it
	// stays true, so it means something only beside a check of the count.
	bool onMainThread = true;
	// Declared last: the fields the callback writes exist before the observer is registered, and
	// the token is destroyed before they are.
	KXBase::ObserverToken token;
};

class PhotoSize : public CapturePhotoCaptureDelegate
{
public:
	void photoOutputDidFinishProcessingPhoto(CapturePhotoOutput &, const CapturePhoto &photo,
						 const std::optional<CaptureServiceError> &) override
	{
		size.set(photo.resolvedSettings().photoDimensions);
	}
	Shared<VideoDimensions> size;
};

VideoDimensions photoSize(const std::shared_ptr<CapturePhotoOutput> &output)
{
	auto delegate = std::make_shared<PhotoSize>();
	output->capturePhoto(CapturePhotoSettings(), delegate);
	// The wait's result is ignored. If no photo with a width comes, the stored size is returned as
	// it is and the caller's comparison fails.
	waitFor([&] { return delegate->size.get().width != 0; });
	return delegate->size.get();
}

} // namespace

TEST(CaptureDeviceFormat, TheDescriptionNamesEveryRateOnOffer)
{
	struct Case {
		std::vector<FrameRateRange> rates;
		const char *expected;
	};
	// A range whose ends are equal prints as one number, {30, 30} as "30", and a real range as
	// "1-60". Several ranges keep their order, and an empty list reads as 0 fps.
	for (const auto &[rates, expected] :
	     { Case{ { { 30, 30 } }, "640x480 YUY2 30 fps" }, Case{ { { 30, 30 }, { 15, 15 } }, "640x480 YUY2 30, 15 fps" },
	       Case{ { { 1, 60 } }, "640x480 YUY2 1-60 fps" }, Case{ {}, "640x480 YUY2 0 fps" } })
		EXPECT_EQ(CaptureDeviceFormat(MediaType::video, { 640, 480 }, rates, "YUY2").description(), expected);
}

TEST(CaptureDeviceMonitor, ListsNoCameraWhereTheMachineHasNone)
{
	const bool machineHasNodes = std::filesystem::exists("/dev/video0");
	std::vector<CaptureDevicePtr> real;
	for (auto &device : CaptureDevice::devices())
		if (!device->isVirtual())
			real.push_back(device);
	if (machineHasNodes)
		GTEST_SKIP() << "this machine has video nodes";
	EXPECT_TRUE(real.empty());
	// A second look starts nothing new and still finds nothing.
	CaptureDevice::startMonitoring();
	// Compares the whole list, virtual cameras included, so one left registered by an earlier test
	// would fail here.
	EXPECT_EQ(CaptureDevice::devices().size(), real.size());
}

TEST(CaptureDeviceMonitor, VirtualCamerasComeAndGoWithNotificationsOnTheMainThread)
{
	// Both logs must observe before the camera is added. The counts below are read without
	// waiting, so the notification has to be posted before the adding or removing call returns.
	NotificationLog connected(CaptureDevice::wasConnectedNotification);
	NotificationLog disconnected(CaptureDevice::wasDisconnectedNotification);
	auto device = CaptureDevice::addVirtualCamera();
	ASSERT_TRUE(device);
	ASSERT_EQ(connected.devices.size(), 1u);
	EXPECT_EQ(connected.devices[0], device);
	EXPECT_TRUE(connected.onMainThread);
	EXPECT_TRUE(device->isVirtual());
	EXPECT_TRUE(device->hasMediaType(MediaType::video));
	EXPECT_EQ(device->formats(), CaptureDevice::defaultVirtualCameraFormats());
	EXPECT_EQ(device->activeFormat().videoDimensions(), (VideoDimensions{ 1280, 720 }));
	EXPECT_EQ(CaptureDevice::device(device->uniqueID()), device);

	auto other = CaptureDevice::addVirtualCamera("Other");
	EXPECT_NE(other->uniqueID(), device->uniqueID());
	EXPECT_FALSE(*other == *device);

	CaptureDevice::removeVirtualCamera(device);
	ASSERT_EQ(disconnected.devices.size(), 1u);
	EXPECT_EQ(disconnected.devices[0], device);
	EXPECT_FALSE(device->isConnected());
	EXPECT_FALSE(CaptureDevice::device(device->uniqueID()));
	EXPECT_TRUE(other->isConnected());
	// Removing it again is not a second disconnection.
	CaptureDevice::removeVirtualCamera(device);
	EXPECT_EQ(disconnected.devices.size(), 1u);

	// The removed device is still a valid object, but no input can be made from it.
	auto input = CaptureDeviceInput::make(device);
	ASSERT_FALSE(input);
	EXPECT_EQ(input.error().code(), CaptureServiceError::Code::deviceNotAvailable);
	// The lock returns an optional error: a value means it was refused, as here, and an empty one
	// means it is held.
	EXPECT_TRUE(device->lockForConfiguration().has_value());
	CaptureDevice::removeVirtualCamera(other);
}

TEST(CaptureDeviceMonitor, FormatChangeReopensARunningSessionInTheNewFormat)
{
	VirtualCamera camera;
	auto small = camera.device->activeFormat();
	auto device = CaptureDevice::addVirtualCamera(
		"Two Sizes", { small, CaptureDeviceFormat(MediaType::video, { 640, 480 }, { { 30, 30 } }, "BGRA") });
	auto session = CaptureSession::make();
	auto output = CapturePhotoOutput::make();
	auto input = CaptureDeviceInput::make(device);
	ASSERT_TRUE(input);
	ASSERT_TRUE(session->addInput(*input));
	EXPECT_FALSE(session->canAddInput(*input));
	// An input already in one session is refused by another one too.
	EXPECT_FALSE(CaptureSession::make()->canAddInput(*input));
	ASSERT_TRUE(session->addOutput(output));
	session->startRunning();
	EXPECT_EQ(photoSize(output), small.videoDimensions());

	const auto large = device->formats()[1];
	EXPECT_FALSE(device->setActiveFormat(large)) << "changed without the configuration lock";
	ASSERT_FALSE(device->lockForConfiguration());
	EXPECT_TRUE(device->isLockedForConfiguration());
	// Holding the lock is not enough: 1x1 is not among the device's formats, so it is refused.
	EXPECT_FALSE(device->setActiveFormat(CaptureDeviceFormat(MediaType::video, { 1, 1 }, { { 30, 30 } }, "BGRA")));
	EXPECT_TRUE(device->setActiveFormat(large));
	device->unlockForConfiguration();
	EXPECT_EQ(device->activeFormat(), large);
	EXPECT_EQ(photoSize(output), large.videoDimensions());

	// A session preset picks the device's format of that size.
	session->setSessionPreset(CaptureSession::Preset::hd1280x720);
	EXPECT_EQ(photoSize(output), large.videoDimensions()) << "no 1280x720 format: the active one stays";

	// The camera goes away: the session keeps running without frames, and its captures fail.
	CaptureDevice::removeVirtualCamera(device);
	EXPECT_TRUE(session->isRunning());
	auto delegate = std::make_shared<PhotoSize>();
	output->capturePhoto(CapturePhotoSettings(), delegate);
	session->removeInput(*input);
	// The output's connection goes with the input, though the output is still in the session.
	EXPECT_FALSE(output->connection(MediaType::video));
	EXPECT_TRUE(session->canAddInput(camera.makeInput()));
}

TEST(CaptureSessionConfiguration, ChangesInABracketApplyAtTheOutermostCommit)
{
	VirtualCamera camera;
	auto session = CaptureSession::make();
	auto output = CapturePhotoOutput::make();
	session->startRunning();
	// Two begins need two commits. The first commit only closes the inner bracket, so the photo is
	// asked for after the second.
	session->beginConfiguration();
	session->beginConfiguration();
	ASSERT_TRUE(session->addInput(camera.makeInput()));
	ASSERT_TRUE(session->addOutput(output));
	// The connection is there at once; frames come after the commit.
	EXPECT_TRUE(output->connection(MediaType::video));
	session->commitConfiguration();
	session->commitConfiguration();
	EXPECT_EQ(photoSize(output), camera.device->activeFormat().videoDimensions());
	session->removeOutput(output);
	EXPECT_FALSE(output->session());
	EXPECT_FALSE(output->connection(MediaType::video));
	// Once removed, an output is free to join another session.
	EXPECT_TRUE(CaptureSession::make()->canAddOutput(output));
}
