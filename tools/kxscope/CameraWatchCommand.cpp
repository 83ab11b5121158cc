#include "CameraCommand.h"

#include "Failure.h"
#include "Interruption.h"

#include <KXBase/RunLoop.h>
#include <KXBase/SerialQueue.h>
#include <KXCameraKit/CameraUtil.h>
#include <KXCameraKit/CameraUtilDelegate.h>

#include <atomic>
#include <chrono>

namespace kxscope {

using KXCameraKit::CameraUtil;
using KXCameraKit::CaptureDevicePtr;

namespace {

/// Prints the session's events as they come; counts frames on the frame queue. The device,
/// reopen, failure and stall calls come on the main thread, so they print directly.
class WatchObserver : public KXCameraKit::CameraUtilDelegate
{
public:
	WatchObserver(const JsonOutput &output, std::string camera) : output_(output), camera_(std::move(camera)) {}

	void cameraUtilDeviceWasDisconnected(CameraUtil &, const CaptureDevicePtr &device) override
	{
		if (device->uniqueID() == camera_)
			output_.emit({ { "event", "disconnected" }, { "camera", camera_ } }, "disconnected " + camera_);
	}
	void cameraUtilDidReopen(CameraUtil &, const CaptureDevicePtr &device) override
	{
		output_.emit({ { "event", "reconnected" }, { "camera", device->uniqueID() } }, "reconnected " + device->uniqueID());
	}
	void cameraUtilCameraDidStall(CameraUtil &) override { output_.emit({ { "event", "stalled" } }, "stalled"); }
	void cameraUtilCameraDidResume(CameraUtil &) override { output_.emit({ { "event", "resumed" } }, "resumed"); }
	void cameraUtilSessionDidFail(CameraUtil &, const KXCameraKit::CaptureServiceError &error) override
	{
		failure_ = error.description();
	}
	void cameraUtilDidOutput(CameraUtil &, const KXCameraKit::SampleBufferPtr &) override { ++frames_; }

	/// The frames since the last call. Any thread.
	int takeFrames() { return frames_.exchange(0); }
	/// Why the session stopped, or empty. Main thread.
	const std::string &failure() const { return failure_; }

private:
	const JsonOutput &output_;
	const std::string camera_;
	std::atomic<int> frames_{ 0 };
	std::string failure_;
};

} // namespace

/// Main thread.
void runCameraWatch(const CameraOptions &options, const JsonOutput &output)
{
	// Taken from the start: a ^C while the camera opens ends the watch too.
	Interruption interruption;
	auto util = CameraUtil::make();
	const auto device = openCamera(options, *util);
	auto observer = std::make_shared<WatchObserver>(output, device->uniqueID());
	util->setDelegate(observer);
	util->startOutputFrame(std::make_shared<KXBase::SerialQueue>("kxscope.camera.watch"));
	const auto start = std::chrono::steady_clock::now();
	auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
	for (double second = 1; options.seconds <= 0 || second <= options.seconds + 1e-9; ++second) {
		// To the next whole second, or at once on ^C or a failure of the session.
		KXBase::RunLoop::runUntil([&] { return interruption.requested() || !observer->failure().empty(); },
					  std::max(0.0, second - elapsed()));
		if (interruption.requested())
			break;
		if (!observer->failure().empty())
			throw runFailure("the camera failed: " + observer->failure());
		const int frames = observer->takeFrames();
		output.emit({ { "event", "frames" }, { "count", frames } }, "frames " + std::to_string(frames));
	}
	util->stopOutputingFrame();
}

} // namespace kxscope
