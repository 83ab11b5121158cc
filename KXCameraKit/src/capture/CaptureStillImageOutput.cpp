/*
 * Hands single camera frames to completion handlers, one frame per request.
 * captureStillImageAsynchronously either queues a request or refuses it; handleSample later pairs
 * the oldest queued request with an incoming frame, and interrupt fails whatever is still queued.
 * All three end in complete, which calls the handler on the callback queue. The queue and the
 * count of open requests are guarded by the mutex inherited from the base Private.
 */
#include "CallbackQueue.h"
#include "CaptureOutputPrivate.h"

#include <KXCameraKit/CaptureStillImageOutput.h>

#include <deque>

namespace KXCameraKit {

namespace {

struct PendingStill {
	// Fixed when the capture is requested, so a picture already waiting keeps the transform it was
	// asked for with.
	Capture::PictureTransform transform;
	CaptureStillImageOutput::CompletionHandler handler;
};

} // namespace

class CaptureStillImageOutput::Private : public CaptureOutput::Private
{
public:
	Private() : CaptureOutput::Private(Kind::stillImage) {}

	void handleSample(GstSample *sample) override;
	void interrupt(const CaptureServiceError &error) override;
	/// Runs the handler on the callback queue; clears the capturing state just before.
	void complete(PendingStill still, SampleBufferPtr frame, std::optional<CaptureServiceError> error);

	PixelBufferAttributes settings = PixelBuffer::bgraAttributes();
	/// Captures waiting for a frame, oldest first.
	std::deque<PendingStill> waiting;
	/// Captures whose handler has not started yet.
	std::size_t outstanding = 0;
};

// A request raises outstanding once and must come through here exactly once, or the count never
// returns to zero. With two requests open it goes from 2 to 1 just before the first handler runs,
// so isCapturingStillImage still answers true inside that handler.
void CaptureStillImageOutput::Private::complete(PendingStill still, SampleBufferPtr frame,
						std::optional<CaptureServiceError> error)
{
	// The block shares ownership of the state, so it can still run after the output object is
	// gone.
	Capture::callbackQueue().async([d = std::static_pointer_cast<Private>(shared_from_this()),
					handler = std::move(still.handler), frame, error] {
		// The capture counts as running until its handler is about to run.
		{
			std::lock_guard lock(d->mutex);
			--d->outstanding;
		}
		// The mutex is free again here, so the handler may query the output or request another
		// capture.
		if (handler)
			handler(frame, error);
	});
}

void CaptureStillImageOutput::Private::handleSample(GstSample *sample)
{
	PendingStill still;
	{
		std::lock_guard lock(mutex);
		// One capture per frame; later ones wait for later frames.
		if (waiting.empty())
			return;
		still = std::move(waiting.front());
		waiting.pop_front();
	}
	auto picture = Capture::copyPicture(sample, still.transform);
	auto frame = SampleBuffer::make(picture, Capture::presentationTime(sample), Capture::frameDuration(sample));
	complete(std::move(still), frame,
		 frame ? std::nullopt
		       : std::optional(CaptureServiceError(CaptureServiceError::Code::streamFailed, "the frame could not be read")));
}

void CaptureStillImageOutput::Private::interrupt(const CaptureServiceError &error)
{
	std::deque<PendingStill> stills;
	{
		// Swapping empties the queue under the lock, so a frame arriving meanwhile cannot complete
		// the same request a second time.
		std::lock_guard lock(mutex);
		stills.swap(waiting);
	}
	for (auto &still : stills)
		complete(std::move(still), nullptr, error);
}

std::shared_ptr<CaptureStillImageOutput> CaptureStillImageOutput::make()
{
	auto d = std::make_shared<Private>();
	std::shared_ptr<CaptureStillImageOutput> output(new CaptureStillImageOutput(d));
	d->self = output;
	return output;
}

CaptureStillImageOutput::CaptureStillImageOutput(std::shared_ptr<CaptureOutput::Private> d)
	: CaptureOutput(std::move(d))
{
}
CaptureStillImageOutput::~CaptureStillImageOutput() = default;

void CaptureStillImageOutput::setOutputSettings(PixelBufferAttributes settings)
{
	std::lock_guard lock(d_->mutex);
	static_cast<Private *>(d_.get())->settings = std::move(settings);
}

PixelBufferAttributes CaptureStillImageOutput::outputSettings() const
{
	std::lock_guard lock(d_->mutex);
	return static_cast<const Private *>(d_.get())->settings;
}

bool CaptureStillImageOutput::isCapturingStillImage() const
{
	std::lock_guard lock(d_->mutex);
	return static_cast<const Private *>(d_.get())->outstanding > 0;
}

void CaptureStillImageOutput::captureStillImageAsynchronously(const CaptureConnectionPtr &connection,
							      CompletionHandler handler)
{
	auto *d = static_cast<Private *>(d_.get());
	std::optional<CaptureServiceError> error;
	PendingStill still{ Capture::PictureTransform::identity, std::move(handler) };
	{
		std::lock_guard lock(d->mutex);
		++d->outstanding;
		// A null connection is refused here too, since it never equals an existing one.
		if (!d->connection || connection != d->connection)
			error = CaptureServiceError(CaptureServiceError::Code::noVideoConnection,
						    "the connection is not this output's video connection");
		else if (!d->running)
			error = CaptureServiceError(CaptureServiceError::Code::sessionNotRunning, "the session is not running");
		else {
			still.transform = d->connection->internals().transform();
			d->waiting.push_back(std::move(still));
			return;
		}
	}
	// Only refused requests get here; their handler has not been moved away, and they count as
	// capturing until it is about to run.
	d->complete(std::move(still), nullptr, error);
}

} // namespace KXCameraKit
