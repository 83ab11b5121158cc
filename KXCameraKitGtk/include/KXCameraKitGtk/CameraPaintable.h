#pragma once

#include <KXCameraKitGtk/Export.h>

#include <KXCameraKit/CaptureDeviceFormat.h>
#include <KXCameraKit/CapturePreviewLayer.h>

#include <cstdint>
#include <memory>

// GTK's own type, declared as GTK declares it, so this header needs no GTK include path.
typedef struct _GdkPaintable GdkPaintable;

namespace KXCameraKitGtk {

/// A GdkPaintable showing a preview layer's frames, for any GTK 4 widget that draws paintables.
/// Each frame becomes a texture over the frame's own bytes (no copy); the layer's flips and
/// format changes come with the frames. The layer fits its frames to the size given here in
/// its pipeline, so GTK draws them unscaled: CameraView sets that size to its own. The paintable
/// is dynamic (its contents change), and its intrinsic size is the camera's frame size.
/// Main thread only.
class KXCAMERAKITGTK_EXPORT CameraPaintable
{
public:
	/// A paintable fed by the layer, whose frame handler it takes over (null without a layer).
	/// Main thread.
	static std::shared_ptr<CameraPaintable> make(KXCameraKit::CapturePreviewLayerPtr layer);
	/// Stops the feed and gives the layer back unpaused, without a frame handler; the
	/// GdkPaintable, where GTK still holds it, keeps its last frame.
	~CameraPaintable();
	CameraPaintable(const CameraPaintable &) = delete;
	CameraPaintable &operator=(const CameraPaintable &) = delete;

	/// The GdkPaintable, owned by this object (take a reference to keep it longer). Main thread.
	GdkPaintable *paintable() const;
	/// The layer that feeds it.
	const KXCameraKit::CapturePreviewLayerPtr &layer() const;

	/// Frames are fitted within width × height device pixels in the pipeline (see
	/// CapturePreviewLayer::setFittingSize); 0 × 0 shows them at the camera's size. Main thread.
	void setFittingSize(int width, int height);
	/// While inactive no frame reaches the main thread and the layer's branch lets frames pass
	/// unscaled and unread; the last frame stays. Active at start. Main thread.
	void setActive(bool active);
	bool isActive() const;

	/// The size in pixels of the frame shown now, 0 × 0 before the first. Main thread.
	KXCameraKit::VideoDimensions frameSize() const;
	/// The camera's frame size before fitting, 0 × 0 before the first frame. Main thread.
	KXCameraKit::VideoDimensions sourceDimensions() const;
	/// Frames shown so far. Main thread.
	std::uint64_t shownFrameCount() const;

	class Private;

private:
	CameraPaintable();
	std::shared_ptr<Private> d_;
};

using CameraPaintablePtr = std::shared_ptr<CameraPaintable>;

} // namespace KXCameraKitGtk
