#pragma once

#include <KXCameraKit/CaptureDeviceFormat.h>

#include <gtk/gtk.h>

namespace KXCameraKitGtk::Gtk {

/// A new KxCameraPaintable, a dynamic GdkPaintable that draws its current frame (nothing before
/// the first). The caller owns the reference. Main thread.
GdkPaintable *makePaintableObject();
/// Shows the texture (referenced) from now on; source is the camera's frame size, the
/// paintable's intrinsic size. Invalidates the contents, and the size when it changed.
void setPaintableFrame(GdkPaintable *paintable, GdkTexture *texture, KXCameraKit::VideoDimensions source);
/// The current frame's size in pixels, 0 × 0 before the first.
KXCameraKit::VideoDimensions paintableFrameSize(GdkPaintable *paintable);
KXCameraKit::VideoDimensions paintableSourceDimensions(GdkPaintable *paintable);

} // namespace KXCameraKitGtk::Gtk
