/*
 * Takes still pictures out of the running stream. capturePhoto queues a request, the next frame to
 * reach handleSample serves everything queued, and report passes the results to the delegates on
 * the callback queue. A request that cannot be served, or is interrupted, goes the same way with
 * an error and no picture.
 */
#include "CallbackQueue.h"
#include "CaptureOutputPrivate.h"

#include <KXCameraKit/CapturePhotoOutput.h>

#include <atomic>
#include <map>

namespace KXCameraKit {

namespace {

// IDs start at 1 and are unique within the process; the atomic counter lets settings be made on
// any thread.
std::int64_t nextPhotoID()
{
	static std::atomic<std::int64_t> next{ 1 };
	return next++;
}

struct PendingPhoto {
	std::int64_t uniqueID;
	// Read from the connection when the photo is requested, so requests waiting for the same frame
	// can differ in it.
	Capture::PictureTransform transform;
	std::weak_ptr<CapturePhotoCaptureDelegate> delegate;
};

} // namespace

CapturePhotoSettings::CapturePhotoSettings(PixelBufferAttributes format)
	: uniqueID_(nextPhotoID()), format_(std::move(format))
{
}

class CapturePhotoOutput::Private : public CaptureOutput::Private
{
public:
	Private() : CaptureOutput::Private(Kind::photo) {}

	void handleSample(GstSample *sample) override;
	void interrupt(const CaptureServiceError &error) override;
	void report(std::vector<PendingPhoto> photos, PixelBufferPtr picture, std::chrono::nanoseconds timestamp,
		    std::optional<CaptureServiceError> error);

	std::vector<PendingPhoto> pending;
};

// Delegates and the output are held weakly: a photo whose delegate is gone is skipped, and nothing
// is reported once the output is gone.
void CapturePhotoOutput::Private::report(std::vector<PendingPhoto> photos, PixelBufferPtr picture,
					 std::chrono::nanoseconds timestamp, std::optional<CaptureServiceError> error)
{
	if (photos.empty())
		return;
	Capture::callbackQueue().async([output = self, photos = std::move(photos), picture, timestamp, error] {
		auto strong = std::static_pointer_cast<CapturePhotoOutput>(output.lock());
		if (!strong)
			return;
		for (const auto &photo : photos) {
			auto delegate = photo.delegate.lock();
			if (!delegate)
				continue;
			VideoDimensions size = picture ? VideoDimensions{ picture->width(), picture->height() } : VideoDimensions{};
			delegate->photoOutputDidFinishProcessingPhoto(*strong, CapturePhoto({ photo.uniqueID, size }, picture, timestamp),
								      error);
		}
	});
}

void CapturePhotoOutput::Private::handleSample(GstSample *sample)
{
	std::vector<PendingPhoto> photos;
	{
		std::lock_guard lock(mutex);
		if (pending.empty())
			return;
		// Taking the whole list under the mutex means a request is served by one frame or failed
		// by interrupt, not both.
		photos.swap(pending);
	}
	// One copy per distinct transform: the copy is also where the picture is turned.
	std::map<Capture::PictureTransform, std::vector<PendingPhoto>> byTransform;
	// Requests for transforms X, Y, X give two groups and two copies. Order is kept within a
	// group, not between groups.
	for (auto &photo : photos)
		byTransform[photo.transform].push_back(std::move(photo));
	for (auto &[transform, group] : byTransform) {
		// A failed copy is still reported, with an error in place of the picture, so the request
		// does not go unanswered.
		auto picture = Capture::copyPicture(sample, transform);
		report(std::move(group), picture, Capture::presentationTime(sample),
		       picture ? std::nullopt
			       : std::optional(CaptureServiceError(CaptureServiceError::Code::streamFailed,
								   "the frame could not be read")));
	}
}

// The session clears the running flag before it calls this. As capturePhoto checks that flag and
// queues under the same mutex, a request is either in the list taken here or refused.
void CapturePhotoOutput::Private::interrupt(const CaptureServiceError &error)
{
	std::vector<PendingPhoto> photos;
	{
		std::lock_guard lock(mutex);
		photos.swap(pending);
	}
	report(std::move(photos), nullptr, {}, error);
}

std::shared_ptr<CapturePhotoOutput> CapturePhotoOutput::make()
{
	auto d = std::make_shared<Private>();
	std::shared_ptr<CapturePhotoOutput> output(new CapturePhotoOutput(d));
	d->self = output;
	return output;
}

CapturePhotoOutput::CapturePhotoOutput(std::shared_ptr<CaptureOutput::Private> d) : CaptureOutput(std::move(d)) {}
CapturePhotoOutput::~CapturePhotoOutput() = default;

void CapturePhotoOutput::capturePhoto(const CapturePhotoSettings &settings,
				      std::weak_ptr<CapturePhotoCaptureDelegate> delegate)
{
	auto *d = static_cast<Private *>(d_.get());
	PendingPhoto photo{ settings.uniqueID(), Capture::PictureTransform::identity, std::move(delegate) };
	std::optional<CaptureServiceError> error;
	{
		std::lock_guard lock(d->mutex);
		if (!d->connection)
			error = CaptureServiceError(CaptureServiceError::Code::noVideoConnection,
						    "the photo output has no video connection");
		else if (!d->running)
			error = CaptureServiceError(CaptureServiceError::Code::sessionNotRunning, "the session is not running");
		else {
			photo.transform = d->connection->internals().transform();
			d->pending.push_back(std::move(photo));
			// Only this path has moved the photo away; the refusals fall through and report it
			// below, after unlocking.
			return;
		}
	}
	d->report({ std::move(photo) }, nullptr, {}, error);
}

// Requests already taken by a frame no longer count, even if their delegates have not been called
// yet.
std::size_t CapturePhotoOutput::pendingCaptureCount() const
{
	std::lock_guard lock(d_->mutex);
	return static_cast<const Private *>(d_.get())->pending.size();
}

} // namespace KXCameraKit
