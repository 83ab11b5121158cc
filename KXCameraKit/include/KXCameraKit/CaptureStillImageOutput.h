#pragma once

#include <KXCameraKit/CaptureConnection.h>
#include <KXCameraKit/CaptureOutput.h>
#include <KXCameraKit/CaptureServiceError.h>
#include <KXCameraKit/Export.h>
#include <KXCameraKit/PixelBuffer.h>
#include <KXCameraKit/SampleBuffer.h>

#include <functional>
#include <memory>
#include <optional>

namespace KXCameraKit {

/// Takes still images, one after the other: the next frame after the call, copied out with the
/// connection's mirroring and orientation as they were at the call. Every method may be called
/// from any thread.
class KXCAMERAKIT_EXPORT CaptureStillImageOutput : public CaptureOutput
{
public:
	/// Gets the frame (its image buffer is the picture) or, without one, the error.
	using CompletionHandler = std::function<void(SampleBufferPtr, std::optional<CaptureServiceError>)>;

	/// A new output, in no session. Any thread.
	static std::shared_ptr<CaptureStillImageOutput> make();
	~CaptureStillImageOutput() override;

	/// The requested pixel format (BGRA, the only one delivered, whatever is asked).
	void setOutputSettings(PixelBufferAttributes settings);
	PixelBufferAttributes outputSettings() const;

	/// True from a captureStillImageAsynchronously() until its handler is about to run.
	bool isCapturingStillImage() const;
	/// Captures one frame from the connection (which must be this output's video connection,
	/// else noVideoConnection). The handler runs once, on the session's callback thread (never
	/// the main thread, never inside this call). A capture asked for while another runs is
	/// served after it.
	void captureStillImageAsynchronously(const CaptureConnectionPtr &connection, CompletionHandler handler);

private:
	class Private;
	explicit CaptureStillImageOutput(std::shared_ptr<CaptureOutput::Private> d);
};

} // namespace KXCameraKit
