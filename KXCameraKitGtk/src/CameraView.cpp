#include <KXCameraKitGtk/CameraView.h>

#include "PaintableObject.h"

#include <KXBase/MainQueue.h>

#include <gtk/gtk.h>

#include <cmath>

namespace KXCameraKitGtk {

namespace {

struct KxCameraView {
	GtkWidget parent;
	/// The view's paintable, kept as long as the widget; null once disposed.
	CameraPaintablePtr *paintable;
};

struct KxCameraViewClass {
	GtkWidgetClass parent;
};

G_DEFINE_TYPE(KxCameraView, kx_camera_view, GTK_TYPE_WIDGET)

KxCameraView *self(GtkWidget *widget)
{
	return G_TYPE_CHECK_INSTANCE_CAST(widget, kx_camera_view_get_type(), KxCameraView);
}

CameraPaintable *paintableOf(GtkWidget *widget)
{
	auto *view = self(widget);
	return view->paintable ? view->paintable->get() : nullptr;
}

void kx_camera_view_init(KxCameraView *) {}

void kx_camera_view_dispose(GObject *object)
{
	auto *view = G_TYPE_CHECK_INSTANCE_CAST(object, kx_camera_view_get_type(), KxCameraView);
	if (view->paintable) {
		auto *paintable = (*view->paintable)->paintable();
		g_signal_handlers_disconnect_by_data(paintable, view);
		(*view->paintable)->setActive(false);
		delete view->paintable;
		view->paintable = nullptr;
	}
	G_OBJECT_CLASS(kx_camera_view_parent_class)->dispose(object);
}

/// The picture's bounds in the widget, in logical pixels: the frame's shape fitted into the
/// widget's device pixels as the pipeline fits it, so a frame of that size is drawn 1:1.
PictureBounds bounds(GtkWidget *widget)
{
	auto *paintable = paintableOf(widget);
	if (!paintable)
		return {};
	const auto frame = paintable->frameSize();
	const int width = gtk_widget_get_width(widget), height = gtk_widget_get_height(widget);
	if (frame.width <= 0 || frame.height <= 0 || width <= 0 || height <= 0)
		return {};
	const int scale = gtk_widget_get_scale_factor(widget);
	const auto fitted = KXCameraKit::CapturePreviewLayer::fittedDimensions(frame, { width * scale, height * scale });
	const int shownWidth = fitted.width / scale, shownHeight = fitted.height / scale;
	return { (width - shownWidth) / 2, (height - shownHeight) / 2, shownWidth, shownHeight };
}

void kx_camera_view_snapshot(GtkWidget *widget, GtkSnapshot *snapshot)
{
	const auto picture = bounds(widget);
	if (picture.width <= 0 || picture.height <= 0)
		return;
	gtk_snapshot_save(snapshot);
	const graphene_point_t offset = GRAPHENE_POINT_INIT(float(picture.x), float(picture.y));
	gtk_snapshot_translate(snapshot, &offset);
	GskRenderer *renderer = gtk_native_get_renderer(gtk_widget_get_native(widget));
	Gtk::snapshotFrame(paintableOf(widget)->paintable(), snapshot, picture.width, picture.height,
			   renderer && GSK_IS_CAIRO_RENDERER(renderer));
	gtk_snapshot_restore(snapshot);
}

void kx_camera_view_measure(GtkWidget *, GtkOrientation, int, int *minimum, int *natural, int *, int *)
{
	// No size of its own: the layout gives it one (a size request, or room to expand) and the
	// pipeline fits the frames to that. The camera's size would make a 4K camera's window huge.
	*minimum = 0;
	*natural = 0;
}

void kx_camera_view_size_allocate(GtkWidget *widget, int width, int height, int)
{
	if (auto *paintable = paintableOf(widget)) {
		const int scale = gtk_widget_get_scale_factor(widget);
		paintable->setFittingSize(width * scale, height * scale);
	}
}

void kx_camera_view_map(GtkWidget *widget)
{
	GTK_WIDGET_CLASS(kx_camera_view_parent_class)->map(widget);
	if (auto *paintable = paintableOf(widget))
		paintable->setActive(true);
}

void kx_camera_view_unmap(GtkWidget *widget)
{
	if (auto *paintable = paintableOf(widget))
		paintable->setActive(false);
	GTK_WIDGET_CLASS(kx_camera_view_parent_class)->unmap(widget);
}

void kx_camera_view_class_init(KxCameraViewClass *klass)
{
	G_OBJECT_CLASS(klass)->dispose = kx_camera_view_dispose;
	auto *widgetClass = GTK_WIDGET_CLASS(klass);
	widgetClass->snapshot = kx_camera_view_snapshot;
	widgetClass->measure = kx_camera_view_measure;
	widgetClass->size_allocate = kx_camera_view_size_allocate;
	widgetClass->map = kx_camera_view_map;
	widgetClass->unmap = kx_camera_view_unmap;
	gtk_widget_class_set_css_name(widgetClass, "kxcameraview");
}

} // namespace

class CameraView::Private
{
public:
	~Private() { g_object_unref(widget); }

	GtkWidget *widget = nullptr;
	CameraPaintablePtr paintable;
};

std::shared_ptr<CameraView> CameraView::make(CameraPaintablePtr paintable)
{
	KX_ASSERT_MAIN_THREAD();
	if (!paintable)
		return nullptr;
	std::shared_ptr<CameraView> view(new CameraView);
	view->d_->paintable = paintable;
	auto *widget = GTK_WIDGET(g_object_ref_sink(g_object_new(kx_camera_view_get_type(), nullptr)));
	view->d_->widget = widget;
	self(widget)->paintable = new CameraPaintablePtr(paintable);
	// Not mapped yet: nothing is fed until the widget shows.
	paintable->setActive(false);
	g_signal_connect_swapped(paintable->paintable(), "invalidate-contents", G_CALLBACK(gtk_widget_queue_draw), widget);
	g_signal_connect_swapped(paintable->paintable(), "invalidate-size", G_CALLBACK(gtk_widget_queue_resize), widget);
	// A new scale factor asks the pipeline for frames of the new device size.
	g_signal_connect(widget, "notify::scale-factor",
			 G_CALLBACK(+[](GtkWidget *w, GParamSpec *, gpointer) { gtk_widget_queue_allocate(w); }), nullptr);
	return view;
}

CameraView::CameraView() : d_(std::make_unique<Private>()) {}

CameraView::~CameraView() { KX_ASSERT_MAIN_THREAD(); }

GtkWidget *CameraView::widget() const { return d_->widget; }

const CameraPaintablePtr &CameraView::paintable() const { return d_->paintable; }

PictureBounds CameraView::pictureBounds() const
{
	KX_ASSERT_MAIN_THREAD();
	return bounds(d_->widget);
}

} // namespace KXCameraKitGtk
