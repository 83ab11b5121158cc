#include "RecordingObserver.h"

#include "CameraCommand.h"

#include <KXBase/RunLoop.h>

namespace kxscope {

/// Main thread.
void RecordingObserver::cameraUtilDidStartRecording(KXCameraKit::CameraUtil &, const KXBase::URL &)
{
	{
		std::lock_guard lock(mutex_);
		started_ = true;
	}
	KXBase::RunLoop::wakeUp();
}

/// Main thread.
void RecordingObserver::cameraUtilDidFinishRecording(KXCameraKit::CameraUtil &, const KXBase::URL &fileURL,
						     const std::optional<KXCameraKit::CaptureServiceError> &error)
{
	// The file is deleted when this returns, so it is moved out here; a recording cut short
	// (the camera was pulled out) keeps what it holds.
	std::string failure;
	const bool cutShort = error && error->code() != KXCameraKit::CaptureServiceError::Code::nothingRecorded &&
			      std::filesystem::exists(fileURL.path());
	if (error && !cutShort)
		failure = "the recording failed: " + error->description();
	else if (auto moved = moveFile(fileURL.path(), destination_))
		failure = "cannot write " + destination_.string() + ": " + moved.message();
	else if (cutShort)
		failure = "the recording was cut short (" + error->description() + "); what was recorded is in " +
			  destination_.string();
	{
		std::lock_guard lock(mutex_);
		finished_ = true;
		failure_ = std::move(failure);
	}
	KXBase::RunLoop::wakeUp();
}

/// Any thread.
bool RecordingObserver::started() const
{
	std::lock_guard lock(mutex_);
	return started_;
}

/// Any thread.
bool RecordingObserver::finished() const
{
	std::lock_guard lock(mutex_);
	return finished_;
}

/// Any thread.
std::string RecordingObserver::failure() const
{
	std::lock_guard lock(mutex_);
	return failure_;
}

} // namespace kxscope
