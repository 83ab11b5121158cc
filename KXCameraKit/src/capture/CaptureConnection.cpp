/*
 * Keeps a connection's mirroring and orientation and turns them into one picture transform. The
 * public setters change the stored settings under the mutex and push the result to the attached
 * flip element, if there is one; transform() gives the same result to code that turns pictures
 * itself. Settings made while no element is attached are kept and applied when one arrives.
 * Methods ending in Locked expect the caller to hold the mutex, which is not recursive.
 */
#include "CaptureConnectionPrivate.h"

namespace KXCameraKit {

Capture::PictureTransform Capture::pictureTransform(bool mirrored, VideoOrientation orientation)
{
	const bool halfTurn = orientation == VideoOrientation::portraitUpsideDown;
	// A half turn followed by mirroring equals a vertical flip: the top left pixel goes to the
	// bottom right, then mirroring brings it to the bottom left.
	if (halfTurn)
		return mirrored ? PictureTransform::verticalFlip : PictureTransform::halfTurn;
	return mirrored ? PictureTransform::mirror : PictureTransform::identity;
}

int Capture::videoFlipDirection(PictureTransform transform)
{
	// GstVideoOrientationMethod: identity 0, 180 2, horizontal 4, vertical 5.
	switch (transform) {
	case PictureTransform::identity: return 0;
	case PictureTransform::halfTurn: return 2;
	case PictureTransform::mirror: return 4;
	case PictureTransform::verticalFlip: return 5;
	}
	return 0;
}

CaptureConnection::Private::Private(MediaType mediaType, bool mirroringSupported, bool orientationSupported)
	: mediaType(mediaType), mirroringSupported(mirroringSupported), orientationSupported(orientationSupported)
{
}

CaptureConnection::Private::~Private()
{
	if (flip)
		gst_object_unref(flip);
}

Capture::PictureTransform CaptureConnection::Private::transformLocked() const
{
	// Automatic mirroring never mirrors: these cameras do not face the user.
	const bool mirror = mirroringSupported && !automaticMirroring && mirrored;
	// An unsupported orientation counts as portrait, that is, as no turn.
	return Capture::pictureTransform(mirror, orientationSupported ? orientation : VideoOrientation::portrait);
}

Capture::PictureTransform CaptureConnection::Private::transform() const
{
	std::lock_guard lock(mutex);
	return transformLocked();
}

void CaptureConnection::Private::applyLocked()
{
	if (flip)
		g_object_set(flip, "video-direction", Capture::videoFlipDirection(transformLocked()), nullptr);
}

void CaptureConnection::Private::attachFlipElement(GstElement *element)
{
	std::lock_guard lock(mutex);
	if (flip)
		gst_object_unref(flip);
	// The connection holds its own reference, released when another element or nullptr is
	// attached, or in the destructor.
	flip = element ? GST_ELEMENT(gst_object_ref(element)) : nullptr;
	// Brings a new element up to date at once; otherwise it would run with its own default until
	// the next setter call.
	applyLocked();
}

void CaptureConnection::Private::setActive(bool value)
{
	std::lock_guard lock(mutex);
	active = value;
}

std::shared_ptr<CaptureConnection> CaptureConnection::makeDetached(MediaType mediaType, bool videoMirroringSupported,
								   bool videoOrientationSupported)
{
	return std::make_shared<CaptureConnection>(
		std::make_shared<Private>(mediaType, videoMirroringSupported, videoOrientationSupported));
}

CaptureConnection::CaptureConnection(std::shared_ptr<Private> d) : d_(std::move(d)) {}
CaptureConnection::~CaptureConnection() = default;

MediaType CaptureConnection::mediaType() const { return d_->mediaType; }

bool CaptureConnection::isActive() const
{
	std::lock_guard lock(d_->mutex);
	return d_->active;
}

bool CaptureConnection::isVideoMirroringSupported() const { return d_->mirroringSupported; }
bool CaptureConnection::isVideoOrientationSupported() const { return d_->orientationSupported; }

bool CaptureConnection::automaticallyAdjustsVideoMirroring() const
{
	std::lock_guard lock(d_->mutex);
	return d_->automaticMirroring;
}

void CaptureConnection::setAutomaticallyAdjustsVideoMirroring(bool automatic)
{
	std::lock_guard lock(d_->mutex);
	d_->automaticMirroring = automatic;
	// Clears the manual choice, so switching automatic mirroring off later starts unmirrored.
	if (automatic)
		d_->mirrored = false;
	d_->applyLocked();
}

bool CaptureConnection::isVideoMirrored() const
{
	std::lock_guard lock(d_->mutex);
	return d_->mirrored;
}

void CaptureConnection::setVideoMirrored(bool mirrored)
{
	std::lock_guard lock(d_->mutex);
	// Silently ignored while mirroring is automatic, which is the initial state: callers must
	// switch that off first, then set the mirroring.
	if (!d_->mirroringSupported || d_->automaticMirroring)
		return;
	d_->mirrored = mirrored;
	d_->applyLocked();
}

VideoOrientation CaptureConnection::videoOrientation() const
{
	std::lock_guard lock(d_->mutex);
	return d_->orientation;
}

void CaptureConnection::setVideoOrientation(VideoOrientation orientation)
{
	std::lock_guard lock(d_->mutex);
	// Without support the stored orientation stays as it was, so the getter does not report a
	// value that has no effect.
	if (!d_->orientationSupported)
		return;
	d_->orientation = orientation;
	d_->applyLocked();
}

} // namespace KXCameraKit
