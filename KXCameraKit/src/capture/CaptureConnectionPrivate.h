#pragma once

#include <KXCameraKit/CaptureConnection.h>

#include <gst/gst.h>

#include <mutex>

namespace KXCameraKit {

namespace Capture {

/// What a connection does to a picture, as one operation: mirroring after the orientation.
enum class PictureTransform {
	identity,
	mirror,
	halfTurn,
	verticalFlip
};

/// The transform of a mirroring and an orientation (landscape orientations render as portrait).
PictureTransform pictureTransform(bool mirrored, VideoOrientation orientation);
/// videoflip's video-direction value for a transform.
int videoFlipDirection(PictureTransform transform);

} // namespace Capture

/// A connection's settings and, while a branch runs, the flip element that realises them.
/// Any thread; the element is touched only under the lock.
class CaptureConnection::Private
{
public:
	Private(MediaType mediaType, bool mirroringSupported, bool orientationSupported);
	~Private();

	/// The current transform. Any thread.
	Capture::PictureTransform transform() const;
	/// Makes the element follow the settings (a videoflip; a new reference is taken), or lets it
	/// go (nullptr). Any thread.
	void attachFlipElement(GstElement *flip);
	void setActive(bool active);

	const MediaType mediaType;
	const bool mirroringSupported;
	const bool orientationSupported;

	mutable std::mutex mutex;
	bool active = false;
	bool automaticMirroring = true;
	bool mirrored = false;
	VideoOrientation orientation = VideoOrientation::portrait;
	GstElement *flip = nullptr;

	/// Pushes the settings to the element. Caller holds the lock.
	void applyLocked();
	Capture::PictureTransform transformLocked() const;
};

} // namespace KXCameraKit
