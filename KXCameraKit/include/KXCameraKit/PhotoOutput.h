#pragma once

#include <KXCameraKit/Capturable.h>
#include <KXCameraKit/CapturePhotoOutput.h>
#include <KXCameraKit/CaptureSession.h>
#include <KXCameraKit/Export.h>

#include <memory>

namespace KXCameraKit {

/// Takes still pictures with the photo output; any number of captures may be outstanding, each
/// with the flips it was asked with.
class KXCAMERAKIT_EXPORT PhotoOutput : public Capturable
{
public:
	/// Creates the photo output and adds it to the session; stops the program with
	/// "Init `PhotoOutput` failed." when the session refuses it. Main thread.
	explicit PhotoOutput(const CaptureSessionPtr &session);
	~PhotoOutput() override;
	PhotoOutput(const PhotoOutput &) = delete;
	PhotoOutput &operator=(const PhotoOutput &) = delete;

	/// The layer's output; never replaced.
	const std::shared_ptr<CapturePhotoOutput> &output() const;
	/// Main thread.
	void capture(FlipOptions flipOptions, Completion completion) override;
	/// The captures asked for whose completion has not run yet. Main thread.
	std::size_t queuedHandlerCount() const;

	class Private;

private:
	std::shared_ptr<Private> d_;
};

} // namespace KXCameraKit
