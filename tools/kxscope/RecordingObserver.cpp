#include "RecordingObserver.h"

#include "CameraCommand.h"

#include <KXBase/RunLoop.h>
#include <KXVocabulary/RecordingDelivery.h>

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
	// The file is deleted when this returns, so it is moved out here.
	std::string failure = KXVocabulary::deliverRecording(fileURL, error, destination_);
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
