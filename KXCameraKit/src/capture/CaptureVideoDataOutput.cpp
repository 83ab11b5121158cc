/*
 * Delivers a live stream of frames to a delegate on the queue the client chose, holding at most
 * one frame in flight. makeBranch builds the pipeline branch whose sink is given this object;
 * handleSample then wraps a frame and posts it to the delegate's queue, or drops it while an
 * earlier one is unfinished. The delegate, its queue, the in-flight flag and the counters share
 * the base Private's mutex.
 */
#include "CaptureOutputPrivate.h"

#include <KXCameraKit/CaptureVideoDataOutput.h>

#include <atomic>

namespace KXCameraKit {

class CaptureVideoDataOutput::Private : public CaptureOutput::Private
{
public:
	Private() : CaptureOutput::Private(Kind::videoData) {}

	GstElement *makeBranch(const Capture::StreamFormat &format, std::optional<CaptureServiceError> &error) override;
	void handleSample(GstSample *sample) override;

	PixelBufferAttributes settings = PixelBuffer::bgraAttributes();
	// Weak, so the output does not keep its delegate alive; once it expires, frames are ignored.
	std::weak_ptr<CaptureVideoDataOutputSampleBufferDelegate> delegate;
	std::shared_ptr<KXBase::DispatchQueue> queue;
	/// A frame is queued for or held by the delegate.
	bool inFlight = false;
	// Goes up after the delegate returns, so a frame is not yet counted during its own callback.
	std::uint64_t delivered = 0;
	// Counts only frames refused because the delegate was busy, not those that arrive without a
	// delegate or queue or cannot be read.
	std::uint64_t dropped = 0;
};

GstElement *CaptureVideoDataOutput::Private::makeBranch(const Capture::StreamFormat &format,
							std::optional<CaptureServiceError> &error)
{
	GstElement *flip = Capture::makeFlipElement(error);
	GstElement *bin = Capture::makeBranchBin(
		"video-data", { Capture::makeBranchQueue(format, 2), flip, Capture::makeFrameSink(shared_from_this(), format) },
		error);
	// The flip element is handed to the connection only once the bin exists, so a failed build
	// leaves the connection untouched.
	if (bin)
		if (auto connection = currentConnection())
			connection->internals().attachFlipElement(flip);
	return bin;
}

void CaptureVideoDataOutput::Private::handleSample(GstSample *sample)
{
	std::shared_ptr<KXBase::DispatchQueue> target;
	std::weak_ptr<CaptureVideoDataOutputSampleBufferDelegate> receiver;
	{
		std::lock_guard lock(mutex);
		if (!queue || delegate.expired())
			return;
		// With frames 33 ms apart and a delegate that needs 80 ms, the frame at 0 is delivered,
		// those at 33 and 66 are dropped, and the one at 99 is taken again.
		if (inFlight) {
			++dropped;
			return;
		}
		inFlight = true;
		target = queue;
		receiver = delegate;
	}
	// The branch's flip element has turned the frame already.
	auto frame = SampleBuffer::make(Capture::framePicture(sample, Capture::PictureTransform::identity),
					Capture::presentationTime(sample), Capture::frameDuration(sample),
					Capture::captureTime(sample));
	if (!frame) {
		std::lock_guard lock(mutex);
		// Without this reset, every later frame would be dropped as if the delegate were still
		// busy.
		inFlight = false;
		return;
	}
	// The receiver was copied with the queue, so a frame already posted still goes to the old
	// delegate after setSampleBufferDelegate.
	target->async([d = std::static_pointer_cast<Private>(shared_from_this()), receiver, frame] {
		auto output = std::static_pointer_cast<CaptureVideoDataOutput>(d->self.lock());
		auto delegate = receiver.lock();
		if (output && delegate)
			delegate->captureOutputDidOutput(*output, frame);
		// Taken only after the callback, so the delegate can read the counters without deadlock.
		// The flag is cleared even when the output or delegate is gone.
		std::lock_guard lock(d->mutex);
		d->inFlight = false;
		if (output && delegate)
			++d->delivered;
	});
}

std::shared_ptr<CaptureVideoDataOutput> CaptureVideoDataOutput::make()
{
	auto d = std::make_shared<Private>();
	std::shared_ptr<CaptureVideoDataOutput> output(new CaptureVideoDataOutput(d));
	d->self = output;
	return output;
}

CaptureVideoDataOutput::CaptureVideoDataOutput(std::shared_ptr<CaptureOutput::Private> d) : CaptureOutput(std::move(d)) {}
CaptureVideoDataOutput::~CaptureVideoDataOutput() = default;

void CaptureVideoDataOutput::setVideoSettings(PixelBufferAttributes settings)
{
	std::lock_guard lock(d_->mutex);
	static_cast<Private *>(d_.get())->settings = std::move(settings);
}

PixelBufferAttributes CaptureVideoDataOutput::videoSettings() const
{
	std::lock_guard lock(d_->mutex);
	return static_cast<const Private *>(d_.get())->settings;
}

void CaptureVideoDataOutput::setSampleBufferDelegate(std::weak_ptr<CaptureVideoDataOutputSampleBufferDelegate> delegate,
						     std::shared_ptr<KXBase::DispatchQueue> queue)
{
	auto *d = static_cast<Private *>(d_.get());
	std::lock_guard lock(d->mutex);
	d->delegate = std::move(delegate);
	d->queue = std::move(queue);
}

std::uint64_t CaptureVideoDataOutput::deliveredFrameCount() const
{
	std::lock_guard lock(d_->mutex);
	return static_cast<const Private *>(d_.get())->delivered;
}

std::uint64_t CaptureVideoDataOutput::droppedFrameCount() const
{
	std::lock_guard lock(d_->mutex);
	return static_cast<const Private *>(d_.get())->dropped;
}

} // namespace KXCameraKit
