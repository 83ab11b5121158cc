/*
 * Connects a preview layer to a GdkPaintable by installing a frame handler that puts each new
 * frame into the paintable object. The state lives in a shared Private, which the handler holds
 * only weakly, so a frame arriving late can't keep it alive or reach it once destroyed. Switching
 * between active and inactive goes through feed(), which sets the layer's pause and its handler
 * together.
 */
#include <KXCameraKitGtk/CameraPaintable.h>

#include "PaintableObject.h"

#include <KXBase/MainQueue.h>

#include <gtk/gtk.h>

namespace KXCameraKitGtk {

using KXCameraKit::PixelBufferPtr;
using KXCameraKit::VideoDimensions;

class CameraPaintable::Private : public std::enable_shared_from_this<Private>
{
public:
	~Private()
	{
		if (layer) {
			// The layer goes on as it was before, for whoever else holds it.
			layer->setFrameHandler({});
			layer->setPaused(false);
		}
		// Gives up only this object's reference; GTK may still hold its own.
		g_object_unref(object);
	}

	// Brings the layer into line with active, so it has to run after each change of that flag.
	void feed()
	{
		layer->setPaused(!active);
		if (!active) {
			layer->setFrameHandler({});
			return;
		}
		layer->setFrameHandler([weak = weak_from_this()](const PixelBufferPtr &frame) {
			if (auto strong = weak.lock())
				strong->show(frame);
		});
	}

	void show(const PixelBufferPtr &frame)
	{
		// A frame already on its way when the paintable went inactive is dropped here, and the
		// last picture stays.
		if (!active)
			return;
		// GTK reads the frame's bytes in place and keeps the frame while it needs them.
		Gtk::setPaintableFrame(object, frame, layer->sourceDimensions());
		++shown;
	}

	KXCameraKit::CapturePreviewLayerPtr layer;
	GdkPaintable *object = nullptr;
	bool active = true;
	std::uint64_t shown = 0;
};

std::shared_ptr<CameraPaintable> CameraPaintable::make(KXCameraKit::CapturePreviewLayerPtr layer)
{
	KX_ASSERT_MAIN_THREAD();
	if (!layer)
		return nullptr;
	std::shared_ptr<CameraPaintable> paintable(new CameraPaintable);
	paintable->d_->layer = std::move(layer);
	// The layer must be set first, since feed() uses it without a check.
	paintable->d_->feed();
	return paintable;
}

CameraPaintable::CameraPaintable() : d_(std::make_shared<Private>())
{
	d_->object = Gtk::makePaintableObject();
}

CameraPaintable::~CameraPaintable() { KX_ASSERT_MAIN_THREAD(); }

GdkPaintable *CameraPaintable::paintable() const { return d_->object; }

const KXCameraKit::CapturePreviewLayerPtr &CameraPaintable::layer() const { return d_->layer; }

void CameraPaintable::setFittingSize(int width, int height)
{
	KX_ASSERT_MAIN_THREAD();
	d_->layer->setFittingSize(width, height);
}

void CameraPaintable::setActive(bool active)
{
	KX_ASSERT_MAIN_THREAD();
	// An unchanged state returns early, so the handler isn't installed again for nothing.
	if (active == d_->active)
		return;
	d_->active = active;
	d_->feed();
}

bool CameraPaintable::isActive() const { return d_->active; }

VideoDimensions CameraPaintable::frameSize() const
{
	KX_ASSERT_MAIN_THREAD();
	return Gtk::paintableFrameSize(d_->object);
}

VideoDimensions CameraPaintable::sourceDimensions() const
{
	KX_ASSERT_MAIN_THREAD();
	return Gtk::paintableSourceDimensions(d_->object);
}

std::uint64_t CameraPaintable::shownFrameCount() const { return d_->shown; }

} // namespace KXCameraKitGtk
