#include <KXCameraKit/PhotoOutput.h>

#include "Log.h"

#include <KXBase/Fatal.h>
#include <KXBase/MainQueue.h>
#include <KXCameraKit/ApplyFlip.h>

#include <map>

namespace KXCameraKit {

namespace {
constexpr std::string_view logCategory = "PhotoOutput";
}

/// The photo delegate of the layer's output. The layer reports on its callback thread; every
/// report moves to the main queue before it touches the queued handlers, which therefore live
/// on the main thread alone.
class PhotoOutput::Private : public CapturePhotoCaptureDelegate, public std::enable_shared_from_this<Private>
{
public:
	void photoOutputDidFinishProcessingPhoto(CapturePhotoOutput &, const CapturePhoto &photo,
						 const std::optional<CaptureServiceError> &error) override
	{
		// Held strongly: a capture cut short by the session's end still completes.
		KXBase::MainQueue::async([self = shared_from_this(), photo, error] { self->finish(photo, error); });
	}

	void finish(const CapturePhoto &photo, const std::optional<CaptureServiceError> &error)
	{
		auto entry = queuedHandlers.find(photo.resolvedSettings().uniqueID);
		if (entry == queuedHandlers.end())
			return;
		Completion completion = std::move(entry->second);
		queuedHandlers.erase(entry);
		if (photo.pixelBuffer())
			completion(photo.pixelBuffer());
		else if (error) {
			Log::warning(logCategory, "拍照失敗 => ", error->description());
			completion(KXBase::Failure(CaptureError::sysErr(*error)));
		} else
			completion(KXBase::Failure(CaptureError::unknown()));
	}

	std::map<std::int64_t, Completion> queuedHandlers;
	std::shared_ptr<CapturePhotoOutput> output = CapturePhotoOutput::make();
};

/// Main thread.
PhotoOutput::PhotoOutput(const CaptureSessionPtr &session) : d_(std::make_shared<Private>())
{
	KX_ASSERT_MAIN_THREAD();
	if (!session->canAddOutput(d_->output))
		KX_FATAL("PhotoOutput(session:)", "Init `PhotoOutput` failed.");
	session->beginConfiguration();
	session->addOutput(d_->output);
	session->commitConfiguration();
}

PhotoOutput::~PhotoOutput() = default;

/// Any thread.
const std::shared_ptr<CapturePhotoOutput> &PhotoOutput::output() const
{
	return d_->output;
}

/// Main thread.
void PhotoOutput::capture(FlipOptions flipOptions, Completion completion)
{
	KX_ASSERT_MAIN_THREAD();
	auto connection = d_->output->connection(MediaType::video);
	if (!connection) {
		KXBase::MainQueue::async([completion = std::move(completion)] {
			completion(KXBase::Failure(CaptureError::noVideoConnection()));
		});
		return;
	}
	CapturePhotoSettings settings(PixelBuffer::bgraAttributes());
	d_->queuedHandlers.emplace(settings.uniqueID(), std::move(completion));
	// The layer reads the connection's flips at the call, so each capture keeps its own.
	applyFlip(flipOptions, *connection);
	d_->output->capturePhoto(settings, d_);
}

/// Main thread.
std::size_t PhotoOutput::queuedHandlerCount() const
{
	KX_ASSERT_MAIN_THREAD();
	return d_->queuedHandlers.size();
}

} // namespace KXCameraKit
