#pragma once

#include <KXCameraKit/CaptureDeviceFormat.h>
#include <KXCameraKit/PixelBuffer.h>

#include <gtk/gtk.h>

namespace KXCameraKitGtk::Gtk {

/// A new KxCameraPaintable, a dynamic GdkPaintable that draws its current frame (nothing before
/// the first). The caller owns the reference. Main thread.
GdkPaintable *makePaintableObject();
/// Shows the frame from now on; source is the camera's frame size, the paintable's intrinsic
/// size. Invalidates the contents, and the size when it changed.
void setPaintableFrame(GdkPaintable *paintable, const KXCameraKit::PixelBufferPtr &frame,
		       KXCameraKit::VideoDimensions source);
/// Draws the current frame into the box. For a cairo renderer as a cairo image over the frame's
/// bytes, which it paints as they are; GTK 4.8 would convert a texture's every pixel through
/// floating point on its way to cairo. As a texture otherwise, which GL uploads as it is.
void snapshotFrame(GdkPaintable *paintable, GdkSnapshot *snapshot, double width, double height,
		   bool cairoRenderer);
/// The current frame's size in pixels, 0 × 0 before the first.
KXCameraKit::VideoDimensions paintableFrameSize(GdkPaintable *paintable);
KXCameraKit::VideoDimensions paintableSourceDimensions(GdkPaintable *paintable);

} // namespace KXCameraKitGtk::Gtk
