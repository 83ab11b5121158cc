#pragma once

#include <KXCameraKit/CaptureConnection.h>
#include <KXCameraKit/CaptureDeviceFormat.h>
#include <KXCameraKit/CaptureSession.h>
#include <KXCameraKit/Export.h>
#include <KXCameraKit/PixelBuffer.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace KXCameraKit {

/// Shows a session's video. With a native X11 window it renders into that window; without one
/// it hands each rendered frame (BGRA, with its connection's mirroring and orientation) to a
/// frame handler and keeps the last one. It has a branch of its own in the session while it
/// exists; destroying it removes the branch. Every method may be called from any thread.
class KXCAMERAKIT_EXPORT CapturePreviewLayer
{
public:
	/// Gets a rendered frame.
	using FrameHandler = std::function<void(const PixelBufferPtr &)>;

	/// A layer showing the session (held weakly). Any thread.
	static std::shared_ptr<CapturePreviewLayer> make(const CaptureSessionPtr &session);
	/// Removes the layer's branch from its session.
	~CapturePreviewLayer();
	CapturePreviewLayer(const CapturePreviewLayer &) = delete;
	CapturePreviewLayer &operator=(const CapturePreviewLayer &) = delete;

	/// The session, if it still exists.
	CaptureSessionPtr session() const;
	/// The layer's video connection: present while the session has a video input.
	CaptureConnectionPtr connection() const;

	/// The X11 window to render into (an XID), or 0 (the default) for frame handler mode.
	void setWindowHandle(std::uint64_t window);
	std::uint64_t windowHandle() const;

	/// Runs on the main thread for rendered frames; when the main thread falls behind only the
	/// newest frame waits, older ones are skipped. Empty by default.
	void setFrameHandler(FrameHandler handler);
	/// Frames rendered in frame handler mode fit within width × height pixels, keeping their
	/// shape, scaled up or down in the pipeline (the frame handler gets them at that size, and
	/// a toolkit draws them as they are). Each fitted side keeps the parity of the box's side,
	/// so a frame centred in the box starts on a whole pixel. 0 × 0, the default, or any side
	/// not positive, leaves frames at the camera's size. Frames already on their way keep their
	/// size; a new format is fitted at once. Any thread.
	void setFittingSize(int width, int height);
	/// The camera's frame size before fitting, 0 × 0 before the session builds the layer's
	/// branch. Any thread.
	VideoDimensions sourceDimensions() const;
	/// The size a frame of the given size gets within the box (see setFittingSize). Any thread.
	static VideoDimensions fittedDimensions(VideoDimensions frame, VideoDimensions box);

	/// While paused the layer's branch drops every frame at its head, before the flip and the
	/// scaling: nothing is rendered and the last frame stays. For a preview nobody sees. Not
	/// paused at start. Any thread.
	void setPaused(bool paused);
	bool isPaused() const;

	/// The newest frame rendered in frame handler mode, or null before the first one.
	PixelBufferPtr lastRenderedFrame() const;
	/// Frames rendered so far (in either mode).
	std::uint64_t renderedFrameCount() const;

	class Private;
	/// The layer's internal state (opaque outside the library).
	Private &internals() const { return *d_; }

private:
	CapturePreviewLayer();
	std::shared_ptr<Private> d_;
};

using CapturePreviewLayerPtr = std::shared_ptr<CapturePreviewLayer>;

} // namespace KXCameraKit
