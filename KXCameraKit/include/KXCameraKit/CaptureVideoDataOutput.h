#pragma once

#include <KXCameraKit/CaptureOutput.h>
#include <KXCameraKit/Export.h>
#include <KXCameraKit/PixelBuffer.h>
#include <KXCameraKit/SampleBuffer.h>

#include <KXBase/DispatchQueue.h>

#include <cstdint>
#include <memory>

namespace KXCameraKit {

class CaptureVideoDataOutput;

/// Receives the frames of a video data output, on the queue given with it.
class KXCAMERAKIT_EXPORT CaptureVideoDataOutputSampleBufferDelegate
{
public:
	virtual ~CaptureVideoDataOutputSampleBufferDelegate() = default;
	/// One frame, BGRA, with the connection's mirroring and orientation.
	virtual void captureOutputDidOutput(CaptureVideoDataOutput &output, const SampleBufferPtr &sampleBuffer) = 0;
};

/// Hands every frame of the session's camera to a delegate on a queue. At most one frame is in
/// flight: a frame that arrives while the delegate still has the previous one is dropped and
/// counted (late frames are always discarded). Every method may be called from any thread.
class KXCAMERAKIT_EXPORT CaptureVideoDataOutput : public CaptureOutput
{
public:
	/// A new output, in no session, without delegate. Any thread.
	static std::shared_ptr<CaptureVideoDataOutput> make();
	~CaptureVideoDataOutput() override;

	/// The requested pixel format (BGRA, the only one delivered, whatever is asked).
	void setVideoSettings(PixelBufferAttributes settings);
	PixelBufferAttributes videoSettings() const;
	/// Always true: late frames are dropped, never queued.
	bool alwaysDiscardsLateVideoFrames() const { return true; }

	/// The delegate (held weakly) and the queue its calls run on (held strongly; to use a
	/// process-wide queue such as KXBase::DispatchQueue::main(), wrap it in a shared_ptr with a
	/// deleter that does nothing). A null delegate or queue stops delivery. Frames already
	/// queued go to the delegate they were queued for.
	void setSampleBufferDelegate(std::weak_ptr<CaptureVideoDataOutputSampleBufferDelegate> delegate,
				     std::shared_ptr<KXBase::DispatchQueue> queue);

	/// Frames handed to the delegate so far.
	std::uint64_t deliveredFrameCount() const;
	/// Frames dropped because the delegate had not returned the previous one.
	std::uint64_t droppedFrameCount() const;

private:
	class Private;
	explicit CaptureVideoDataOutput(std::shared_ptr<CaptureOutput::Private> d);
};

} // namespace KXCameraKit
