#include <KXCameraKit/FrameDataOutput.h>

#include <KXBase/Fatal.h>
#include <KXBase/MainQueue.h>

#include <mutex>

namespace KXCameraKit {

/// The sample-buffer delegate of the layer's output. The handler is set on one thread and
/// called on the delivery queue, so it sits behind a lock; it runs outside it.
class FrameDataOutput::Private : public CaptureVideoDataOutputSampleBufferDelegate
{
public:
	void captureOutputDidOutput(CaptureVideoDataOutput &, const SampleBufferPtr &sampleBuffer) override
	{
		OutputHandler handler;
		{
			std::lock_guard lock(mutex);
			handler = outputHandler;
		}
		if (handler)
			handler(sampleBuffer);
	}

	std::mutex mutex;
	OutputHandler outputHandler;
	std::shared_ptr<CaptureVideoDataOutput> output = CaptureVideoDataOutput::make();
};

/// Main thread.
FrameDataOutput::FrameDataOutput(const CaptureSessionPtr &session, std::shared_ptr<KXBase::DispatchQueue> queue)
	: d_(std::make_shared<Private>())
{
	KX_ASSERT_MAIN_THREAD();
	if (!session->canAddOutput(d_->output))
		KX_FATAL("FrameDataOutput(session:queue:)", "Init `FrameOutput` failed.");
	d_->output->setVideoSettings(PixelBuffer::bgraAttributes());
	d_->output->setSampleBufferDelegate(d_, std::move(queue));
	session->beginConfiguration();
	session->addOutput(d_->output);
	session->commitConfiguration();
}

FrameDataOutput::~FrameDataOutput() = default;

/// Any thread.
const std::shared_ptr<CaptureVideoDataOutput> &FrameDataOutput::output() const
{
	return d_->output;
}

/// Any thread.
void FrameDataOutput::setOutputHandler(OutputHandler handler)
{
	std::lock_guard lock(d_->mutex);
	d_->outputHandler = std::move(handler);
}

} // namespace KXCameraKit
