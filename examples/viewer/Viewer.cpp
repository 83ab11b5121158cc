#include "Viewer.h"

#include "ScaleBar.h"

#include <KXBase/MainQueue.h>
#include <KXCameraKit/CameraUtilDelegate.h>
#include <KXDeviceKit/DeviceCenter.h>
#include <KXDeviceKit/RZDeviceDelegate.h>
#include <KXMediaKit/Image.h>
#include <KXMediaKit/MediaManager.h>
#include <KXMediaKit/MediaManagerDelegate.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <system_error>
#include <unistd.h>

namespace viewer {

using KXDeviceKit::RZDevice;
using KXMediaKit::MediaManager;

namespace {

// How long a snapshot waits for a moving zoom to rest before it is saved without a scale.
constexpr double zoomSettleTimeLimit = 5.0;
// The scale bar spans at most this share of the shown picture's width.
constexpr double scaleBarShare = 0.25;

std::string fixed(double value, int decimals)
{
	char text[32];
	std::snprintf(text, sizeof text, "%.*f", decimals, value);
	return text;
}

std::filesystem::path userDirectory(GUserDirectory kind, const char *fallback)
{
	const char *special = g_get_user_special_dir(kind);
	std::filesystem::path base = special ? special : std::filesystem::path(g_get_home_dir()) / fallback;
	return base / "KX Viewer";
}

void setLabel(GtkWidget *label, const std::string &text)
{
	gtk_label_set_text(GTK_LABEL(label), text.c_str());
}

} // namespace

/// Shows the microscope's values as its polls report them.
class Viewer::DeviceObserver : public KXDeviceKit::RZDeviceDelegate
{
public:
	explicit DeviceObserver(std::weak_ptr<Viewer> viewer) : viewer_(std::move(viewer)) {}

	void deviceDidActivate(RZDevice &, bool success) override
	{
		if (auto viewer = viewer_.lock()) {
			viewer->say(success ? "microscope active" : "microscope activation failed");
			viewer->showMicroscope();
			viewer->pressWhenReady();
		}
	}
	void deviceDidUpdate(RZDevice &, RZDevice::Attribute) override
	{
		if (auto viewer = viewer_.lock())
			viewer->showMicroscope();
	}

private:
	std::weak_ptr<Viewer> viewer_;
};

/// Keeps each finished recording: the library deletes the file once this returns, so it is
/// linked aside here and saved afterwards.
class Viewer::CameraObserver : public KXCameraKit::CameraUtilDelegate
{
public:
	explicit CameraObserver(std::weak_ptr<Viewer> viewer) : viewer_(std::move(viewer)) {}

	void cameraUtilDidFinishRecording(KXCameraKit::CameraUtil &, const KXBase::URL &fileURL,
					  const std::optional<KXCameraKit::CaptureServiceError> &) override
	{
		// Same directory (a hard link needs one file system) and the same extension, which is
		// what the converter goes by.
		std::filesystem::path kept = fileURL.path();
		kept.replace_filename(fileURL.path().stem().string() + "-kept" + fileURL.path().extension().string());
		std::error_code error;
		std::filesystem::create_hard_link(fileURL.path(), kept, error);
		if (error)
			std::filesystem::copy_file(fileURL.path(), kept, error);
		KXBase::MainQueue::async([viewer = viewer_, kept, failed = bool(error)] {
			if (auto strong = viewer.lock(); strong && !failed)
				strong->recordingFinished(kept);
		});
	}

private:
	std::weak_ptr<Viewer> viewer_;
};

/// Refreshes the image list whenever the watcher reports files in the image directory.
class Viewer::MediaObserver : public KXMediaKit::MediaManagerDelegate
{
public:
	explicit MediaObserver(std::weak_ptr<Viewer> viewer) : viewer_(std::move(viewer)) {}

	void mediaManagerDidReceiveFileEventsIn(MediaManager &, MediaManager::Directory directory) override
	{
		if (auto viewer = viewer_.lock())
			viewer->refreshList(directory);
	}
	void mediaManagerDirectoryWasRemoved(MediaManager &, MediaManager::Directory directory) override
	{
		if (auto viewer = viewer_.lock(); viewer && directory == MediaManager::Directory::image) {
			viewer->imageDirectoryProblem_ = "the image directory was removed";
			viewer->warn(viewer->imageDirectoryProblem_);
		}
	}

private:
	std::weak_ptr<Viewer> viewer_;
};

std::shared_ptr<Viewer> Viewer::make(GtkApplication *application, ViewerOptions options)
{
	std::shared_ptr<Viewer> viewer(new Viewer(application, std::move(options)));
	viewer->buildWindow();
	viewer->addActions();
	viewer->startLibraries();
	return viewer;
}

Viewer::Viewer(GtkApplication *application, ViewerOptions options)
	: application_(application), options_(std::move(options))
{
}

Viewer::~Viewer()
{
	if (camera_ && camera_->isRecording())
		camera_->finishRecording();
	previewView_.reset();
	camera_.reset();
}

void Viewer::present()
{
	gtk_window_present(GTK_WINDOW(window_));
}

void Viewer::buildWindow()
{
	window_ = gtk_application_window_new(application_);
	gtk_window_set_title(GTK_WINDOW(window_), "KX Viewer");
	gtk_window_set_default_size(GTK_WINDOW(window_), 1000, 420);

	// The actions in the header bar: the microscope's on the left, the camera's on the right.
	GtkWidget *header = gtk_header_bar_new();
	gtk_window_set_titlebar(GTK_WINDOW(window_), header);
	auto addButton = [this, header](const char *title, const char *action, bool atStart) {
		GtkWidget *button = gtk_button_new_with_label(title);
		gtk_actionable_set_action_name(GTK_ACTIONABLE(button), action);
		(atStart ? gtk_header_bar_pack_start : gtk_header_bar_pack_end)(GTK_HEADER_BAR(header), button);
		actionButtons_.emplace_back(action + 4, button); // without "app."
		return button;
	};
	addButton("Zoom in", "app.zoom-in", true);
	addButton("Zoom out", "app.zoom-out", true);
	recordButton_ = addButton("Record", "app.record", false);
	addButton("Snapshot", "app.snapshot", false);
	addButton("Flip", "app.flip", false);
	cameraChoice_ = gtk_drop_down_new(nullptr, nullptr);
	g_signal_connect(cameraChoice_, "notify::selected", G_CALLBACK(+[](GtkDropDown *choice, GParamSpec *, gpointer data) {
				 static_cast<Viewer *>(data)->cameraChosen(gtk_drop_down_get_selected(choice));
			 }),
			 this);
	gtk_header_bar_pack_end(GTK_HEADER_BAR(header), cameraChoice_);

	GtkWidget *row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
	gtk_widget_set_margin_start(row, 12);
	gtk_widget_set_margin_end(row, 12);
	gtk_widget_set_margin_top(row, 12);
	gtk_widget_set_margin_bottom(row, 12);
	gtk_window_set_child(GTK_WINDOW(window_), row);

	// The scale bar is drawn over the preview, in the same area, and so are the recording's
	// time and the placeholder shown while there is no camera. The preview itself comes with the
	// camera (startLibraries).
	GtkWidget *overlay = gtk_overlay_new();
	previewOverlay_ = overlay;
	placeholder_ = gtk_label_new("No camera\nConnect a camera to see the specimen");
	gtk_label_set_justify(GTK_LABEL(placeholder_), GTK_JUSTIFY_CENTER);
	gtk_overlay_add_overlay(GTK_OVERLAY(overlay), placeholder_);
	recordingLabel_ = gtk_label_new("");
	gtk_widget_set_halign(recordingLabel_, GTK_ALIGN_END);
	gtk_widget_set_valign(recordingLabel_, GTK_ALIGN_START);
	gtk_widget_set_margin_top(recordingLabel_, 12);
	gtk_widget_set_margin_end(recordingLabel_, 12);
	gtk_widget_set_visible(recordingLabel_, FALSE);
	gtk_overlay_add_overlay(GTK_OVERLAY(overlay), recordingLabel_);
	scaleBar_ = gtk_drawing_area_new();
	gtk_widget_set_can_target(scaleBar_, FALSE);
	gtk_drawing_area_set_draw_func(
		GTK_DRAWING_AREA(scaleBar_),
		+[](GtkDrawingArea *, cairo_t *cairo, int width, int height, gpointer data) {
			static_cast<Viewer *>(data)->drawScaleBar(cairo, width, height);
		},
		this, nullptr);
	gtk_overlay_add_overlay(GTK_OVERLAY(overlay), scaleBar_);
	gtk_box_append(GTK_BOX(row), overlay);

	GtkWidget *panel = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
	gtk_widget_set_size_request(panel, 300, -1);
	gtk_box_append(GTK_BOX(row), panel);
	auto addLabel = [panel](const char *text) {
		GtkWidget *label = gtk_label_new(text);
		gtk_label_set_xalign(GTK_LABEL(label), 0);
		gtk_box_append(GTK_BOX(panel), label);
		return label;
	};
	deviceLabel_ = addLabel("Microscope: looking for it…");
	positionLabel_ = addLabel("Position: –");
	fovLabel_ = addLabel("Field of view: –");
	distanceLabel_ = addLabel("Working distance: –");

	statusLabel_ = addLabel("");
	// Long messages and names are cut, never widening the window.
	gtk_label_set_ellipsize(GTK_LABEL(statusLabel_), PANGO_ELLIPSIZE_END);

	// Images and movies, newest first; a double click (or Enter) opens one with the desktop's
	// default application.
	auto addList = [&](const char *title) {
		addLabel(title);
		GtkWidget *list = gtk_list_box_new();
		gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
		g_signal_connect(list, "row-activated", G_CALLBACK(+[](GtkListBox *, GtkListBoxRow *row, gpointer) {
					 const auto *uri = static_cast<const char *>(g_object_get_data(G_OBJECT(row), "uri"));
					 if (uri && !g_app_info_launch_default_for_uri(uri, nullptr, nullptr))
						 std::printf("viewer: no application opens %s\n", uri);
				 }),
				 nullptr);
		GtkWidget *scroller = gtk_scrolled_window_new();
		gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), list);
		gtk_widget_set_vexpand(scroller, TRUE);
		gtk_box_append(GTK_BOX(panel), scroller);
		return list;
	};
	imageList_ = addList("Images, newest first:");
	movieList_ = addList("Movies, newest first:");
}

void Viewer::addActions()
{
	const std::pair<const char *, std::function<void(Viewer &)>> entries[] = {
		{ "zoom-in", [](Viewer &viewer) { viewer.zoom(+1); } },
		{ "zoom-out", [](Viewer &viewer) { viewer.zoom(-1); } },
		{ "flip", [](Viewer &viewer) { viewer.flip(); } },
		{ "snapshot", [](Viewer &viewer) { viewer.snapshot(); } },
		{ "record", [](Viewer &viewer) { viewer.record(); } },
	};
	for (const auto &[name, handler] : entries) {
		GSimpleAction *action = g_simple_action_new(name, nullptr);
		struct Binding {
			std::weak_ptr<Viewer> viewer;
			std::function<void(Viewer &)> handler;
		};
		auto *binding = new Binding{ weak_from_this(), handler };
		g_signal_connect_data(
			action, "activate",
			G_CALLBACK(+[](GSimpleAction *, GVariant *, gpointer data) {
				auto *binding = static_cast<Binding *>(data);
				if (auto viewer = binding->viewer.lock())
					binding->handler(*viewer);
			}),
			binding, +[](gpointer data, GClosure *) { delete static_cast<Binding *>(data); },
			GConnectFlags(0));
		g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action));
		g_object_unref(action);
	}
}

void Viewer::startLibraries()
{
	if (options_.simulate)
		simulation_ = std::make_unique<Simulation>();

	// Media: both directories under watch; the image list follows the watcher's reports.
	mediaObserver_ = std::make_shared<MediaObserver>(weak_from_this());
	auto &media = *MediaManager::shared();
	media.setDelegate(mediaObserver_);
	const auto images = options_.imageDirectory.value_or(userDirectory(G_USER_DIRECTORY_PICTURES, "Pictures"));
	const auto videos = options_.videoDirectory.value_or(userDirectory(G_USER_DIRECTORY_VIDEOS, "Videos"));
	for (const auto &directory : { images, videos }) {
		std::error_code ignored;
		std::filesystem::create_directories(directory, ignored);
	}
	if (!media.setDirectory(KXBase::URL::fileURL(images), MediaManager::Directory::image)) {
		imageDirectoryProblem_ = "the image directory " + images.string() + " is no directory that can be watched";
		warn(imageDirectoryProblem_);
	}
	if (!media.setDirectory(KXBase::URL::fileURL(videos), MediaManager::Directory::video))
		say("cannot watch the video directory " + videos.string());
	refreshList(MediaManager::Directory::image);
	refreshList(MediaManager::Directory::video);

	// Camera: the first camera (the virtual one when simulating), previewed into the picture.
	camera_ = KXCameraKit::CameraUtil::make();
	cameraObserver_ = std::make_shared<CameraObserver>(weak_from_this());
	camera_->setDelegate(cameraObserver_);
	const auto cameras = camera_->cameras();
	KXCameraKit::CaptureDevicePtr device = simulation_ ? simulation_->camera() : nullptr;
	if (!device && !cameras.empty())
		device = cameras.front();
	// The preview: the camera library's GTK view, which has the pipeline fit the frames to it.
	previewView_ = KXCameraKitGtk::CameraView::make(KXCameraKitGtk::CameraPaintable::make(camera_->makePreviewLayer()));
	preview_ = previewView_->widget();
	gtk_widget_set_name(preview_, "preview");
	if (options_.previewSize) {
		gtk_widget_set_size_request(preview_, options_.previewSize->first, options_.previewSize->second);
		gtk_window_set_default_size(GTK_WINDOW(window_), 1, 1);
		gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
	} else {
		gtk_widget_set_size_request(preview_, 640, 360);
		gtk_widget_set_hexpand(preview_, TRUE);
	}
	gtk_widget_set_visible(preview_, !options_.hidePreview);
	gtk_overlay_set_child(GTK_OVERLAY(previewOverlay_), preview_);
	g_signal_connect_swapped(previewView_->paintable()->paintable(), "invalidate-contents",
				 G_CALLBACK(+[](Viewer *viewer) { viewer->frameShown(); }), this);
	if (device && options_.format)
		chooseFormat(*device, *options_.format);
	openCamera(device);
	offerCameras(cameras, device);

	// Devices: the microscope as it arrives; its capture button takes a snapshot.
	deviceObserver_ = std::make_shared<DeviceObserver>(weak_from_this());
	auto &center = KXBase::NotificationCenter::defaultCenter();
	observers_.push_back(center.addObserver(
		KXDeviceKit::DeviceCenter::DeviceWasConnected, nullptr,
		[weak = weak_from_this()](const KXBase::Notification &notification) {
			auto viewer = weak.lock();
			auto device = notification.object<KXDeviceKit::BaseDevice>();
			if (auto microscope = std::dynamic_pointer_cast<RZDevice>(device); viewer && microscope)
				viewer->deviceConnected(microscope);
		}));
	observers_.push_back(center.addObserver(KXDeviceKit::DeviceCenter::DeviceWasDisconnected, nullptr,
						[weak = weak_from_this()](const KXBase::Notification &notification) {
							if (auto viewer = weak.lock())
								viewer->deviceDisconnected(
									notification.object<KXDeviceKit::BaseDevice>());
						}));
	observers_.push_back(center.addObserver(RZDevice::captureNotification, nullptr,
						[weak = weak_from_this()](const KXBase::Notification &) {
							if (auto viewer = weak.lock())
								viewer->snapshot();
						}));
	KXDeviceKit::DeviceCenter::shared().start();
}

void Viewer::deviceConnected(const std::shared_ptr<RZDevice> &microscope)
{
	if (microscope_)
		return;
	microscope_ = microscope;
	microscope_->setDelegate(deviceObserver_);
	setLabel(deviceLabel_, "Microscope: " + microscope_->name() + " " + microscope_->serialNumber());
	updateActions();
	say("microscope " + microscope_->name() + " connected");
	microscope_->activate();
}

void Viewer::deviceDisconnected(const KXDeviceKit::BaseDevicePtr &device)
{
	if (!microscope_ || device.get() != microscope_.get())
		return;
	microscope_.reset();
	setLabel(deviceLabel_, "Microscope: disconnected");
	updateActions();
	gtk_widget_queue_draw(scaleBar_);
	say("microscope disconnected");
}

void Viewer::showMicroscope()
{
	updateActions();
	if (!microscope_)
		return;
	gtk_widget_queue_draw(scaleBar_);
	if (auto position = microscope_->attributeValue(RZDevice::Attribute::position))
		setLabel(positionLabel_, "Position: " + RZDevice::describe(*position));
	if (auto fov = microscope_->currentFov()) {
		setLabel(fovLabel_, "Field of view: " + fixed(fov->value, 2) + " mm");
		setLabel(distanceLabel_, "Working distance: " + fixed(fov->workingDistance, 1) + " mm");
	}
}

void Viewer::frameShown()
{
	const auto source = previewView_->paintable()->sourceDimensions();
	if (source.width != frameWidth_ || source.height != frameHeight_) {
		frameWidth_ = source.width;
		frameHeight_ = source.height;
		gtk_widget_queue_draw(scaleBar_);
	}
	showRecordingTime();
	pressWhenReady();
}

/// Opens the camera (or none) for the preview, snapshots and recordings.
void Viewer::openCamera(const KXCameraKit::CaptureDevicePtr &device)
{
	camera_->close();
	const auto opened = device ? camera_->openWithReason(device)
				   : KXBase::Result<void, KXCameraKit::CaptureServiceError>(KXBase::Failure(
					     KXCameraKit::CaptureServiceError(KXCameraKit::CaptureServiceError::Code::deviceNotAvailable,
									      "no camera")));
	cameraOpen_ = opened.has_value();
	if (cameraOpen_) {
		camera_->startSession();
		const auto size = device->activeFormat().videoDimensions();
		say("camera " + device->localizedName() + " open at " + std::to_string(size.width) + "x" +
		    std::to_string(size.height));
	} else {
		warn(device ? "the camera " + device->localizedName() + " does not open: " + opened.error().description()
			    : "no camera");
	}
	gtk_widget_set_visible(placeholder_, !cameraOpen_);
	updateActions();
}

/// Fills the header bar's choice with every camera and format, the open one chosen.
void Viewer::offerCameras(const std::vector<KXCameraKit::CaptureDevicePtr> &cameras,
			  const KXCameraKit::CaptureDevicePtr &open)
{
	cameraChoices_.clear();
	GtkStringList *names = gtk_string_list_new(nullptr);
	guint chosen = GTK_INVALID_LIST_POSITION;
	for (const auto &device : cameras) {
		for (const auto &format : device->formats()) {
			if (device == open && format == device->activeFormat())
				chosen = guint(cameraChoices_.size());
			const auto size = format.videoDimensions();
			gtk_string_list_append(names, (device->localizedName() + " · " + std::to_string(size.width) + "×" +
						       std::to_string(size.height))
							      .c_str());
			cameraChoices_.emplace_back(device, format);
		}
	}
	// Filling the choice selects entries on its way: no camera is opened for them.
	offeringCameras_ = true;
	gtk_drop_down_set_model(GTK_DROP_DOWN(cameraChoice_), G_LIST_MODEL(names));
	g_object_unref(names);
	gtk_drop_down_set_selected(GTK_DROP_DOWN(cameraChoice_), chosen);
	offeringCameras_ = false;
	gtk_widget_set_sensitive(cameraChoice_, !cameraChoices_.empty());
	gtk_widget_set_tooltip_text(cameraChoice_, cameraChoices_.empty() ? "No camera" : "Camera and picture size");
}

/// The user chose another camera or size in the header bar.
void Viewer::cameraChosen(guint index)
{
	if (offeringCameras_ || index >= cameraChoices_.size())
		return;
	const auto &[device, format] = cameraChoices_[index];
	if (cameraOpen_ && device->activeFormat() == format && camera_->isRunning())
		return;
	if (!device->lockForConfiguration()) {
		device->setActiveFormat(format);
		device->unlockForConfiguration();
	}
	openCamera(device);
}

/// Makes the camera's first format of that size ("1920x1080") its active one.
void Viewer::chooseFormat(KXCameraKit::CaptureDevice &device, const std::string &size)
{
	for (const auto &format : device.formats()) {
		const auto dimensions = format.videoDimensions();
		if (std::to_string(dimensions.width) + "x" + std::to_string(dimensions.height) != size)
			continue;
		if (device.lockForConfiguration())
			break;
		const bool set = device.setActiveFormat(format);
		device.unlockForConfiguration();
		if (set)
			return;
		break;
	}
	warn("the camera has no format " + size);
}

/// Enables the actions whose device is there and says in each button's tooltip why one is not.
void Viewer::updateActions()
{
	std::string microscopeReason;
	if (!microscope_)
		microscopeReason = "No microscope connected";
	else if (!microscope_->isActive())
		microscopeReason = "The microscope is not active yet";
	else if (!microscope_->currentFov())
		microscopeReason = "The microscope's lens has no field-of-view table";
	const std::string cameraReason = cameraOpen_ ? "" : "No camera";
	for (const auto &[name, button] : actionButtons_) {
		const std::string &reason = name.starts_with("zoom") ? microscopeReason : cameraReason;
		GAction *action = g_action_map_lookup_action(G_ACTION_MAP(application_), name.c_str());
		if (action)
			g_simple_action_set_enabled(G_SIMPLE_ACTION(action), reason.empty());
		gtk_widget_set_tooltip_text(button, reason.empty() ? nullptr : reason.c_str());
	}
}

/// The recording's elapsed time over the preview, changed once a second.
void Viewer::showRecordingTime()
{
	const bool recording = camera_ && camera_->isRecording();
	gtk_widget_set_visible(recordingLabel_, recording);
	if (!recording) {
		shownRecordingSeconds_ = -1;
		return;
	}
	const long seconds = long(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
										  recordingStart_)
					  .count());
	if (seconds == shownRecordingSeconds_)
		return;
	shownRecordingSeconds_ = seconds;
	char markup[160];
	std::snprintf(markup, sizeof markup,
		      "<span background=\"#000000\" foreground=\"#ff4040\" weight=\"bold\"> ● REC %ld:%02ld </span>",
		      seconds / 60, seconds % 60);
	gtk_label_set_markup(GTK_LABEL(recordingLabel_), markup);
}

/// The size of a frame's pixel on the specimen: the field of view of the zoom's row, in
/// millimetres, across the frame's width (see docs/calibration.md).
std::optional<double> Viewer::pixelSizeMicrometres() const
{
	if (!microscope_ || frameWidth_ <= 0)
		return std::nullopt;
	const auto fov = microscope_->currentFov();
	if (!fov)
		return std::nullopt;
	return fov->value * 1000 / frameWidth_;
}

void Viewer::drawScaleBar(cairo_t *cairo, int width, int height)
{
	const auto pixelSize = pixelSizeMicrometres();
	if (!pixelSize || frameHeight_ <= 0)
		return;
	// Where the preview draws the picture: the scale bar's area lies over the preview's.
	const auto picture = previewView_->pictureBounds();
	if (picture.width <= 0 || width != gtk_widget_get_width(preview_) || height != gtk_widget_get_height(preview_))
		return;
	const int shownWidth = picture.width;
	const double shown = double(shownWidth) / frameWidth_;
	const int left = picture.x, bottom = picture.y + picture.height;
	const auto bar = ScaleBar::fitting(*pixelSize, shown, int(shownWidth * scaleBarShare));
	if (!bar)
		return;
	// A black plate with the white bar and its length, whole pixels so the edges stay sharp.
	constexpr int margin = 12, padding = 8, barHeight = 6, textHeight = 16;
	const int plateX = left + margin, plateY = bottom - margin - 2 * padding - barHeight - textHeight;
	cairo_set_source_rgb(cairo, 0, 0, 0);
	cairo_rectangle(cairo, plateX, plateY, bar->screenPixels + 2 * padding, 2 * padding + barHeight + textHeight);
	cairo_fill(cairo);
	cairo_set_source_rgb(cairo, 1, 1, 1);
	const int barX = plateX + padding, barY = plateY + padding + textHeight;
	cairo_rectangle(cairo, barX, barY, bar->screenPixels, barHeight);
	cairo_fill(cairo);
	cairo_select_font_face(cairo, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
	cairo_set_font_size(cairo, 13);
	cairo_move_to(cairo, barX, barY - 4);
	cairo_show_text(cairo, bar->label.c_str());

	char line[160];
	std::snprintf(line, sizeof line, "scale bar %s %d px at %d,%d; pixel %.6f µm shown at %.6f", bar->label.c_str(),
		      bar->screenPixels, barX, barY, *pixelSize, shown);
	if (line != reportedScaleBar_) {
		reportedScaleBar_ = line;
		report(line);
	}
}

void Viewer::refreshList(MediaManager::Directory kind)
{
	const bool images = kind == MediaManager::Directory::image;
	GtkListBox *list = GTK_LIST_BOX(images ? imageList_ : movieList_);
	while (GtkListBoxRow *row = gtk_list_box_get_row_at_index(list, 0))
		gtk_list_box_remove(list, GTK_WIDGET(row));
	const auto urls = MediaManager::shared()->fileURLs(kind).value_or(std::vector<KXBase::URL>{});
	for (const auto &url : urls) {
		GtkWidget *line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
		// Pictures get a thumbnail, decoded at its small size.
		if (GdkPixbuf *small = images ? gdk_pixbuf_new_from_file_at_scale(url.path().c_str(), 48, 27, TRUE, nullptr) : nullptr) {
			GdkTexture *texture = gdk_texture_new_for_pixbuf(small);
			gtk_box_append(GTK_BOX(line), gtk_picture_new_for_paintable(GDK_PAINTABLE(texture)));
			g_object_unref(texture);
			g_object_unref(small);
		}
		GtkWidget *label = gtk_label_new(url.lastPathComponent().c_str());
		gtk_label_set_xalign(GTK_LABEL(label), 0);
		gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_MIDDLE);
		gtk_box_append(GTK_BOX(line), label);
		gtk_list_box_append(list, line);
		// The list wraps the line in a row, which the activation hands over.
		g_object_set_data_full(G_OBJECT(gtk_widget_get_parent(line)), "uri", g_strdup(url.absoluteString().c_str()),
				       g_free);
	}
	reportLayout();
	say("listed " + std::to_string(urls.size()) + (images ? " images" : " movies") +
	    (urls.empty() ? std::string() : ", newest " + urls.front().lastPathComponent()));
}

void Viewer::zoom(int direction)
{
	if (!microscope_ || !microscope_->isActive())
		return;
	// One row of the model's table per press: its rows rise with the field of view, so zooming
	// in (a smaller field) goes one row down, within the table.
	const auto table = microscope_->fovs();
	const auto current = microscope_->currentFov();
	if (!table || !current)
		return;
	const auto row = std::ranges::find(*table, *current);
	const auto index = std::clamp<std::ptrdiff_t>((row - table->begin()) - direction, 0, std::ptrdiff_t(table->size()) - 1);
	const RZDevice::Fov &target = (*table)[std::size_t(index)];
	say("zoom to " + fixed(target.value, 2) + " mm field of view");
	microscope_->performAction(RZDevice::Action::goTo(target.position));
}

void Viewer::flip()
{
	// normal → mirrored → upside down → both → normal.
	const auto next = KXCameraKit::FlipOptions((camera_->flipOptions().rawValue() + 1) % 4);
	camera_->flip(next);
	const char *const names[] = { "normal", "mirrored", "upside down", "mirrored and upside down" };
	say(std::string("flip: ") + names[next.rawValue() % 4]);
}

void Viewer::snapshot()
{
	// The application joins the libraries: with a microscope, the picture is taken once its zoom
	// rests and carries the scale of that row, never of a position the zoom has left.
	auto capture = [weak = weak_from_this()](std::optional<RZDevice::Fov> row) {
		auto viewer = weak.lock();
		if (!viewer)
			return;
		viewer->camera_->captureSnapshot([weak, row](KXCameraKit::CaptureResult result) {
			auto viewer = weak.lock();
			if (!viewer)
				return;
			if (!result) {
				viewer->warn("snapshot failed: " + result.error().description());
				return;
			}
			const auto &frame = *result;
			auto scale = row ? KXMediaKit::ImageScale::fromFieldOfView(row->value, frame->width()) : std::nullopt;
			if (scale) {
				scale->zoomPosition = row->position;
				scale->workingDistanceMillimetres = row->workingDistance;
			}
			viewer->saveSnapshot(frame, scale);
		});
	};
	if (microscope_ && microscope_->isActive())
		microscope_->whenZoomSettled(zoomSettleTimeLimit, capture);
	else
		capture(std::nullopt);
}

void Viewer::saveSnapshot(const KXCameraKit::PixelBufferPtr &frame, const std::optional<KXMediaKit::ImageScale> &scale)
{
	auto image = KXMediaKit::Image::fromPixels(frame->bytes(), frame->width(), frame->height(), frame->bytesPerRow(),
						   KXMediaKit::Image::PixelFormat::bgra8, KXMediaKit::Image::Alpha::ignored);
	if (!image) {
		warn("snapshot could not be saved: the frame has no pixels");
		return;
	}
	image->setScale(scale);
	const auto directory = MediaManager::shared()->directoryURL(MediaManager::Directory::image);
	if (!directory) {
		warn("snapshot not saved: " + (imageDirectoryProblem_.empty() ? "no image directory" : imageDirectoryProblem_));
		return;
	}
	const std::string scaleText = scale ? fixed(scale->pixelWidthMicrometres, 3) + " µm per pixel" : "no scale";
	// Encoded on a worker: a large PNG takes long enough to stall the preview otherwise.
	MediaManager::shared()->saveImageWithReason(*image, std::nullopt, std::nullopt, KXMediaKit::BitmapFileType::png,
						    [weak = weak_from_this(), scaleText](MediaManager::SaveResult saved) {
							    auto viewer = weak.lock();
							    if (!viewer)
								    return;
							    if (saved)
								    viewer->say("snapshot saved as " + saved->lastPathComponent() +
										" (" + scaleText + ")");
							    else
								    viewer->warn("snapshot not saved: " + saved.error().message());
						    });
}

void Viewer::record()
{
	if (camera_->isRecording()) {
		camera_->finishRecording();
		gtk_button_set_label(GTK_BUTTON(recordButton_), "Record");
		return;
	}
	if (const auto started = camera_->startRecordingWithReason()) {
		recordingStart_ = std::chrono::steady_clock::now();
		gtk_button_set_label(GTK_BUTTON(recordButton_), "Stop");
	} else {
		warn("recording could not start: " + started.error().description());
	}
}

void Viewer::recordingFinished(const std::filesystem::path &keptCopy)
{
	MediaManager::shared()->saveVideoWithReason(
		KXBase::URL::fileURL(keptCopy), "video/mp4",
		[weak = weak_from_this(), keptCopy](MediaManager::SaveResult saved) {
			std::error_code ignored;
			std::filesystem::remove(keptCopy, ignored);
			auto viewer = weak.lock();
			if (viewer && saved)
				viewer->say("movie saved as " + saved->lastPathComponent());
			else if (viewer)
				viewer->warn("movie could not be saved: " + saved.error().message());
		});
}

void Viewer::pressWhenReady()
{
	// Pressed once the window is laid out and shows pictures, and the simulated microscope is
	// active, as a person would.
	const bool microscopeReady = !simulation_ || (microscope_ && microscope_->isActive() && microscope_->currentFov());
	if (pressed_ || gtk_widget_get_width(preview_) == 0 || frameWidth_ == 0 || !microscopeReady)
		return;
	pressed_ = true;
	reportLayout();
	for (const auto &action : options_.press) {
		report("pressing " + action);
		g_action_group_activate_action(G_ACTION_GROUP(application_), action.c_str(), nullptr);
	}
}

void Viewer::reportLayout() const
{
	// Where the preview and the list sit in the window's X surface, for a test reading a
	// screenshot: the header bar's shadow and border lie between the surface and the window.
	double surfaceX = 0, surfaceY = 0;
	gtk_native_get_surface_transform(GTK_NATIVE(window_), &surfaceX, &surfaceY);
	for (const auto &[name, widget] :
	     { std::pair{ "preview", preview_ }, std::pair{ "list", imageList_ }, std::pair{ "status", statusLabel_ } }) {
		graphene_rect_t bounds;
		if (gtk_widget_compute_bounds(widget, window_, &bounds))
			report(std::string(name) + " at " + std::to_string(int(bounds.origin.x + surfaceX)) + "," +
			       std::to_string(int(bounds.origin.y + surfaceY)) + " " + std::to_string(int(bounds.size.width)) +
			       "x" + std::to_string(int(bounds.size.height)));
	}
}

void Viewer::say(const std::string &text) const
{
	report(text);
	// The window's status line shows what happened last.
	if (statusLabel_) {
		setLabel(statusLabel_, text);
		// The whole text where the line cuts it.
		gtk_widget_set_tooltip_text(statusLabel_, text.c_str());
		gtk_widget_remove_css_class(statusLabel_, "error");
	}
}

void Viewer::warn(const std::string &text) const
{
	say(text);
	if (statusLabel_)
		gtk_widget_add_css_class(statusLabel_, "error");
}

void Viewer::report(const std::string &text) const
{
	std::printf("viewer: %s\n", text.c_str());
	std::fflush(stdout);
}

} // namespace viewer
