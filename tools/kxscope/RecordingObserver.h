#pragma once

#include <KXCameraKit/CameraUtilDelegate.h>

#include <filesystem>
#include <mutex>
#include <string>

namespace kxscope {

/// What a recording's callbacks report: whether it started and finished, and why it failed. The
/// finished movie is moved to the destination. Thread-safe (Python reads it from its own thread).
class RecordingObserver : public KXCameraKit::CameraUtilDelegate
{
public:
	explicit RecordingObserver(std::filesystem::path destination) : destination_(std::move(destination)) {}

	void cameraUtilDidStartRecording(KXCameraKit::CameraUtil &, const KXBase::URL &) override;
	void cameraUtilDidFinishRecording(KXCameraKit::CameraUtil &, const KXBase::URL &fileURL,
					  const std::optional<KXCameraKit::CaptureServiceError> &error) override;

	bool started() const;
	bool finished() const;
	/// Empty when the movie is at the destination.
	std::string failure() const;

private:
	const std::filesystem::path destination_;
	mutable std::mutex mutex_;
	bool started_ = false;
	bool finished_ = false;
	std::string failure_;
};

} // namespace kxscope
