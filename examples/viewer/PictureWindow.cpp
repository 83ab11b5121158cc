/*
 * Shows a dataset's first image in a window with pan and zoom, holding only one region of one
 * resolution level in memory. Input changes centreX_, centreY_ and zoom_, which refer to the first
 * level's pixels, and then calls request(). That either finds the held surface sufficient or
 * starts a read on the worker; received() swaps the result in on the main thread, and draw()
 * places whatever is held. reading_ allows one read at a time, and readAgain_ remembers that the
 * view moved meanwhile.
 */
#include "PictureWindow.h"

#include "ScaleBar.h"

#include <KXBase/MainQueue.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

namespace viewer {

namespace {

// Limits fit() as well as zoomBy(), so a picture 10 pixels wide opens at no more than 160 on
// screen.
constexpr double largestZoom = 16;
/// The share of the view's width the scale bar may take.
constexpr double scaleBarShare = 0.25;

/// A cairo surface of the picture's pixels: BGRA is cairo's ARGB32 in memory on a little-endian
/// machine, grey is spread over the three channels.
cairo_surface_t *surfaceOf(const KXProcessingKit::Picture &picture)
{
	// This format takes four bytes a pixel but ignores the fourth, so a BGRA picture's alpha has
	// no effect. The caller owns the surface and must destroy it.
	cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, picture.width, picture.height);
	cairo_surface_flush(surface);
	unsigned char *data = cairo_image_surface_get_data(surface);
	const int stride = cairo_image_surface_get_stride(surface);
	const bool grey = picture.format == KXProcessingKit::ImageView::PixelFormat::grey8;
	for (int y = 0; y < picture.height; ++y) {
		// Copied row by row because the surface has a stride of its own, while the source rows are
		// packed.
		auto *row = data + std::ptrdiff_t(y) * stride;
		const auto *source = picture.pixels.data() + std::size_t(y) * std::size_t(picture.width) * (grey ? 1 : 4);
		if (!grey) {
			std::memcpy(row, source, std::size_t(picture.width) * 4);
			continue;
		}
		for (int x = 0; x < picture.width; ++x) {
			row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = source[x];
			row[4 * x + 3] = 255;
		}
	}
	// Pixels were written behind cairo's back; without this it may go on using what it had cached.
	cairo_surface_mark_dirty(surface);
	return surface;
}

} // namespace

/// Main thread.
KXBase::Result<std::shared_ptr<PictureWindow>, std::string> PictureWindow::open(GtkApplication *application,
										const std::filesystem::path &path,
										Message report)
{
	// Everything that can fail comes before the window is created, so an error leaves nothing to
	// close.
	auto reader = KXProcessingKit::DatasetReader::open(path);
	if (!reader)
		return KXBase::Failure(reader.error());
	auto levels = reader->levels(0, 0);
	if (!levels)
		return KXBase::Failure(path.string() + ": " + levels.error());
	std::shared_ptr<PictureWindow> window(new PictureWindow(application, path, std::move(report)));
	// Name and pixel size are copied out before the reader is moved below, as this reference may
	// point into it.
	const auto &image = reader->description().images.front();
	window->pixelSize_ = image.physicalSizeX;
	window->name_ = image.name.empty() ? path.filename().string() : image.name;
	window->levels_ = std::move(*levels);
	// Shared so that a read still going on the worker keeps the reader alive after the window is
	// dropped.
	window->reader_ = std::make_shared<KXProcessingKit::DatasetReader>(std::move(*reader));
	window->build(application);
	char line[256];
	std::snprintf(line, sizeof line, "picture %s: %dx%d, %zu levels, pixel %s", path.filename().c_str(),
		      window->levels_[0].width, window->levels_[0].height, window->levels_.size(),
		      window->pixelSize_ ? (std::to_string(*window->pixelSize_) + " µm").c_str() : "unknown");
	window->report_(line);
	return window;
}

PictureWindow::PictureWindow(GtkApplication *, std::filesystem::path path, Message report)
	: path_(std::move(path)), report_(std::move(report))
{
}

PictureWindow::~PictureWindow()
{
	if (shown_)
		cairo_surface_destroy(shown_->surface);
	if (window_) {
		// The close handler holds a bare pointer to this object, so it is cut before the window
		// goes.
		g_signal_handlers_disconnect_by_data(window_, this);
		gtk_window_destroy(GTK_WINDOW(window_));
	}
}

void PictureWindow::build(GtkApplication *application)
{
	window_ = gtk_application_window_new(application);
	gtk_window_set_title(GTK_WINDOW(window_), ("KX Picture " + name_).c_str());
	gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
	area_ = gtk_drawing_area_new();
	gtk_widget_set_hexpand(area_, TRUE);
	gtk_widget_set_vexpand(area_, TRUE);
	gtk_widget_set_focusable(area_, TRUE);
	gtk_drawing_area_set_draw_func(
		GTK_DRAWING_AREA(area_),
		+[](GtkDrawingArea *, cairo_t *cairo, int width, int height, gpointer data) {
			static_cast<PictureWindow *>(data)->draw(cairo, width, height);
		},
		this, nullptr);
	// The first resize with a real size also starts the first read: request() finds the picture
	// not yet fitted and calls fit().
	g_signal_connect(area_, "resize", G_CALLBACK(+[](GtkDrawingArea *, int, int, gpointer data) {
				 static_cast<PictureWindow *>(data)->request();
			 }),
			 this);

	GtkGesture *drag = gtk_gesture_drag_new();
	// GTK reports a drag's offset from where it began, not from the last event, so the centre at
	// the start is kept. At zoom 2, dragging 100 pixels right moves the centre 50 picture pixels
	// left.
	g_signal_connect(drag, "drag-begin", G_CALLBACK(+[](GtkGestureDrag *, double, double, gpointer data) {
				 auto *self = static_cast<PictureWindow *>(data);
				 self->dragCentreX_ = self->centreX_;
				 self->dragCentreY_ = self->centreY_;
			 }),
			 this);
	g_signal_connect(drag, "drag-update", G_CALLBACK(+[](GtkGestureDrag *, double dx, double dy, gpointer data) {
				 auto *self = static_cast<PictureWindow *>(data);
				 // The picture follows the pointer.
				 self->centreX_ = self->dragCentreX_ - dx / self->zoom_;
				 self->centreY_ = self->dragCentreY_ - dy / self->zoom_;
				 self->clampCentre();
				 self->request();
				 gtk_widget_queue_draw(self->area_);
			 }),
			 this);
	gtk_widget_add_controller(area_, GTK_EVENT_CONTROLLER(drag));

	GtkEventController *scroll = gtk_event_controller_scroll_new(GTK_EVENT_CONTROLLER_SCROLL_VERTICAL);
	g_signal_connect(scroll, "scroll", G_CALLBACK(+[](GtkEventControllerScroll *controller, double, double dy, gpointer data) -> gboolean {
				 static_cast<PictureWindow *>(data)->scrolled(GTK_EVENT_CONTROLLER(controller), dy);
				 return TRUE;
			 }),
			 this);
	gtk_widget_add_controller(area_, scroll);

	GtkEventController *keys = gtk_event_controller_key_new();
	g_signal_connect(keys, "key-pressed", G_CALLBACK(+[](GtkEventControllerKey *, guint key, guint, GdkModifierType, gpointer data) -> gboolean {
				 return static_cast<PictureWindow *>(data)->keyPressed(key);
			 }),
			 this);
	// Attached to the window, not the drawing area, so the keys do not depend on the area having
	// the focus.
	gtk_widget_add_controller(window_, keys);
	gtk_window_set_child(GTK_WINDOW(window_), area_);
	// Closing drops the window, after the signal: its owner destroys it then.
	g_signal_connect(window_, "close-request", G_CALLBACK(+[](GtkWindow *window, gpointer data) -> gboolean {
				 auto *self = static_cast<PictureWindow *>(data);
				 if (!self->closed_)
					 return FALSE;
				 // Hidden at once, since the window itself lives on until its owner reacts to the
				 // queued call.
				 gtk_widget_set_visible(GTK_WIDGET(window), FALSE);
				 KXBase::MainQueue::async([weak = self->weak_from_this()] {
					 if (auto alive = weak.lock(); alive && alive->closed_)
						 alive->closed_();
				 });
				 return TRUE;
			 }),
			 this);
}

void PictureWindow::scrolled(GtkEventController *controller, double dy)
{
	// About the pointer: the event's place is the surface's, which holds the window.
	const graphene_point_t middle = GRAPHENE_POINT_INIT(gtk_widget_get_width(area_) / 2.0f, gtk_widget_get_height(area_) / 2.0f);
	// The middle of the view serves when the event has no position or the conversion fails.
	graphene_point_t inArea = middle;
	double x = 0, y = 0;
	if (GdkEvent *event = gtk_event_controller_get_current_event(controller); event && gdk_event_get_position(event, &x, &y)) {
		double surfaceX = 0, surfaceY = 0;
		gtk_native_get_surface_transform(GTK_NATIVE(window_), &surfaceX, &surfaceY);
		const graphene_point_t inWindow = GRAPHENE_POINT_INIT(float(x - surfaceX), float(y - surfaceY));
		if (!gtk_widget_compute_point(window_, area_, &inWindow, &inArea))
			inArea = middle;
	}
	// Scrolling up gives a negative dy and zooms in by 1.25 a step; a step down multiplies by 0.8
	// and undoes it exactly. Fractional steps scale accordingly.
	zoomBy(std::pow(1.25, -dy), inArea.x, inArea.y);
}

// The keys zoom about the middle of the view. Returning false lets GTK pass other keys on.
bool PictureWindow::keyPressed(guint key)
{
	const double x = gtk_widget_get_width(area_) / 2.0, y = gtk_widget_get_height(area_) / 2.0;
	if (key == GDK_KEY_plus || key == GDK_KEY_KP_Add || key == GDK_KEY_equal)
		zoomBy(2, x, y);
	else if (key == GDK_KEY_minus || key == GDK_KEY_KP_Subtract)
		zoomBy(0.5, x, y);
	else if (key == GDK_KEY_0)
		fit();
	else
		return false;
	return true;
}

void PictureWindow::present()
{
	gtk_window_present(GTK_WINDOW(window_));
}

void PictureWindow::fit()
{
	// Before layout the area has no size. Returning without setting fitted_ leaves the fit to a
	// later request().
	const int width = gtk_widget_get_width(area_), height = gtk_widget_get_height(area_);
	if (width <= 0 || height <= 0)
		return;
	// The tighter side decides: 4000×2000 in a view of 800×600 gives the smaller of 0.2 and 0.3.
	zoom_ = std::min({ double(width) / levels_[0].width, double(height) / levels_[0].height, largestZoom });
	centreX_ = levels_[0].width / 2.0;
	centreY_ = levels_[0].height / 2.0;
	// Must be set before request(), which calls back into fit() while it is false.
	fitted_ = true;
	request();
	gtk_widget_queue_draw(area_);
}

void PictureWindow::zoomBy(double factor, double x, double y)
{
	const int width = gtk_widget_get_width(area_), height = gtk_widget_get_height(area_);
	if (width <= 0 || height <= 0)
		return;
	// No smaller than the whole picture at a tenth of the view, no larger than 16 screen pixels a pixel.
	const double smallest = 0.1 * std::min(double(width) / levels_[0].width, double(height) / levels_[0].height);
	const double zoom = std::clamp(zoom_ * factor, smallest, largestZoom);
	// The point under the pointer stays there.
	const double pictureX = centreX_ + (x - width / 2.0) / zoom_, pictureY = centreY_ + (y - height / 2.0) / zoom_;
	// In a view 800 wide, centred on 1000 at zoom 1, a pointer at 600 lies over picture pixel
	// 1200. At zoom 2 the centre becomes 1200 - 200 / 2 = 1100, which keeps 1200 under it.
	zoom_ = zoom;
	centreX_ = pictureX - (x - width / 2.0) / zoom_;
	centreY_ = pictureY - (y - height / 2.0) / zoom_;
	clampCentre();
	request();
	gtk_widget_queue_draw(area_);
}

void PictureWindow::clampCentre()
{
	// Only the centre is held inside the picture, so empty margins may show but the picture cannot
	// be dragged out of sight.
	centreX_ = std::clamp(centreX_, 0.0, double(levels_[0].width));
	centreY_ = std::clamp(centreY_, 0.0, double(levels_[0].height));
}

// Takes the last level that still has at least one pixel per screen pixel, which is the smallest
// such level when they run from large to small. Widths of 4000, 2000 and 1000 at zoom 0.3 give
// level 1, as 0.5 suffices and 0.25 does not. Zoomed in past 1, it is level 0.
std::size_t PictureWindow::levelForZoom() const
{
	std::size_t level = 0;
	for (std::size_t i = 1; i < levels_.size(); ++i)
		if (double(levels_[i].width) / levels_[0].width >= zoom_)
			level = i;
	return level;
}

// Call after every change of view; it is cheap when the held region still serves.
void PictureWindow::request()
{
	const int width = gtk_widget_get_width(area_), height = gtk_widget_get_height(area_);
	if (width <= 0 || height <= 0)
		return;
	if (!fitted_) {
		fit();
		return;
	}
	// Changes during a read collapse into one repeat, which then uses the latest view.
	if (reading_) {
		readAgain_ = true;
		return;
	}
	const std::size_t level = levelForZoom();
	const auto &size = levels_[level];
	const double scale = double(size.width) / levels_[0].width;
	// The view in the level's pixels, and half a view more on each side, so that a short pan
	// needs no read.
	const double halfWidth = width / 2.0 / zoom_ * scale, halfHeight = height / 2.0 / zoom_ * scale;
	// Rounds outwards to whole pixels and clamps to the level, so a range outside it comes out
	// empty.
	const auto span = [](double from, double to, int limit) {
		const int low = std::clamp(int(std::floor(from)), 0, limit), high = std::clamp(int(std::ceil(to)), 0, limit);
		return std::pair{ low, high };
	};
	const auto [viewLeft, viewRight] = span(centreX_ * scale - halfWidth, centreX_ * scale + halfWidth, size.width);
	const auto [viewTop, viewBottom] = span(centreY_ * scale - halfHeight, centreY_ * scale + halfHeight, size.height);
	if (viewRight <= viewLeft || viewBottom <= viewTop)
		return;
	// What is held serves while it covers the view and is not far larger than it: zoomed in on a
	// part, the rest of a large read is let go.
	const double viewArea = double(viewRight - viewLeft) * (viewBottom - viewTop);
	// A fresh read covers at most about four times the view's area, so the limit of 16 is reached
	// only after zooming in about twofold on the same level.
	if (shown_ && shown_->level == level && shown_->x <= viewLeft && shown_->y <= viewTop &&
	    shown_->x + shown_->width >= viewRight && shown_->y + shown_->height >= viewBottom &&
	    double(shown_->width) * shown_->height <= 16 * viewArea)
		return;
	// With the centre at 1000 and a half width of 400 the view is 600 to 1400 and the read 200 to
	// 1800, cut at the level's edges.
	const auto [left, right] = span(centreX_ * scale - 2 * halfWidth, centreX_ * scale + 2 * halfWidth, size.width);
	const auto [top, bottom] = span(centreY_ * scale - 2 * halfHeight, centreY_ * scale + 2 * halfHeight, size.height);
	reading_ = true;
	// The worker touches only the reader and copied values; the window is reached again on the
	// main thread, and the result is dropped if it has gone.
	worker_->async([weak = weak_from_this(), reader = reader_, level, left, top, w = right - left, h = bottom - top,
			zoom = zoom_] {
		auto picture = reader->readRegion(0, 0, level, left, top, w, h);
		KXBase::MainQueue::async([weak, level, left, top, zoom, picture = std::move(picture)]() mutable {
			if (auto self = weak.lock())
				self->received(level, left, top, zoom, std::move(picture));
		});
	});
}

void PictureWindow::received(std::size_t level, int x, int y, double zoom, KXBase::Result<KXProcessingKit::Picture, std::string> picture)
{
	// Cleared on failure too, and before the request() below, which would otherwise only set
	// readAgain_ again.
	reading_ = false;
	if (!picture) {
		report_("picture not read: " + picture.error());
	} else {
		// shown_ holds a bare surface pointer, so the old one is destroyed by hand. After a failed
		// read it stays on show.
		if (shown_)
			cairo_surface_destroy(shown_->surface);
		shown_ = Shown{ level, x, y, picture->width, picture->height, surfaceOf(*picture) };
		char line[200];
		std::snprintf(line, sizeof line, "picture read level %zu of %zu: %dx%d at %d,%d of %dx%d, zoom %.4f", level,
			      levels_.size(), picture->width, picture->height, x, y, levels_[level].width, levels_[level].height, zoom);
		report_(line);
		gtk_widget_queue_draw(area_);
	}
	// The flag is cleared before request() runs, so one missed change leads to one repeat.
	if (std::exchange(readAgain_, false))
		request();
}

void PictureWindow::draw(cairo_t *cairo, int width, int height)
{
	cairo_set_source_rgb(cairo, 0.15, 0.15, 0.15);
	cairo_paint(cairo);
	if (!shown_)
		return;
	// The held rectangle where it lies at this zoom: its level's pixels are 1/scale of the first's.
	const double scale = double(levels_[shown_->level].width) / levels_[0].width;
	// Uses the held surface's level, not the one now wanted, so old pixels stay in the right place
	// during a read. At scale 0.25, x 100 is first-level pixel 400; with centre 500, zoom 0.5 and
	// a width of 800, left is 400 - 50 = 350.
	const double left = width / 2.0 + (shown_->x / scale - centreX_) * zoom_;
	const double top = height / 2.0 + (shown_->y / scale - centreY_) * zoom_;
	cairo_save(cairo);
	// Moved before scaling, so that the offset counts in screen pixels.
	cairo_translate(cairo, left, top);
	cairo_scale(cairo, zoom_ / scale, zoom_ / scale);
	cairo_set_source_surface(cairo, shown_->surface, 0, 0);
	// Sharp pixels when zoomed in past the level's own size, smooth when shrunk.
	cairo_pattern_set_filter(cairo_get_source(cairo), zoom_ / scale > 1.5 ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
	cairo_rectangle(cairo, 0, 0, shown_->width, shown_->height);
	cairo_fill(cairo);
	cairo_restore(cairo);
	// Drawn after the restore, in plain view coordinates and on top of the picture.
	drawScaleBar(cairo, width, height);
}

// Draws nothing when the pixel size is unknown or no bar fits a quarter of the view's width, 200
// pixels of 800.
void PictureWindow::drawScaleBar(cairo_t *cairo, int width, int height)
{
	if (!pixelSize_)
		return;
	const auto bar = ScaleBar::fitting(*pixelSize_, zoom_, int(width * scaleBarShare));
	if (!bar)
		return;
	const auto [barX, barY] = bar->draw(cairo, 0, height);
	char line[160];
	std::snprintf(line, sizeof line, "picture scale bar %s %d px at %d,%d; pixel %.6f µm shown at %.6f", bar->label.c_str(),
		      bar->screenPixels, barX, barY, *pixelSize_, zoom_);
	// Drawing happens far more often than the bar changes, so a line is reported only when it
	// differs from the last.
	if (line != reported_) {
		reported_ = line;
		report_(line);
	}
}

} // namespace viewer
