#pragma once

#include <KXCameraKitGtk/CameraPaintable.h>
#include <KXCameraKitGtk/Export.h>

#include <memory>

// GTK's own type, declared as GTK declares it, so this header needs no GTK include path.
typedef struct _GtkWidget GtkWidget;

namespace KXCameraKitGtk {

/// Where a view draws its picture, in the widget's coordinates (logical pixels).
struct PictureBounds {
	int x = 0;
	int y = 0;
	int width = 0;
	int height = 0;
	bool operator==(const PictureBounds &) const = default;
};

/// A small GTK 4 widget showing a CameraPaintable: the picture keeps its shape, fitted into the
/// widget and centred on whole pixels. It hands its size in device pixels to the paintable, so the
/// pipeline scales the frames and GTK only copies them, and it makes the paintable inactive while
/// it is not mapped (hidden, or in a window not shown), so a hidden preview costs next to nothing.
/// It asks for no size of its own (minimum and natural size 0): give it a size request or let it
/// expand. Main thread only.
class KXCAMERAKITGTK_EXPORT CameraView
{
public:
	/// A view of the paintable, which it keeps for as long as the widget lives (null without a
	/// paintable). Main thread.
	static std::shared_ptr<CameraView> make(CameraPaintablePtr paintable);
	/// Releases this object's reference to the widget; a widget still in a window stays there,
	/// showing its last frame.
	~CameraView();
	CameraView(const CameraView &) = delete;
	CameraView &operator=(const CameraView &) = delete;

	/// The widget (a GtkWidget of the type KxCameraView), referenced by this object. Main thread.
	GtkWidget *widget() const;
	const CameraPaintablePtr &paintable() const;
	/// Where the current frame is drawn; empty before the first frame or the first allocation.
	/// Main thread.
	PictureBounds pictureBounds() const;

	class Private;

private:
	CameraView();
	std::shared_ptr<Private> d_;
};

using CameraViewPtr = std::shared_ptr<CameraView>;

} // namespace KXCameraKitGtk
