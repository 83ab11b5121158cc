#include "PaintableObject.h"

namespace {

struct KxCameraPaintable {
	GObject parent;
	GdkTexture *texture;
	int sourceWidth;
	int sourceHeight;
};

struct KxCameraPaintableClass {
	GObjectClass parent;
};

void kx_camera_paintable_snapshot(GdkPaintable *paintable, GdkSnapshot *snapshot, double width, double height);
GdkPaintable *kx_camera_paintable_get_current_image(GdkPaintable *paintable);
int kx_camera_paintable_get_intrinsic_width(GdkPaintable *paintable);
int kx_camera_paintable_get_intrinsic_height(GdkPaintable *paintable);
double kx_camera_paintable_get_intrinsic_aspect_ratio(GdkPaintable *paintable);

void kx_camera_paintable_init_interface(GdkPaintableInterface *iface)
{
	iface->snapshot = kx_camera_paintable_snapshot;
	iface->get_current_image = kx_camera_paintable_get_current_image;
	iface->get_intrinsic_width = kx_camera_paintable_get_intrinsic_width;
	iface->get_intrinsic_height = kx_camera_paintable_get_intrinsic_height;
	iface->get_intrinsic_aspect_ratio = kx_camera_paintable_get_intrinsic_aspect_ratio;
}

G_DEFINE_TYPE_WITH_CODE(KxCameraPaintable, kx_camera_paintable, G_TYPE_OBJECT,
			G_IMPLEMENT_INTERFACE(GDK_TYPE_PAINTABLE, kx_camera_paintable_init_interface))

KxCameraPaintable *self(GdkPaintable *paintable)
{
	return G_TYPE_CHECK_INSTANCE_CAST(paintable, kx_camera_paintable_get_type(), KxCameraPaintable);
}

void kx_camera_paintable_init(KxCameraPaintable *) {}

void kx_camera_paintable_finalize(GObject *object)
{
	auto *paintable = G_TYPE_CHECK_INSTANCE_CAST(object, kx_camera_paintable_get_type(), KxCameraPaintable);
	g_clear_object(&paintable->texture);
	G_OBJECT_CLASS(kx_camera_paintable_parent_class)->finalize(object);
}

void kx_camera_paintable_class_init(KxCameraPaintableClass *klass)
{
	G_OBJECT_CLASS(klass)->finalize = kx_camera_paintable_finalize;
}

void kx_camera_paintable_snapshot(GdkPaintable *paintable, GdkSnapshot *snapshot, double width, double height)
{
	// The texture's own node: drawn 1:1 where the size matches it, which is what the view asks.
	if (auto *texture = self(paintable)->texture)
		gdk_paintable_snapshot(GDK_PAINTABLE(texture), snapshot, width, height);
}

GdkPaintable *kx_camera_paintable_get_current_image(GdkPaintable *paintable)
{
	if (auto *texture = self(paintable)->texture)
		return GDK_PAINTABLE(g_object_ref(texture));
	return gdk_paintable_new_empty(self(paintable)->sourceWidth, self(paintable)->sourceHeight);
}

int kx_camera_paintable_get_intrinsic_width(GdkPaintable *paintable) { return self(paintable)->sourceWidth; }
int kx_camera_paintable_get_intrinsic_height(GdkPaintable *paintable) { return self(paintable)->sourceHeight; }

double kx_camera_paintable_get_intrinsic_aspect_ratio(GdkPaintable *paintable)
{
	const auto *p = self(paintable);
	return p->sourceHeight > 0 ? double(p->sourceWidth) / p->sourceHeight : 0;
}

} // namespace

namespace KXCameraKitGtk::Gtk {

GdkPaintable *makePaintableObject()
{
	return GDK_PAINTABLE(g_object_new(kx_camera_paintable_get_type(), nullptr));
}

void setPaintableFrame(GdkPaintable *paintable, GdkTexture *texture, KXCameraKit::VideoDimensions source)
{
	auto *p = self(paintable);
	// The intrinsic size is the camera's: a frame fitted to another size leaves it.
	const bool resized = source.width != p->sourceWidth || source.height != p->sourceHeight;
	g_set_object(&p->texture, texture);
	p->sourceWidth = source.width;
	p->sourceHeight = source.height;
	if (resized)
		gdk_paintable_invalidate_size(paintable);
	gdk_paintable_invalidate_contents(paintable);
}

KXCameraKit::VideoDimensions paintableFrameSize(GdkPaintable *paintable)
{
	auto *texture = self(paintable)->texture;
	if (!texture)
		return {};
	return {gdk_texture_get_width(texture), gdk_texture_get_height(texture)};
}

KXCameraKit::VideoDimensions paintableSourceDimensions(GdkPaintable *paintable)
{
	return {self(paintable)->sourceWidth, self(paintable)->sourceHeight};
}

} // namespace KXCameraKitGtk::Gtk
