#pragma once

#include <KXCameraKit/Export.h>
#include <KXCameraKit/MediaType.h>

#include <memory>

namespace KXCameraKit {

/// How the picture of a connection is turned. portrait is the picture as the camera delivers it;
/// portraitUpsideDown is it turned by half a turn.
enum class VideoOrientation {
	portrait = 1,
	portraitUpsideDown = 2,
	/// Accepted and kept, but rendered as portrait: a quarter turn would change the frame size mid-stream.
	landscapeRight = 3,
	/// Accepted and kept, but rendered as portrait, like landscapeRight.
	landscapeLeft = 4,
};

/// The video link between a session's camera input and one output or preview layer. It exists
/// while the session has a video input (a new one for every input added) and carries the
/// branch's picture transform: mirroring (left and right exchanged) after the orientation.
/// Live branches (preview layers, video data, recordings) apply a change to the next frames;
/// still and photo captures read it when the capture is asked for. Every method may be called
/// from any thread.
class KXCAMERAKIT_EXPORT CaptureConnection
{
public:
	/// A connection attached to nothing: its settings are kept and act on nothing. For tools and
	/// tests of code that drives connections.
	static std::shared_ptr<CaptureConnection> makeDetached(MediaType mediaType, bool videoMirroringSupported,
							       bool videoOrientationSupported);
	~CaptureConnection();
	CaptureConnection(const CaptureConnection &) = delete;
	CaptureConnection &operator=(const CaptureConnection &) = delete;

	MediaType mediaType() const;
	/// Whether the connection still links a live input to its output.
	bool isActive() const;

	bool isVideoMirroringSupported() const;
	bool isVideoOrientationSupported() const;

	/// True at start. While true the layer decides the mirroring (never mirrored: these cameras
	/// do not face the user) and setVideoMirrored() is ignored.
	bool automaticallyAdjustsVideoMirroring() const;
	void setAutomaticallyAdjustsVideoMirroring(bool automatic);
	/// False at start.
	bool isVideoMirrored() const;
	/// Ignored while automaticallyAdjustsVideoMirroring() is true or mirroring is unsupported.
	void setVideoMirrored(bool mirrored);
	/// portrait at start.
	VideoOrientation videoOrientation() const;
	/// Ignored when orientation is unsupported.
	void setVideoOrientation(VideoOrientation orientation);

	class Private;
	/// The layer's internal state (opaque outside the library).
	Private &internals() const { return *d_; }
	explicit CaptureConnection(std::shared_ptr<Private> d);

private:
	std::shared_ptr<Private> d_;
};

using CaptureConnectionPtr = std::shared_ptr<CaptureConnection>;

} // namespace KXCameraKit
