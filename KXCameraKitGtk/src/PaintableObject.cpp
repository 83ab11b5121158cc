#include "PaintableObject.h"

namespace {

using KXCameraKit::PixelBufferPtr;

struct KxCameraPaintable {
	GObject parent;
	/// The frame (held through a heap pointer: GObject's instance memory runs no constructors)
	/// and the texture over its bytes, made when first drawn.
	PixelBufferPtr *frame;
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
	delete paintable->frame;
	G_OBJECT_CLASS(kx_camera_paintable_parent_class)->finalize(object);
}

void kx_camera_paintable_class_init(KxCameraPaintableClass *klass)
{
	G_OBJECT_CLASS(klass)->finalize = kx_camera_paintable_finalize;
}

/// A value the frame's bytes belong to, released with whatever GTK or cairo made over them.
PixelBufferPtr *keepFrame(const PixelBufferPtr &frame) { return new PixelBufferPtr(frame); }
void releaseFrame(void *kept) { delete static_cast<PixelBufferPtr *>(kept); }

GdkTexture *currentTexture(KxCameraPaintable *p)
{
	if (!p->texture && p->frame) {
		const auto &frame = *p->frame;
		GBytes *bytes = g_bytes_new_with_free_func(frame->bytes().data(), frame->bytes().size(), releaseFrame,
							   keepFrame(frame));
		// Camera frames are opaque, so their bytes read the same premultiplied, which GL uploads
		// as they are.
		p->texture = gdk_memory_texture_new(frame->width(), frame->height(), GDK_MEMORY_B8G8R8A8_PREMULTIPLIED, bytes,
						    frame->bytesPerRow());
		g_bytes_unref(bytes);
	}
	return p->texture;
}

/// A cairo image over the frame's bytes. RGB24 is BGRA in memory with the alpha byte ignored:
/// opaque, so cairo copies it without blending.
cairo_surface_t *frameImage(const PixelBufferPtr &frame)
{
	cairo_surface_t *image = cairo_image_surface_create_for_data(const_cast<unsigned char *>(frame->bytes().data()),
								     CAIRO_FORMAT_RGB24, frame->width(), frame->height(),
								     int(frame->bytesPerRow()));
	static cairo_user_data_key_t frameKey;
	cairo_surface_set_user_data(image, &frameKey, keepFrame(frame), releaseFrame);
	return image;
}

void kx_camera_paintable_snapshot(GdkPaintable *paintable, GdkSnapshot *snapshot, double width, double height)
{
	// The texture's own node: drawn 1:1 where the size matches it, which is what the view asks.
	if (auto *texture = currentTexture(self(paintable)))
		gdk_paintable_snapshot(GDK_PAINTABLE(texture), snapshot, width, height);
}

GdkPaintable *kx_camera_paintable_get_current_image(GdkPaintable *paintable)
{
	if (auto *texture = currentTexture(self(paintable)))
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

void setPaintableFrame(GdkPaintable *paintable, const PixelBufferPtr &frame, KXCameraKit::VideoDimensions source)
{
	auto *p = self(paintable);
	g_clear_object(&p->texture);
	delete p->frame;
	p->frame = new PixelBufferPtr(frame);
	// The intrinsic size is the camera's: a frame fitted to another size leaves it.
	const bool resized = source.width != p->sourceWidth || source.height != p->sourceHeight;
	p->sourceWidth = source.width;
	p->sourceHeight = source.height;
	if (resized)
		gdk_paintable_invalidate_size(paintable);
	gdk_paintable_invalidate_contents(paintable);
}

void snapshotFrame(GdkPaintable *paintable, GdkSnapshot *snapshot, double width, double height, bool cairoRenderer)
{
	auto *p = self(paintable);
	if (!p->frame)
		return;
	if (!cairoRenderer) {
		kx_camera_paintable_snapshot(paintable, snapshot, width, height);
		return;
	}
	const graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
	cairo_t *cairo = gtk_snapshot_append_cairo(GTK_SNAPSHOT(snapshot), &bounds);
	const auto &frame = *p->frame;
	if (frame->width() != int(width) || frame->height() != int(height))
		cairo_scale(cairo, width / frame->width(), height / frame->height());
	cairo_surface_t *image = frameImage(frame);
	cairo_set_source_surface(cairo, image, 0, 0);
	cairo_paint(cairo);
	// The node's recording keeps a copy-on-write snapshot of the image: destroyed before the
	// recording, the image would be copied into it. It goes with the recording instead.
	static cairo_user_data_key_t imageKey;
	cairo_surface_set_user_data(cairo_get_target(cairo), &imageKey, image,
				    [](void *data) { cairo_surface_destroy(static_cast<cairo_surface_t *>(data)); });
	cairo_destroy(cairo);
}

KXCameraKit::VideoDimensions paintableFrameSize(GdkPaintable *paintable)
{
	const auto *frame = self(paintable)->frame;
	if (!frame)
		return {};
	return { (*frame)->width(), (*frame)->height() };
}

KXCameraKit::VideoDimensions paintableSourceDimensions(GdkPaintable *paintable)
{
	return { self(paintable)->sourceWidth, self(paintable)->sourceHeight };
}

} // namespace KXCameraKitGtk::Gtk
