#pragma once

#include <KXCameraKit/CaptureSession.h>
#include <KXCameraKit/CaptureVideoDataOutput.h>
#include <KXCameraKit/Export.h>
#include <KXCameraKit/SampleBuffer.h>

#include <KXBase/DispatchQueue.h>

#include <functional>
#include <memory>

namespace KXCameraKit {

/// Hands every BGRA frame of the session to a handler on a queue of the caller's choosing.
class KXCAMERAKIT_EXPORT FrameDataOutput
{
public:
	using OutputHandler = std::function<void(const SampleBufferPtr &sampleBuffer)>;

	/// Creates the video data output asking for BGRA, delivering on the queue, and adds it to
	/// the session; stops the program with "Init `FrameOutput` failed." when the session
	/// refuses it. Main thread.
	FrameDataOutput(const CaptureSessionPtr &session, std::shared_ptr<KXBase::DispatchQueue> queue);
	~FrameDataOutput();
	FrameDataOutput(const FrameDataOutput &) = delete;
	FrameDataOutput &operator=(const FrameDataOutput &) = delete;

	/// The layer's output; never replaced.
	const std::shared_ptr<CaptureVideoDataOutput> &output() const;
	/// Called with every frame on the queue; empty at start. Any thread.
	void setOutputHandler(OutputHandler handler);

	class Private;

private:
	std::shared_ptr<Private> d_;
};

} // namespace KXCameraKit
