#pragma once

#include <KXBase/SerialQueue.h>
#include <KXProcessingKit/DatasetReader.h>

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace viewer {

/// A window onto one picture of an OME-TIFF: the stitcher's mosaic, a merged focus stack, or
/// the first plane of a dataset. Dragging pans, the wheel zooms about the pointer, and 0 fits
/// the picture again. Only what shows is read, from the pyramid level whose pixels are the
/// first at least as fine as the screen's, on a worker of its own, so a mosaic larger than
/// memory opens as fast as a small one and the main loop (the live preview, an acquisition)
/// never waits for the disk. The scale bar comes from the file's PhysicalSizeX.
///
/// Main thread.
class PictureWindow : public std::enable_shared_from_this<PictureWindow>
{
public:
	using Message = std::function<void(const std::string &)>;

	/// Opens the file, or says why not. report prints what the window shows, for a test.
	static KXBase::Result<std::shared_ptr<PictureWindow>, std::string> open(GtkApplication *application,
										const std::filesystem::path &path,
										Message report);
	~PictureWindow();
	PictureWindow(const PictureWindow &) = delete;
	PictureWindow &operator=(const PictureWindow &) = delete;

	void present();
	/// Zooms by the factor about a point of the view (its widget's coordinates).
	void zoomBy(double factor, double x, double y);
	/// The whole picture in the view.
	void fit();
	/// Called once the user closes the window.
	void setClosed(std::function<void()> closed) { closed_ = std::move(closed); }

private:
	/// What is held of the picture: a rectangle of one level, drawn where it lies.
	struct Shown {
		std::size_t level = 0;
		int x = 0, y = 0, width = 0, height = 0;
		cairo_surface_t *surface = nullptr;
	};

	PictureWindow(GtkApplication *application, std::filesystem::path path, Message report);
	void build(GtkApplication *application);
	void draw(cairo_t *cairo, int width, int height);
	void scrolled(GtkEventController *controller, double dy);
	bool keyPressed(guint key);
	/// The level for the zoom: the coarsest whose pixels are still no larger than the screen's.
	std::size_t levelForZoom() const;
	/// Asks the worker for the view's rectangle, unless what is held covers it.
	void request();
	/// A read for the view at that zoom is back.
	void received(std::size_t level, int x, int y, double zoom, KXBase::Result<KXProcessingKit::Picture, std::string> picture);
	void drawScaleBar(cairo_t *cairo, int width, int height);
	void clampCentre();

	std::filesystem::path path_;
	Message report_;
	std::function<void()> closed_;
	/// Used on the worker only, one read at a time.
	std::shared_ptr<KXProcessingKit::DatasetReader> reader_;
	std::shared_ptr<KXBase::SerialQueue> worker_ = std::make_shared<KXBase::SerialQueue>("kxviewer.picture");
	std::vector<KXProcessingKit::DatasetReader::Level> levels_;
	std::optional<double> pixelSize_;
	std::string name_;

	GtkWidget *window_ = nullptr;
	GtkWidget *area_ = nullptr;
	/// Screen pixels per pixel of the first level, and the point of it in the view's centre.
	double zoom_ = 1;
	double centreX_ = 0, centreY_ = 0;
	bool fitted_ = false;
	std::optional<Shown> shown_;
	bool reading_ = false;
	bool readAgain_ = false;
	double dragCentreX_ = 0, dragCentreY_ = 0;
	std::string reported_;
};

} // namespace viewer
