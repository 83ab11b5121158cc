#pragma once

#include <KXCameraKit/Capturable.h>
#include <KXCameraKit/CaptureSession.h>
#include <KXCameraKit/CaptureStillImageOutput.h>
#include <KXCameraKit/Export.h>

#include <memory>

namespace KXCameraKit {

/// Takes still pictures with the still-image output, one at a time: a capture asked for while
/// another runs is refused with busy.
class KXCAMERAKIT_EXPORT ImageOutput : public Capturable
{
public:
	/// Creates the still-image output asking for BGRA and adds it to the session; stops the
	/// program with "Init `ImageOutput` failed." when the session refuses it. Main thread.
	explicit ImageOutput(const CaptureSessionPtr &session);
	~ImageOutput() override;
	ImageOutput(const ImageOutput &) = delete;
	ImageOutput &operator=(const ImageOutput &) = delete;

	/// The layer's output; never replaced.
	const std::shared_ptr<CaptureStillImageOutput> &output() const;
	/// Main thread.
	void capture(FlipOptions flipOptions, Completion completion) override;

private:
	std::shared_ptr<CaptureStillImageOutput> output_;
};

} // namespace KXCameraKit
