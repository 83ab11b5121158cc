#pragma once

#include <KXCameraKit/CaptureOutput.h>
#include <KXCameraKit/CapturePhoto.h>
#include <KXCameraKit/CapturePhotoSettings.h>
#include <KXCameraKit/CaptureServiceError.h>
#include <KXCameraKit/Export.h>

#include <memory>
#include <optional>

namespace KXCameraKit {

class CapturePhotoOutput;

/// Receives processed photos. Runs on the session's callback thread (one thread per session,
/// never the main thread and never a GStreamer streaming thread).
class KXCAMERAKIT_EXPORT CapturePhotoCaptureDelegate
{
public:
	virtual ~CapturePhotoCaptureDelegate() = default;
	/// One call per capturePhoto(): the photo with its picture, or the photo without one and the
	/// error (noVideoConnection, sessionNotRunning, interrupted when the session stopped or lost
	/// its input first).
	virtual void photoOutputDidFinishProcessingPhoto(CapturePhotoOutput &output, const CapturePhoto &photo,
							 const std::optional<CaptureServiceError> &error) = 0;
};

/// Takes photos: each capture is the next frame the session's camera delivers after the call,
/// copied out with the connection's mirroring and orientation as they were at the call. Any
/// number of captures may be outstanding. Every method may be called from any thread.
class KXCAMERAKIT_EXPORT CapturePhotoOutput : public CaptureOutput
{
public:
	/// A new output, in no session. Any thread.
	static std::shared_ptr<CapturePhotoOutput> make();
	~CapturePhotoOutput() override;

	/// Captures one photo with the settings; the delegate (held weakly until it is called) is
	/// told once, never inside this call.
	void capturePhoto(const CapturePhotoSettings &settings, std::weak_ptr<CapturePhotoCaptureDelegate> delegate);
	/// Captures asked for and not yet reported.
	std::size_t pendingCaptureCount() const;

private:
	class Private;
	explicit CapturePhotoOutput(std::shared_ptr<CaptureOutput::Private> d);
};

} // namespace KXCameraKit
