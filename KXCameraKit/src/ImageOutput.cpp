/*
 * Adds a still-image output to a session and answers each capture request through its completion.
 * A missing video connection or a capture still in progress is refused up front; otherwise the
 * output's callback passes its result on to complete(). Refusals and results alike are posted to
 * the main queue.
 */
#include <KXCameraKit/ImageOutput.h>

#include "Log.h"

#include <KXBase/Fatal.h>
#include <KXBase/MainQueue.h>
#include <KXCameraKit/ApplyFlip.h>

namespace KXCameraKit {

namespace {

constexpr std::string_view logCategory = "ImageOutput";

void complete(const Capturable::Completion &completion, const SampleBufferPtr &sample,
	      const std::optional<CaptureServiceError> &error)
{
	// An image wins over an error: if both arrive, the error is neither logged nor reported. A
	// sample without an image buffer and without an error ends as unknown.
	if (sample && sample->imageBuffer())
		completion(sample->imageBuffer());
	else if (error) {
		Log::warning(logCategory, "拍照失敗 => ", error->description());
		completion(KXBase::Failure(CaptureError::sysErr(*error)));
	} else
		completion(KXBase::Failure(CaptureError::unknown()));
}

} // namespace

/// Main thread.
ImageOutput::ImageOutput(const CaptureSessionPtr &session) : output_(CaptureStillImageOutput::make())
{
	KX_ASSERT_MAIN_THREAD();
	if (!session->canAddOutput(output_))
		KX_FATAL("ImageOutput(session:)", "Init `ImageOutput` failed.");
	output_->setOutputSettings(PixelBuffer::bgraAttributes());
	session->beginConfiguration();
	session->addOutput(output_);
	session->commitConfiguration();
}

ImageOutput::~ImageOutput() = default;

/// Any thread.
const std::shared_ptr<CaptureStillImageOutput> &ImageOutput::output() const
{
	return output_;
}

/// Main thread.
void ImageOutput::capture(FlipOptions flipOptions, Completion completion)
{
	KX_ASSERT_MAIN_THREAD();
	auto connection = output_->connection(MediaType::video);
	if (!connection) {
		KXBase::MainQueue::async([completion = std::move(completion)] {
			completion(KXBase::Failure(CaptureError::noVideoConnection()));
		});
		return;
	}
	// Tested before applyFlip(), so a refused request leaves the connection's flips as the running
	// capture set them.
	if (output_->isCapturingStillImage()) {
		KXBase::MainQueue::async([completion = std::move(completion)] { completion(KXBase::Failure(CaptureError::busy())); });
		return;
	}
	applyFlip(flipOptions, *connection);
	// Captures no this, so the callback never touches the ImageOutput; mutable lets it move the
	// completion onward.
	output_->captureStillImageAsynchronously(
		connection, [completion = std::move(completion)](SampleBufferPtr sample,
								 std::optional<CaptureServiceError> error) mutable {
			KXBase::MainQueue::async([completion = std::move(completion), sample = std::move(sample),
						  error = std::move(error)] {
				complete(completion, sample, error);
			});
		});
}

} // namespace KXCameraKit
