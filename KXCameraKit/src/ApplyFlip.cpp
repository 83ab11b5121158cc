#include <KXCameraKit/ApplyFlip.h>

namespace KXCameraKit {

/// Any thread.
void applyFlip(FlipOptions flipOptions, CaptureConnection &connection)
{
	if (!connection.isVideoMirroringSupported() || !connection.isVideoOrientationSupported())
		return;
	// Automatic mirroring would override the mirroring set below.
	if (connection.automaticallyAdjustsVideoMirroring())
		connection.setAutomaticallyAdjustsVideoMirroring(false);
	const FlipOptions::RawValue raw = flipOptions.rawValue();
	const FlipOptions halfTurn{ FlipOptions::mirrored, FlipOptions::upsideDown };
	if (raw == FlipOptions::upsideDown.rawValue() || raw == halfTurn.rawValue()) {
		// The half turn exchanges both sides; mirroring it again restores left and right.
		connection.setVideoMirrored(raw == FlipOptions::upsideDown.rawValue());
		connection.setVideoOrientation(VideoOrientation::portraitUpsideDown);
	} else {
		connection.setVideoMirrored(raw == FlipOptions::mirrored.rawValue());
		connection.setVideoOrientation(VideoOrientation::portrait);
	}
}

} // namespace KXCameraKit
