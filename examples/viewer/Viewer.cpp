/*
 * Ties a camera, a microscope, a stage, an acquisition panel and two media directories to one GTK
 * window. make() builds the widgets, then the application's actions, then starts the libraries,
 * because the libraries' callbacks write into labels and lists that must exist by then. Library
 * events come in through observers and notifications that hold the window weakly; presses and keys
 * come in through GTK signals and actions. The frame's size, the microscope's current field of
 * view and the picture's rectangle in the preview together place the scale bar and the
 * measurements and turn a click into a stage move. Snapshots and recordings go from the camera to
 * the media manager, whose completion tells the result. Messages go out through report (standard
 * output), say (the status line too) and warn (the banner as well).
 */
#include "Viewer.h"

#include "AcquisitionPanel.h"
#include "PictureWindow.h"
#include "ScaleBar.h"

#include <KXBase/MainQueue.h>
#include <KXBase/SerialQueue.h>
#include <KXCameraKit/CameraUtilDelegate.h>
#include <KXDeviceKit/DeviceCenter.h>
#include <KXDeviceKit/RZDeviceDelegate.h>
#include <KXMediaKit/Image.h>
#include <KXMediaKit/ImageConverter.h>
#include <KXMediaKit/MediaManager.h>
#include <KXMediaKit/MediaManagerDelegate.h>
#include <KXSerial/SerialPortManager.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>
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
// The text of a snapshot that holds its measurements.
constexpr const char *measurementsMetadataKey = "KXMeasurements";
// The newest movies that get a thumbnail: each is decoded for it.
constexpr std::size_t movieThumbnails = 20;
// A press that moves less than this (screen pixels) is a click.
constexpr double clickTolerance = 4;

// Rounds to the given number of decimals: fixed(2.5, 3) gives "2.500". The text is cut at 31
// characters, and the decimal sign follows the C locale.
std::string fixed(double value, int decimals)
{
	char text[32];
	std::snprintf(text, sizeof text, "%.*f", decimals, value);
	return text;
}

// Names the viewer's own folder inside one of the desktop's special folders without creating it;
// setDirectory does that. Where the desktop has no such folder set, GLib returns null and the
// fallback under the home directory is used, for example Pictures/KX Viewer.
std::filesystem::path userDirectory(GUserDirectory kind, const char *fallback)
{
	// GLib owns this string, so it is copied into a path and not freed.
	const char *special = g_get_user_special_dir(kind);
	std::filesystem::path base = special ? special : std::filesystem::path(g_get_home_dir()) / fallback;
	return base / "KX Viewer";
}

// Sets plain text, not markup, so a device or file name holding & or < shows as it is.
void setLabel(GtkWidget *label, const std::string &text)
{
	gtk_label_set_text(GTK_LABEL(label), text.c_str());
}

} // namespace

/// Shows the microscope's values as its polls report them.
class Viewer::DeviceObserver : public KXDeviceKit::RZDeviceDelegate
{
public:
	// The viewer keeps this observer in a member, so a strong pointer back would be a cycle and
	// neither would be freed. Each callback locks the weak pointer and does nothing once the
	// viewer is gone.
	explicit DeviceObserver(std::weak_ptr<Viewer> viewer) : viewer_(std::move(viewer)) {}

	void deviceDidActivate(RZDevice &, bool success) override
	{
		if (auto viewer = viewer_.lock()) {
			// Its state shows in its own labels; the status line keeps what the user did.
			if (success)
				viewer->report("microscope active");
			else
				viewer->warn("microscope activation failed");
			// The order matters: showMicroscope enables the zoom actions, and an action that
			// pressWhenReady activates while it is still disabled is ignored by GLib.
			viewer->showMicroscope();
			viewer->pressWhenReady();
		}
	}
	// Whichever attribute changed, the whole display is rebuilt from the microscope's current
	// values, so no label can lag behind another.
	void deviceDidUpdate(RZDevice &, RZDevice::Attribute) override
	{
		if (auto viewer = viewer_.lock())
			viewer->showMicroscope();
	}

private:
	std::weak_ptr<Viewer> viewer_;
};

/// Follows the camera: devices coming and going, a failed session, a stall, and each finished
/// recording, which the library deletes once this returns, so it is linked aside here and saved
/// afterwards.
class Viewer::CameraObserver : public KXCameraKit::CameraUtilDelegate
{
public:
	explicit CameraObserver(std::weak_ptr<Viewer> viewer) : viewer_(std::move(viewer)) {}

	void cameraUtilDeviceWasConnected(KXCameraKit::CameraUtil &, const KXCameraKit::CaptureDevicePtr &device) override
	{
		if (auto viewer = viewer_.lock())
			viewer->cameraConnected(device);
	}
	void cameraUtilDeviceWasDisconnected(KXCameraKit::CameraUtil &, const KXCameraKit::CaptureDevicePtr &device) override
	{
		if (auto viewer = viewer_.lock())
			viewer->cameraDisconnected(device);
	}
	void cameraUtilDidReopen(KXCameraKit::CameraUtil &, const KXCameraKit::CaptureDevicePtr &device) override
	{
		if (auto viewer = viewer_.lock()) {
			// The library has opened the camera by itself here, so openCamera is not called, which
			// would close it first. Only the flag and the placeholder follow; the flag comes first
			// because showCameraState enables the actions by it.
			viewer->cameraOpen_ = true;
			viewer->showCameraState("");
			viewer->say("camera " + device->localizedName() + " back and open again");
		}
	}
	void cameraUtilSessionDidFail(KXCameraKit::CameraUtil &, const KXCameraKit::CaptureServiceError &error) override
	{
		if (auto viewer = viewer_.lock())
			viewer->cameraFailed(error.description());
	}
	void cameraUtilCameraDidStall(KXCameraKit::CameraUtil &) override
	{
		if (auto viewer = viewer_.lock())
			viewer->cameraStalled(true);
	}
	void cameraUtilCameraDidResume(KXCameraKit::CameraUtil &) override
	{
		if (auto viewer = viewer_.lock())
			viewer->cameraStalled(false);
	}
	/// On the frame queue: a histogram a few times a second, handed to the window.
	void cameraUtilDidOutput(KXCameraKit::CameraUtil &, const KXCameraKit::SampleBufferPtr &sampleBuffer) override
	{
		// Frames that come less than 200 ms after the last one counted are dropped, so at 25
		// frames a second about one in five is measured. The first frame passes because the stored
		// time starts at the clock's epoch.
		const auto now = std::chrono::steady_clock::now();
		if (now - lastHistogram_ < histogramInterval)
			return;
		// Set before the pixels are looked at, so a sample without an image uses up the interval
		// as well.
		lastHistogram_ = now;
		const auto &frame = sampleBuffer->imageBuffer();
		if (!frame)
			return;
		auto histogram = ExposureHistogram::of(frame->bytes(), frame->width(), frame->height(), frame->bytesPerRow());
		// Only the weak pointer travels; it is locked on the main queue, so the viewer's last
		// reference cannot be dropped on the frame queue. The lambda is mutable because the
		// histogram is moved out of it again.
		KXBase::MainQueue::async([viewer = viewer_, histogram = std::move(histogram)]() mutable {
			if (auto strong = viewer.lock())
				strong->histogramComputed(std::move(histogram));
		});
	}
	void cameraUtilDidFinishRecording(KXCameraKit::CameraUtil &, const KXBase::URL &fileURL,
					  const std::optional<KXCameraKit::CaptureServiceError> &error) override
	{
		// Same directory (a hard link needs one file system) and the same extension, which is
		// what the converter goes by.
		std::filesystem::path kept = fileURL.path();
		// Turns clip.mov into clip-kept.mov beside it.
		kept.replace_filename(fileURL.path().stem().string() + "-kept" + fileURL.path().extension().string());
		std::error_code linkError;
		std::filesystem::create_hard_link(fileURL.path(), kept, linkError);
		// The copy is tried when the link fails, and it writes its own result into the same error
		// code: after this step linkError is set only if neither way worked.
		if (linkError)
			std::filesystem::copy_file(fileURL.path(), kept, linkError);
		std::optional<std::string> failure;
		if (error)
			failure = error->description();
		// The file is already kept at this point, so the rest can wait for the main queue. The
		// record button is reset first; then the kept file is saved, even for a recording that
		// ended with an error, as long as linking or copying worked.
		KXBase::MainQueue::async([viewer = viewer_, kept, failed = bool(linkError), failure] {
			auto strong = viewer.lock();
			if (!strong)
				return;
			strong->recordingEnded(failure);
			if (!failed)
				strong->recordingFinished(kept);
		});
	}

private:
	static constexpr std::chrono::milliseconds histogramInterval{ 200 };
	std::weak_ptr<Viewer> viewer_;
	/// Frame queue only.
	std::chrono::steady_clock::time_point lastHistogram_;
};

/// Refreshes the image list whenever the watcher reports files in the image directory.
class Viewer::MediaObserver : public KXMediaKit::MediaManagerDelegate
{
public:
	explicit MediaObserver(std::weak_ptr<Viewer> viewer) : viewer_(std::move(viewer)) {}

	// Any event rebuilds that directory's whole list; no single file is followed.
	void mediaManagerDidReceiveFileEventsIn(MediaManager &, MediaManager::Directory directory) override
	{
		if (auto viewer = viewer_.lock())
			viewer->refreshList(directory);
	}
	void mediaManagerDirectoryWasRemoved(MediaManager &, MediaManager::Directory directory) override
	{
		// The text is remembered as well as shown: saveSnapshot gives it as the reason when a
		// later snapshot finds no image directory.
		if (auto viewer = viewer_.lock(); viewer && directory == MediaManager::Directory::image) {
			viewer->imageDirectoryProblem_ = "the image directory was removed";
			viewer->warn(viewer->imageDirectoryProblem_);
		}
	}

private:
	std::weak_ptr<Viewer> viewer_;
};

// Building in steps after construction is needed because addActions and startLibraries call
// weak_from_this(), which gives an empty pointer until a shared_ptr owns the object. In the
// constructor every observer made there would hold nothing.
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

// The weak pointers have expired by the time this runs, so late library callbacks find no viewer.
// What holds a plain pointer has to be taken away by hand, above all the standard input watch. The
// preview goes before the camera whose preview layer it shows, and a running recording is finished
// before the camera is released.
Viewer::~Viewer()
{
	// Zero means there was no watch, or that it removed itself at the end of input; removing a
	// source that is gone would make GLib complain.
	if (stdinWatch_)
		g_source_remove(stdinWatch_);
	if (rescanTimer_)
		rescanTimer_->invalidate();
	if (camera_ && camera_->isRecording())
		camera_->finishRecording();
	previewView_.reset();
	camera_.reset();
}

void Viewer::present()
{
	gtk_window_present(GTK_WINDOW(window_));
}

// Builds the header bar, the overlay for the picture and the side panel. The overlay has no main
// child yet: startLibraries sets the preview there, beneath the layers added here.
void Viewer::buildWindow()
{
	window_ = gtk_application_window_new(application_);
	gtk_window_set_title(GTK_WINDOW(window_), "KX Viewer");
	gtk_window_set_default_size(GTK_WINDOW(window_), 1100, 640);
	// The failure banner and the stalled camera in the error colours, whatever the theme.
	GtkCssProvider *css = gtk_css_provider_new();
	gtk_css_provider_load_from_data(css,
					".kx-banner { background: #b00000; color: white; padding: 6px; border-radius: 4px; }"
					" .kx-placeholder { background: rgba(0, 0, 0, 0.75); color: white; padding: 12px;"
					" border-radius: 6px; }"
					" .kx-stalled { background: #d00000; color: white; font-size: 20px; font-weight: bold;"
					" padding: 12px; }",
					-1);
	// Added for the whole display, so picture windows get these classes too. The display holds its
	// own reference, hence the unref that follows.
	gtk_style_context_add_provider_for_display(gtk_widget_get_display(window_), GTK_STYLE_PROVIDER(css),
						   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
	g_object_unref(css);

	// The actions in the header bar: the microscope's on the left, the camera's on the right.
	GtkWidget *header = gtk_header_bar_new();
	gtk_window_set_titlebar(GTK_WINDOW(window_), header);
	// Makes a header button bound to an action and lists it in actionButtons_ for updateActions.
	// The action must begin with "app.": the button needs the full name, while the list keeps what
	// follows the first four characters, "zoom-in" for "app.zoom-in", which is the name the
	// application's action map knows.
	auto addButton = [this, header](const char *title, const char *action, bool atStart) {
		GtkWidget *button = gtk_button_new_with_label(title);
		gtk_actionable_set_action_name(GTK_ACTIONABLE(button), action);
		(atStart ? gtk_header_bar_pack_start : gtk_header_bar_pack_end)(GTK_HEADER_BAR(header), button);
		actionButtons_.emplace_back(action + 4, button); // without "app."
		return button;
	};
	addButton("Zoom in", "app.zoom-in", true);
	addButton("Zoom out", "app.zoom-out", true);
	// Made without addButton, like the next one, so neither is in actionButtons_: updateActions
	// does not disable them when a device is missing.
	GtkWidget *rescanButton = gtk_button_new_with_label("Rescan");
	gtk_actionable_set_action_name(GTK_ACTIONABLE(rescanButton), "app.rescan");
	gtk_widget_set_tooltip_text(rescanButton, "Look again for the microscope and the stage");
	gtk_header_bar_pack_start(GTK_HEADER_BAR(header), rescanButton);
	GtkWidget *openButton = gtk_button_new_with_label("Open picture");
	gtk_actionable_set_action_name(GTK_ACTIONABLE(openButton), "app.open-picture");
	gtk_widget_set_tooltip_text(openButton, "A mosaic, a merged picture or a dataset (OME-TIFF), with pan and zoom");
	gtk_header_bar_pack_start(GTK_HEADER_BAR(header), openButton);
	// Kept in a member because its label is changed later, and showRecordingTime reads that label
	// to tell whether a recording is on as far as the user is concerned.
	recordButton_ = addButton("Record", "app.record", false);
	// As wide reading Stop as Record: the header bar does not shift as a recording starts.
	gtk_widget_set_size_request(recordButton_, 88, -1);
	addButton("Snapshot", "app.snapshot", false);
	addButton("Flip", "app.flip", false);
	// Empty until offerCameras gives it a model. Its signal fires for changes made by code as well
	// as by the user, which is why cameraChosen checks offeringCameras_.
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

	// The scale bar and the measurements are drawn over the preview, in the same area, which
	// also takes the presses on the picture; so are the recording's time, the stalled camera's
	// notice and the placeholder shown while there is no camera. The preview itself comes with
	// the camera (startLibraries).
	GtkWidget *overlay = gtk_overlay_new();
	previewOverlay_ = overlay;
	scaleBar_ = gtk_drawing_area_new();
	// One drawing function paints three layers in this order, so the clipped cells lie beneath the
	// scale bar and the measurements. Code that changes what any of them shows calls
	// gtk_widget_queue_draw on this area.
	gtk_drawing_area_set_draw_func(
		GTK_DRAWING_AREA(scaleBar_),
		+[](GtkDrawingArea *, cairo_t *cairo, int width, int height, gpointer data) {
			auto *viewer = static_cast<Viewer *>(data);
			viewer->drawClipping(cairo);
			viewer->drawScaleBar(cairo, width, height);
			viewer->drawMeasurements(cairo);
		},
		this, nullptr);
	gtk_overlay_add_overlay(GTK_OVERLAY(overlay), scaleBar_);
	// A single drag gesture serves both clicks and drags; pressEnded tells them apart by the
	// distance moved.
	GtkGesture *drag = gtk_gesture_drag_new();
	g_signal_connect(drag, "drag-begin", G_CALLBACK(+[](GtkGestureDrag *, double x, double y, gpointer data) {
				 static_cast<Viewer *>(data)->pressBegan(x, y);
			 }),
			 this);
	g_signal_connect(drag, "drag-update", G_CALLBACK(+[](GtkGestureDrag *gesture, double dx, double dy, gpointer data) {
				 double x = 0;
				 double y = 0;
				 // GTK gives the offset from where the drag began, so the start is added: a start
				 // at 100,50 with an offset of 20,-5 is the point 120,45.
				 gtk_gesture_drag_get_start_point(gesture, &x, &y);
				 static_cast<Viewer *>(data)->pressMoved(x + dx, y + dy);
			 }),
			 this);
	g_signal_connect(drag, "drag-end", G_CALLBACK(+[](GtkGestureDrag *gesture, double dx, double dy, gpointer data) {
				 double x = 0;
				 double y = 0;
				 gtk_gesture_drag_get_start_point(gesture, &x, &y);
				 static_cast<Viewer *>(data)->pressEnded(x + dx, y + dy);
			 }),
			 this);
	gtk_widget_add_controller(scaleBar_, GTK_EVENT_CONTROLLER(drag));

	placeholder_ = gtk_label_new("No camera\nConnect a camera: it is offered here as it arrives");
	gtk_label_set_justify(GTK_LABEL(placeholder_), GTK_JUSTIFY_CENTER);
	gtk_label_set_wrap(GTK_LABEL(placeholder_), TRUE);
	// Readable over the last frame, which stays behind it.
	gtk_widget_add_css_class(placeholder_, "kx-placeholder");
	gtk_widget_set_halign(placeholder_, GTK_ALIGN_CENTER);
	gtk_widget_set_valign(placeholder_, GTK_ALIGN_CENTER);
	// Without this the label would take the presses that fall on it, and the drawing area beneath
	// would not see them. The stall notice and the recording time do the same.
	gtk_widget_set_can_target(placeholder_, FALSE);
	gtk_overlay_add_overlay(GTK_OVERLAY(overlay), placeholder_);
	stallLabel_ = gtk_label_new("");
	gtk_widget_add_css_class(stallLabel_, "kx-stalled");
	gtk_widget_set_halign(stallLabel_, GTK_ALIGN_CENTER);
	gtk_widget_set_valign(stallLabel_, GTK_ALIGN_CENTER);
	gtk_widget_set_can_target(stallLabel_, FALSE);
	gtk_widget_set_visible(stallLabel_, FALSE);
	gtk_overlay_add_overlay(GTK_OVERLAY(overlay), stallLabel_);
	recordingLabel_ = gtk_label_new("");
	gtk_widget_set_halign(recordingLabel_, GTK_ALIGN_END);
	gtk_widget_set_valign(recordingLabel_, GTK_ALIGN_START);
	gtk_widget_set_margin_top(recordingLabel_, 12);
	gtk_widget_set_margin_end(recordingLabel_, 12);
	gtk_widget_set_can_target(recordingLabel_, FALSE);
	gtk_widget_set_visible(recordingLabel_, FALSE);
	gtk_overlay_add_overlay(GTK_OVERLAY(overlay), recordingLabel_);
	gtk_box_append(GTK_BOX(row), overlay);
	gtk_box_append(GTK_BOX(row), buildPanel());

	// The arrow keys jog the stage, letters choose the tool: before any button sees them.
	GtkEventController *keys = gtk_event_controller_key_new();
	gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
	g_signal_connect(keys, "key-pressed",
			 G_CALLBACK(+[](GtkEventControllerKey *, guint key, guint, GdkModifierType modifiers, gpointer data) -> gboolean {
				 // Combinations with Control or Alt are left for others. For the rest, the return
				 // value tells GTK whether the key is used up; keyPressed returns false for the
				 // ones it has no use for, and they go on to the focused widget.
				 if (modifiers & (GDK_CONTROL_MASK | GDK_ALT_MASK))
					 return FALSE;
				 return static_cast<Viewer *>(data)->keyPressed(key);
			 }),
			 this);
	gtk_widget_add_controller(window_, keys);
}

/// The side panel: the microscope's values, the last message and the failure banner above the
/// pages for the stage, the microscope and the media. Its width is fixed: no text, however
/// long, moves the preview.
GtkWidget *Viewer::buildPanel()
{
	constexpr int panelWidth = 340;
	GtkWidget *panel = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
	auto addLabel = [panel](const char *text) {
		GtkWidget *label = gtk_label_new(text);
		gtk_label_set_xalign(GTK_LABEL(label), 0);
		gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
		// Asking for the width of one character, together with the ellipsis, makes the label fit
		// the panel instead of asking for room for its whole text.
		gtk_label_set_width_chars(GTK_LABEL(label), 1);
		gtk_box_append(GTK_BOX(panel), label);
		return label;
	};
	deviceLabel_ = addLabel("Microscope: looking for it…");
	positionLabel_ = addLabel("Position: –");
	fovLabel_ = addLabel("Field of view: –");
	distanceLabel_ = addLabel("Working distance: –");
	statusLabel_ = addLabel("");

	// A failure stays here in full, wrapped, until it is dismissed.
	banner_ = gtk_revealer_new();
	GtkWidget *bannerBox = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
	gtk_widget_add_css_class(bannerBox, "kx-banner");
	bannerLabel_ = gtk_label_new("");
	gtk_label_set_wrap(GTK_LABEL(bannerLabel_), TRUE);
	// Lets a long path without spaces break inside a word, which plain word wrapping would not do.
	gtk_label_set_wrap_mode(GTK_LABEL(bannerLabel_), PANGO_WRAP_WORD_CHAR);
	gtk_label_set_width_chars(GTK_LABEL(bannerLabel_), 1);
	gtk_label_set_xalign(GTK_LABEL(bannerLabel_), 0);
	gtk_label_set_selectable(GTK_LABEL(bannerLabel_), TRUE);
	gtk_widget_set_hexpand(bannerLabel_, TRUE);
	gtk_box_append(GTK_BOX(bannerBox), bannerLabel_);
	GtkWidget *dismiss = gtk_button_new_with_label("Dismiss");
	gtk_widget_set_valign(dismiss, GTK_ALIGN_START);
	// The swapped connection hands the revealer itself to the handler, so dismissing needs nothing
	// from the viewer.
	g_signal_connect_swapped(dismiss, "clicked", G_CALLBACK(+[](GtkRevealer *banner) {
					 gtk_revealer_set_reveal_child(banner, FALSE);
				 }),
				 banner_);
	gtk_box_append(GTK_BOX(bannerBox), dismiss);
	gtk_revealer_set_child(GTK_REVEALER(banner_), bannerBox);
	// With no transition the banner takes its full height at once, so the places that warn reports
	// a moment later are not those of a half-open banner.
	gtk_revealer_set_transition_type(GTK_REVEALER(banner_), GTK_REVEALER_TRANSITION_TYPE_NONE);
	gtk_box_append(GTK_BOX(panel), banner_);

	GtkWidget *pages = gtk_notebook_new();
	gtk_widget_set_vexpand(pages, TRUE);
	gtk_notebook_append_page(GTK_NOTEBOOK(pages), buildMediaPage(), gtk_label_new("Media"));
	// The stage's arrivals show in its page; its failures as any other.
	stagePanel_ = StagePanel::make(
		[this](const std::string &text) {
			report(text);
			if (acquisitionPanel_)
				acquisitionPanel_->update();
		},
		[this](const std::string &text) { warn(text); });
	gtk_notebook_append_page(GTK_NOTEBOOK(pages), stagePanel_->widget(), gtk_label_new("Stage"));
	gtk_notebook_append_page(GTK_NOTEBOOK(pages), buildMicroscopePage(), gtk_label_new("Microscope"));
	// The panel gets everything it needs from the viewer through these callbacks. They hold the
	// viewer by plain pointer and so count on not being called after it is gone.
	acquisitionPanel_ = AcquisitionPanel::make({
		.station = [this] { return acquisitionStation(); },
		.say = [this](const std::string &text) { say(text); },
		.warn = [this](const std::string &text) { warn(text); },
		.report = [this](const std::string &text) { report(text); },
		.running =
			[this](bool running) {
				// While the reason is set the stage panel is not ready, so the arrow keys and a
				// click to centre leave the stage alone. The empty text gives it back.
				stagePanel_->setBusy(running ? "The acquisition drives the stage until it ends" : "");
			},
		.open = [this](const std::string &path) { openPicture(path); },
	});
	gtk_notebook_append_page(GTK_NOTEBOOK(pages), acquisitionPanel_->widget(), gtk_label_new("Acquisition"));
	// Kept so that a test command can bring the acquisition page to the front.
	pages_ = pages;
	gtk_box_append(GTK_BOX(panel), pages);

	// The scroller's natural width is its minimum content width, whatever its labels hold.
	GtkWidget *scroller = gtk_scrolled_window_new();
	gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
	gtk_scrolled_window_set_min_content_width(GTK_SCROLLED_WINDOW(scroller), panelWidth);
	gtk_scrolled_window_set_max_content_width(GTK_SCROLLED_WINDOW(scroller), panelWidth);
	gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
	gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), panel);
	gtk_widget_set_hexpand(scroller, FALSE);
	return scroller;
}

/// The lists of images and movies, newest first, with the directories they show and their choosers.
GtkWidget *Viewer::buildMediaPage()
{
	GtkWidget *page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
	// Builds one titled list with its folder row and returns the list. The folder's label goes
	// back through the reference parameter, which is how both label members get set below. The
	// kind travels as an integer in the button's data, because a captureless callback can take
	// only one pointer of its own, and that is the viewer.
	auto addList = [&](const char *title, MediaManager::Directory kind, GtkWidget *&directoryLabel) {
		GtkWidget *titleRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
		GtkWidget *label = gtk_label_new(title);
		gtk_label_set_xalign(GTK_LABEL(label), 0);
		gtk_widget_set_hexpand(label, TRUE);
		gtk_box_append(GTK_BOX(titleRow), label);
		GtkWidget *choose = gtk_button_new_with_label("Folder…");
		gtk_widget_set_tooltip_text(choose, "Choose the folder");
		g_object_set_data(G_OBJECT(choose), "kind", GINT_TO_POINTER(int(kind)));
		g_signal_connect(choose, "clicked", G_CALLBACK(+[](GtkButton *button, gpointer data) {
					 const int kind = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "kind"));
					 static_cast<Viewer *>(data)->chooseDirectory(MediaManager::Directory(kind));
				 }),
				 this);
		gtk_box_append(GTK_BOX(titleRow), choose);
		gtk_box_append(GTK_BOX(page), titleRow);
		directoryLabel = gtk_label_new("–");
		gtk_label_set_xalign(GTK_LABEL(directoryLabel), 0);
		// Cut at the start, so the end of a long path, the folder itself, stays readable. The
		// tooltip holds the whole path.
		gtk_label_set_ellipsize(GTK_LABEL(directoryLabel), PANGO_ELLIPSIZE_START);
		gtk_label_set_width_chars(GTK_LABEL(directoryLabel), 1);
		gtk_widget_add_css_class(directoryLabel, "dim-label");
		gtk_box_append(GTK_BOX(page), directoryLabel);
		// A double click (or Enter) opens one with the desktop's default application.
		GtkWidget *list = gtk_list_box_new();
		gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
		g_signal_connect(list, "row-activated", G_CALLBACK(+[](GtkListBox *, GtkListBoxRow *row, gpointer) {
					 // refreshList attaches the address to each row; a row without one is ignored.
					 const auto *uri = static_cast<const char *>(g_object_get_data(G_OBJECT(row), "uri"));
					 if (uri && !g_app_info_launch_default_for_uri(uri, nullptr, nullptr))
						 std::printf("viewer: no application opens %s\n", uri);
				 }),
				 nullptr);
		GtkWidget *scroller = gtk_scrolled_window_new();
		gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), list);
		gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scroller), 120);
		gtk_widget_set_vexpand(scroller, TRUE);
		gtk_box_append(GTK_BOX(page), scroller);
		return list;
	};
	imageList_ = addList("Images, newest first:", MediaManager::Directory::image, imageDirectoryLabel_);
	movieList_ = addList("Movies, newest first:", MediaManager::Directory::video, videoDirectoryLabel_);
	return page;
}

/// Focus, LED mode and exposure of the microscope, where its model has them; the measuring
/// tools; and the camera's own controls.
GtkWidget *Viewer::buildMicroscopePage()
{
	GtkWidget *page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
	microscopeControls_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
	gtk_box_append(GTK_BOX(page), microscopeControls_);
	// Makes a button that sends one fixed action to the microscope. Whether there is an active
	// microscope is tested at the click and not here, because the page is built before any device
	// arrives and devices come and go.
	auto actionButton = [this](const char *label, RZDevice::Action action) {
		GtkWidget *button = gtk_button_new_with_label(label);
		// The action is copied to the heap and belongs to the button: GObject calls the deleter
		// when the button goes or the data is replaced.
		auto *bound = new RZDevice::Action(action);
		g_object_set_data_full(
			G_OBJECT(button), "action", bound,
			+[](gpointer data) { delete static_cast<RZDevice::Action *>(data); });
		g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton *button, gpointer data) {
					 auto *viewer = static_cast<Viewer *>(data);
					 if (viewer->microscope_ && viewer->microscope_->isActive())
						 viewer->microscope_->performAction(
							 *static_cast<RZDevice::Action *>(g_object_get_data(G_OBJECT(button), "action")));
				 }),
				 this);
		return button;
	};
	GtkWidget *focusRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
	gtk_box_append(GTK_BOX(focusRow), gtk_label_new("Focus"));
	gtk_box_append(GTK_BOX(focusRow), actionButton("Once", RZDevice::Action::focus(RZDevice::FocusMode::once)));
	gtk_box_append(GTK_BOX(focusRow), actionButton("Auto", RZDevice::Action::focus(RZDevice::FocusMode::automatic)));
	gtk_box_append(GTK_BOX(focusRow), actionButton("Stop", RZDevice::Action::stopFocus()));
	gtk_box_append(GTK_BOX(microscopeControls_), focusRow);

	GtkWidget *ledRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
	gtk_box_append(GTK_BOX(ledRow), gtk_label_new("LED mode"));
	GtkStringList *modes = gtk_string_list_new(nullptr);
	// Added in the order of allLedModes, so the drop-down's index is also the index into that
	// table, here and in showMicroscope.
	for (const auto mode : RZDevice::allLedModes)
		gtk_string_list_append(modes, std::string(RZDevice::name(mode)).c_str());
	// The drop-down takes over the caller's reference to the model, so the list is not released
	// here.
	ledModeChoice_ = gtk_drop_down_new(G_LIST_MODEL(modes), nullptr);
	g_signal_connect(ledModeChoice_, "notify::selected", G_CALLBACK(+[](GtkDropDown *choice, GParamSpec *, gpointer data) {
				 auto *viewer = static_cast<Viewer *>(data);
				 const guint index = gtk_drop_down_get_selected(choice);
				 // A selection made by showMicroscope only repeats what the microscope reported
				 // and must not go back as a command. The index test also covers no selection at
				 // all, which GTK gives as the largest unsigned number.
				 if (viewer->updatingMicroscopeControls_ || !viewer->microscope_ ||
				     !viewer->microscope_->isActive() || index >= RZDevice::allLedModes.size())
					 return;
				 viewer->microscope_->performAction(RZDevice::Action::setLedMode(RZDevice::allLedModes[index]));
			 }),
			 this);
	gtk_box_append(GTK_BOX(ledRow), ledModeChoice_);
	gtk_box_append(GTK_BOX(ledRow), actionButton("On/off", RZDevice::Action::toggleLed()));
	gtk_box_append(GTK_BOX(microscopeControls_), ledRow);

	exposureRow_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
	gtk_box_append(GTK_BOX(exposureRow_), gtk_label_new("Exposure"));
	gtk_box_append(GTK_BOX(exposureRow_), actionButton("−", RZDevice::Action::lastExposureLevel()));
	gtk_box_append(GTK_BOX(exposureRow_), actionButton("+", RZDevice::Action::nextExposureLevel()));
	gtk_box_append(GTK_BOX(microscopeControls_), exposureRow_);

	// The tool a press on the picture uses (keys c, l, r, a), and what it measured.
	GtkWidget *toolRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
	gtk_box_append(GTK_BOX(toolRow), gtk_label_new("On the picture"));
	// The order must match the values of Tool, as the chosen index is cast to it, and the names in
	// setTool.
	const char *tools[] = { "Centre the stage", "Line", "Rectangle", "Angle", nullptr };
	toolChoice_ = gtk_drop_down_new_from_strings(tools);
	g_signal_connect(toolChoice_, "notify::selected", G_CALLBACK(+[](GtkDropDown *choice, GParamSpec *, gpointer data) {
				 static_cast<Viewer *>(data)->setTool(Tool(gtk_drop_down_get_selected(choice)));
			 }),
			 this);
	gtk_box_append(GTK_BOX(toolRow), toolChoice_);
	GtkWidget *clear = gtk_button_new_with_label("Clear");
	// Does what the Delete key does: drops the finished measurements, the one being drawn and the
	// text of the last result, then redraws the picture's overlay.
	g_signal_connect_swapped(clear, "clicked", G_CALLBACK(+[](Viewer *viewer) {
					 viewer->measurements_.clear();
					 viewer->drawing_.reset();
					 gtk_label_set_text(GTK_LABEL(viewer->measureLabel_), "");
					 gtk_widget_queue_draw(viewer->scaleBar_);
				 }),
				 this);
	gtk_box_append(GTK_BOX(toolRow), clear);
	gtk_box_append(GTK_BOX(page), toolRow);
	measureLabel_ = gtk_label_new("");
	gtk_label_set_xalign(GTK_LABEL(measureLabel_), 0);
	gtk_label_set_wrap(GTK_LABEL(measureLabel_), TRUE);
	gtk_label_set_width_chars(GTK_LABEL(measureLabel_), 1);
	gtk_box_append(GTK_BOX(page), measureLabel_);

	// The live histogram and the clipped pixels over the picture (keys h and x), on request:
	// they need every frame's pixels.
	GtkWidget *exposureSwitches = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
	histogramSwitch_ = gtk_check_button_new_with_label("Histogram");
	clippingSwitch_ = gtk_check_button_new_with_label("Show clipped pixels");
	// Both switches share one handler, because both live on the same frame output, which may stop
	// only when neither is on.
	for (GtkWidget *toggle : { histogramSwitch_, clippingSwitch_ }) {
		g_signal_connect_swapped(toggle, "toggled", G_CALLBACK(+[](Viewer *viewer) { viewer->followExposure(); }), this);
		gtk_box_append(GTK_BOX(exposureSwitches), toggle);
	}
	gtk_box_append(GTK_BOX(page), exposureSwitches);
	histogramArea_ = gtk_drawing_area_new();
	gtk_widget_set_size_request(histogramArea_, -1, 80);
	gtk_drawing_area_set_draw_func(
		GTK_DRAWING_AREA(histogramArea_),
		+[](GtkDrawingArea *, cairo_t *cairo, int width, int height, gpointer data) {
			static_cast<Viewer *>(data)->drawHistogram(cairo, width, height);
		},
		this, nullptr);
	gtk_widget_set_visible(histogramArea_, FALSE);
	gtk_box_append(GTK_BOX(page), histogramArea_);
	histogramLabel_ = gtk_label_new("");
	gtk_label_set_xalign(GTK_LABEL(histogramLabel_), 0);
	gtk_widget_set_visible(histogramLabel_, FALSE);
	gtk_box_append(GTK_BOX(page), histogramLabel_);

	GtkWidget *cameraTitle = gtk_label_new("Camera controls");
	gtk_label_set_xalign(GTK_LABEL(cameraTitle), 0);
	gtk_box_append(GTK_BOX(page), cameraTitle);
	// Left empty here; buildCameraControls fills it each time a camera is opened through
	// openCamera.
	cameraControlsBox_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
	gtk_box_append(GTK_BOX(page), cameraControlsBox_);
	return page;
}

// Registers the actions that header buttons, the --press options and the tests activate by name.
// They belong to the application, which may outlive this window, so each one holds the viewer
// weakly.
void Viewer::addActions()
{
	const std::pair<const char *, std::function<void(Viewer &)>> entries[] = {
		{ "zoom-in", [](Viewer &viewer) { viewer.zoom(+1); } },
		{ "zoom-out", [](Viewer &viewer) { viewer.zoom(-1); } },
		{ "flip", [](Viewer &viewer) { viewer.flip(); } },
		{ "snapshot", [](Viewer &viewer) { viewer.snapshot(); } },
		{ "record", [](Viewer &viewer) { viewer.record(); } },
		{ "rescan", [](Viewer &viewer) { viewer.rescan(false); } },
		{ "open-picture", [](Viewer &viewer) { viewer.choosePicture(); } },
	};
	for (const auto &[name, handler] : entries) {
		GSimpleAction *action = g_simple_action_new(name, nullptr);
		struct Binding {
			std::weak_ptr<Viewer> viewer;
			std::function<void(Viewer &)> handler;
		};
		// One binding for each action, holding its own copy of the handler, since the table ends
		// with this function. The closure's destroy callback deletes it when the signal is
		// disconnected or the action is freed.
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
		// The action map keeps its own reference.
		g_object_unref(action);
	}
}

// Starts the libraries in an order that counts: the simulation first, because its cameras are
// chosen from below; the preview before the camera opens, so the first frame has somewhere to go;
// and the device observers before the device center starts, so no arrival is missed.
void Viewer::startLibraries()
{
	if (options_.simulate)
		simulation_ = std::make_unique<Simulation>();

	// Media: both directories under watch; the image list follows the watcher's reports.
	mediaObserver_ = std::make_shared<MediaObserver>(weak_from_this());
	auto &media = *MediaManager::shared();
	// Set before the directories, so that events from the moment they are watched have a receiver.
	media.setDelegate(mediaObserver_);
	const auto images = options_.imageDirectory.value_or(userDirectory(G_USER_DIRECTORY_PICTURES, "Pictures"));
	const auto videos = options_.videoDirectory.value_or(userDirectory(G_USER_DIRECTORY_VIDEOS, "Videos"));
	setDirectory(MediaManager::Directory::image, images);
	setDirectory(MediaManager::Directory::video, videos);

	// Camera: the first camera (the virtual one when simulating), previewed into the picture.
	camera_ = KXCameraKit::CameraUtil::make();
	cameraObserver_ = std::make_shared<CameraObserver>(weak_from_this());
	camera_->setDelegate(cameraObserver_);
	const auto cameras = camera_->cameras();
	KXCameraKit::CaptureDevicePtr device;
	// A simulated camera wins over a real one; a real one is used when there is no simulation or
	// it offers no camera. With neither, device stays null and openCamera shows the placeholder.
	if (simulation_ && !simulation_->cameras().empty())
		device = simulation_->cameras().front();
	if (!device && !cameras.empty())
		device = cameras.front();
	// A size asked for picks the first camera that has it.
	if (options_.format) {
		// While simulating, real cameras are not searched. If no candidate has the size, the
		// camera chosen above stays, and chooseFormat warns about the missing format further down.
		const auto candidates = simulation_ ? simulation_->cameras() : cameras;
		for (const auto &candidate : candidates) {
			const auto formats = candidate->formats();
			if (std::ranges::any_of(formats, [&](const KXCameraKit::CaptureDeviceFormat &format) {
				    const auto size = format.videoDimensions();
				    return std::to_string(size.width) + "x" + std::to_string(size.height) == *options_.format;
			    })) {
				device = candidate;
				break;
			}
		}
	}
	// The preview: the camera library's GTK view, which has the pipeline fit the frames to it.
	previewView_ = KXCameraKitGtk::CameraView::make(KXCameraKitGtk::CameraPaintable::make(camera_->makePreviewLayer()));
	preview_ = previewView_->widget();
	gtk_widget_set_name(preview_, "preview");
	if (options_.previewSize) {
		gtk_widget_set_size_request(preview_, options_.previewSize->first, options_.previewSize->second);
		// A window that cannot be resized takes its content's natural size, so the tiny default
		// lets the fixed preview and the panel decide how large it is.
		gtk_window_set_default_size(GTK_WINDOW(window_), 1, 1);
		gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
	} else {
		gtk_widget_set_size_request(preview_, 640, 360);
		gtk_widget_set_hexpand(preview_, TRUE);
	}
	gtk_widget_set_visible(preview_, !options_.hidePreview);
	gtk_overlay_set_child(GTK_OVERLAY(previewOverlay_), preview_);
	// The paintable announces new contents when a frame arrives, which makes this the viewer's
	// regular beat: frameShown follows the frame's size and the recording's time from here.
	g_signal_connect_swapped(previewView_->paintable()->paintable(), "invalidate-contents",
				 G_CALLBACK(+[](Viewer *viewer) { viewer->frameShown(); }), this);
	// The format is set before opening, so the session starts at the size asked for, and
	// offerCameras afterwards finds it as the active one.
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
			if (!viewer)
				return;
			// The notification carries the base class; the casts sort out the two kinds this
			// window uses, and other devices are ignored.
			auto device = notification.object<KXDeviceKit::BaseDevice>();
			if (auto microscope = std::dynamic_pointer_cast<RZDevice>(device))
				viewer->deviceConnected(microscope);
			else if (auto stage = std::dynamic_pointer_cast<KXDeviceKit::QD640>(device))
				viewer->stagePanel_->stageConnected(stage);
		}));
	observers_.push_back(center.addObserver(KXDeviceKit::DeviceCenter::DeviceWasDisconnected, nullptr,
						[weak = weak_from_this()](const KXBase::Notification &notification) {
							auto viewer = weak.lock();
							if (!viewer)
								return;
							const auto device = notification.object<KXDeviceKit::BaseDevice>();
							// Every departure goes to both: deviceDisconnected compares the device
							// with the microscope it holds, and the stage panel is told as well.
							viewer->deviceDisconnected(device);
							viewer->stagePanel_->stageDisconnected(device);
						}));
	observers_.push_back(center.addObserver(RZDevice::captureNotification, nullptr,
						[weak = weak_from_this()](const KXBase::Notification &) {
							if (auto viewer = weak.lock())
								viewer->snapshot();
						}));
	// Devices found by this call are announced to the observers added above.
	KXDeviceKit::DeviceCenter::shared().start();
	// A port that hung up is forgotten; when its node is there again (a restarted simulator, a
	// controller switched on again) it is identified again.
	rescanTimer_ = KXBase::Timer::scheduledTimer(2.0, [weak = weak_from_this()](KXBase::Timer &timer) {
		if (auto viewer = weak.lock()) {
			viewer->rescan(true);
			viewer->acquisitionPanel_->update();
		}
		// Each run arms the next one after its work is done, so runs do not pile up when one takes
		// long.
		timer.schedule();
	});

	// The simulation's test hooks, one command a line on standard input.
	if (simulation_) {
		GIOChannel *input = g_io_channel_unix_new(STDIN_FILENO);
		stdinWatch_ = g_io_add_watch(
			input, GIOCondition(G_IO_IN | G_IO_HUP),
			+[](GIOChannel *, GIOCondition, gpointer data) -> gboolean {
				auto *viewer = static_cast<Viewer *>(data);
				char buffer[256];
				// Read straight from the descriptor, not through the channel, whose own buffer
				// could hold back lines the watch would then not announce. The watch fires when
				// there is input, so the read does not block the main loop.
				const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
				// End of input or an error ends the watch. Its number is cleared first, so the
				// destructor does not remove it a second time.
				if (count <= 0) {
					viewer->stdinWatch_ = 0;
					return G_SOURCE_REMOVE;
				}
				// A read may end in the middle of a line. The rest waits here: "unplug cam"
				// followed by "era" and a newline makes one command. Several lines in one read are
				// run one after the other, and text without a newline is not run.
				viewer->stdinPending_.append(buffer, std::size_t(count));
				for (std::size_t end; (end = viewer->stdinPending_.find('\n')) != std::string::npos;) {
					const std::string line = viewer->stdinPending_.substr(0, end);
					viewer->stdinPending_.erase(0, end + 1);
					viewer->readTestCommand(line);
				}
				return G_SOURCE_CONTINUE;
			},
			this);
		g_io_channel_unref(input);
	}
}

// Lists the ports from the environment variable, separated by colons, and then the simulator's.
// Empty entries are skipped: "/tmp/a::/tmp/b" gives two paths, the pass between the colons finding
// end equal to start. The last entry ends at the text's length because the search then finds
// nothing. A path named in both places appears twice.
std::vector<std::filesystem::path> Viewer::knownPorts() const
{
	std::vector<std::filesystem::path> ports;
	if (const char *listed = std::getenv(KXDeviceKit::DeviceCenter::extraPortsVariable)) {
		std::string text = listed;
		for (std::size_t start = 0; start <= text.size();) {
			const std::size_t end = std::min(text.find(':', start), text.size());
			if (end > start)
				ports.emplace_back(text.substr(start, end - start));
			start = end + 1;
		}
	}
	if (simulation_)
		std::ranges::copy(simulation_->ports(), std::back_inserter(ports));
	return ports;
}

// Has ports identified again, in two ways. With forgottenOnly, as the timer calls it, only ports
// whose node exists and that are no longer registered are added. Without it, as the Rescan button
// calls it, a port that is registered but has no device is taken up as well, and the device center
// is asked to retry its own.
void Viewer::rescan(bool forgottenOnly)
{
	auto &manager = KXSerial::SerialPortManager::shared();
	// Rescan: every port the device center gave up on (a udev port's too) is asked again.
	const auto takenUp = forgottenOnly ? std::vector<KXSerial::SerialPortPtr>{} : KXDeviceKit::DeviceCenter::shared().identifyAgain();
	const auto registered = manager.availablePorts();
	const auto &devices = KXDeviceKit::DeviceCenter::shared().devices();
	int asked = int(takenUp.size());
	for (const auto &path : knownPorts()) {
		// The error code keeps a path that cannot be examined from throwing; it counts as not
		// there.
		std::error_code error;
		if (!std::filesystem::exists(path, error))
			continue;
		const bool hasDevice = std::ranges::any_of(devices, [&](const KXDeviceKit::BaseDevicePtr &device) {
			return device->connection()->serialPort()->path() == path;
		});
		const bool isRegistered = std::ranges::any_of(
			registered, [&](const KXSerial::SerialPortPtr &port) { return port->path() == path; });
		const bool isTakenUp = std::ranges::any_of(
			takenUp, [&](const KXSerial::SerialPortPtr &port) { return port->path() == path; });
		// For a port that is registered but has no device, the timer leaves it alone, since it may
		// still be under identification, while the button starts it again. Ports that
		// identifyAgain has just taken up are skipped, so they are neither restarted nor counted
		// twice.
		if (hasDevice || isTakenUp || (forgottenOnly && isRegistered))
			continue;
		// Removed and added again: a port given up on is identified from the start.
		manager.removeVirtualPort(path);
		manager.addVirtualPort(path, KXDeviceKit::DeviceCenter::bridgeVendorID, KXDeviceKit::DeviceCenter::bridgeProductID);
		++asked;
	}
	// The button always gets an answer on the status line. The timer prints only when it found
	// something, or it would add a line every two seconds.
	if (!forgottenOnly)
		say(asked ? "looking again on " + std::to_string(asked) + (asked == 1 ? " port" : " ports")
			  : "every known port has its device");
	else if (asked)
		report("looking again on " + std::to_string(asked) + " forgotten port(s)");
}

/// Test hooks of --simulate: "unplug microscope", "freeze camera", "thaw camera", "exposure MS"
/// (the station camera's), "unplug camera", "plug camera", "acquisition grid RxC" and
/// "acquisition time-lapse COUNT" (the page set up as a person would), "open PATH".
void Viewer::readTestCommand(const std::string &line)
{
	// Commands are read only while simulating, so simulation_ is set here. "exposure 20" is passed
	// on as 0.02 seconds. "acquisition grid 3x4" fills rows and columns and leaves count at 0,
	// which selects the grid; "acquisition time-lapse 5" fails the first pattern and sets count to
	// 5, which selects the time-lapse.
	if (line == "unplug microscope")
		simulation_->unplugMicroscope();
	else if (line == "freeze camera" || line == "thaw camera")
		simulation_->freezeCamera(line == "freeze camera");
	else if (line == "unplug camera")
		simulation_->unplugCamera();
	else if (line == "plug camera")
		simulation_->plugCamera();
	else if (double milliseconds = 0; std::sscanf(line.c_str(), "exposure %lf", &milliseconds) == 1 && milliseconds > 0)
		simulation_->setExposure(milliseconds / 1000);
	else if (int rows = 0, columns = 0, count = 0; std::sscanf(line.c_str(), "acquisition grid %dx%d", &rows, &columns) == 2 ||
						       std::sscanf(line.c_str(), "acquisition time-lapse %d", &count) == 1) {
		// The plan set up on the acquisition page, shown, and where its controls are said.
		if (count > 0)
			acquisitionPanel_->chooseTimeLapse(count, 1);
		else
			acquisitionPanel_->chooseGrid(rows, columns, 20);
		gtk_notebook_set_current_page(GTK_NOTEBOOK(pages_), gtk_notebook_page_num(GTK_NOTEBOOK(pages_), acquisitionPanel_->widget()));
		// The page has just been switched, so its widgets have no final places until the next
		// frame is laid out.
		reportLayoutAfterFrame();
	} else if (line.starts_with("open "))
		openPicture(line.substr(5));
	else if (!line.empty()) {
		// Returns before the "done" line, so a test can tell a command that was carried out from
		// one that was not known.
		report("unknown command: " + line);
		return;
	}
	if (!line.empty())
		report("done: " + line);
}

// Takes the first microscope and ignores others while it is held; one that is ignored is not taken
// up later when the first leaves. The delegate is set before activate(), so the outcome of the
// activation reaches the observer.
void Viewer::deviceConnected(const std::shared_ptr<RZDevice> &microscope)
{
	if (microscope_)
		return;
	microscope_ = microscope;
	microscope_->setDelegate(deviceObserver_);
	// withdraw compares texts, so this must stay the same as the text deviceDisconnected warns
	// with.
	withdraw("microscope disconnected");
	setLabel(deviceLabel_, "Microscope: " + microscope_->name() + " " + microscope_->serialNumber());
	gtk_widget_remove_css_class(deviceLabel_, "error");
	updateActions();
	report("microscope " + microscope_->name() + " connected");
	microscope_->activate();
}

void Viewer::deviceDisconnected(const KXDeviceKit::BaseDevicePtr &device)
{
	// Departures of the stage and of a microscope that was not taken come here too; only the very
	// object held counts.
	if (!microscope_ || device.get() != microscope_.get())
		return;
	// Reset before showMicroscope, which then blanks the values and disables the zoom because it
	// finds no microscope.
	microscope_.reset();
	setLabel(deviceLabel_, "Microscope: disconnected");
	gtk_widget_add_css_class(deviceLabel_, "error");
	showMicroscope();
	gtk_widget_queue_draw(scaleBar_);
	warn("microscope disconnected");
}

// Brings everything that depends on the microscope in line with its present state: actions,
// controls, labels and the scale bar. It reads all values anew, so it may be called at any time
// and with no microscope.
void Viewer::showMicroscope()
{
	updateActions();
	gtk_widget_queue_draw(scaleBar_);
	const bool active = microscope_ && microscope_->isActive();
	gtk_widget_set_sensitive(microscopeControls_, active);
	gtk_widget_set_tooltip_text(microscopeControls_, microscope_ ? (active ? nullptr : "The microscope is not active yet")
								     : "No microscope connected");
	// Nothing of a microscope that is gone, or of a value it has not told, stays on screen.
	const auto position = microscope_ ? microscope_->attributeValue(RZDevice::Attribute::position) : std::nullopt;
	setLabel(positionLabel_, "Position: " + (position ? RZDevice::describe(*position) : std::string("–")));
	// One row of the lens table supplies both the field of view and the working distance, so the
	// two labels cannot come from different zoom positions.
	const auto fov = microscope_ ? microscope_->currentFov() : std::nullopt;
	setLabel(fovLabel_, "Field of view: " + (fov ? fixed(fov->value, 2) + " mm" : std::string("–")));
	setLabel(distanceLabel_, "Working distance: " + (fov ? fixed(fov->workingDistance, 1) + " mm" : std::string("–")));
	// The controls below keep their last look without a microscope; they are greyed out by the
	// sensitivity set above.
	if (!microscope_)
		return;
	const auto capabilities = microscope_->capabilities();
	gtk_widget_set_visible(exposureRow_, capabilities.contains(RZDevice::Capabilities::exposure));
	gtk_widget_set_visible(ledModeChoice_, capabilities.contains(RZDevice::Capabilities::ledMode));
	if (const auto mode = microscope_->attributeValue(RZDevice::Attribute::ledMode)) {
		const auto *number = std::get_if<std::int64_t>(&*mode);
		// A mode that is not in the table makes the search end at the table's size, and a value
		// that is not an integer gives -1. Either way the selection is left as it was.
		const auto index = number ? std::ranges::find(RZDevice::allLedModes, RZDevice::LedMode(*number)) -
						    RZDevice::allLedModes.begin()
					  : -1;
		// Raised only around the selection, so the drop-down's handler takes it as a report from
		// the microscope and sends no command back.
		updatingMicroscopeControls_ = true;
		if (index >= 0 && std::size_t(index) < RZDevice::allLedModes.size())
			gtk_drop_down_set_selected(GTK_DROP_DOWN(ledModeChoice_), guint(index));
		updatingMicroscopeControls_ = false;
	}
}

// Runs for each new picture, so the costly parts are done only on a change. The size is the
// frame's own, not the one shown on screen, because pixel sizes and measurements count in the
// frame's pixels.
void Viewer::frameShown()
{
	const auto source = previewView_->paintable()->sourceDimensions();
	if (source.width != frameWidth_ || source.height != frameHeight_) {
		frameWidth_ = source.width;
		frameHeight_ = source.height;
		gtk_widget_queue_draw(scaleBar_);
		acquisitionPanel_->update();
	}
	showRecordingTime();
	// Tried here as well as on activation, because either the first frame or the microscope may
	// come last.
	pressWhenReady();
}

/// Opens the camera (or none) for the preview, snapshots and recordings.
void Viewer::openCamera(const KXCameraKit::CaptureDevicePtr &device)
{
	// Whatever was open is closed first, also when there is no new camera, so the flag and the
	// library agree before anything else happens.
	camera_->close();
	cameraOpen_ = false;
	if (!device) {
		say("no camera");
		showCameraState("No camera\nConnect a camera: it is offered here as it arrives");
		return;
	}
	const auto opened = camera_->openWithReason(device);
	cameraOpen_ = opened.has_value();
	if (cameraOpen_) {
		// cameraConnected compares against this to recognise a camera that went away while open
		// and that the library brings back itself.
		lastOpenCamera_ = device->uniqueID();
		camera_->startSession();
		const auto size = device->activeFormat().videoDimensions();
		say("camera " + device->localizedName() + " open at " + std::to_string(size.width) + "x" +
		    std::to_string(size.height));
		showCameraState("");
		// Built anew for each camera opened, since each describes its own set of controls.
		buildCameraControls();
	} else {
		const std::string reason = "the camera " + device->localizedName() + " does not open: " + opened.error().description();
		warn(reason);
		showCameraState(reason);
	}
}

/// Sets the camera control a widget of the controls shows to the widget's value.
void Viewer::cameraControlChanged(GtkWidget *input)
{
	// The control's description travels with the widget as a copy made by buildCameraControls, so
	// one handler serves every kind and finds the value by the widget's type. A failure to set it
	// is shown as a warning.
	const auto &control = *static_cast<KXCameraKit::CameraControl *>(g_object_get_data(G_OBJECT(input), "control"));
	double value = 0;
	if (GTK_IS_SWITCH(input)) {
		value = gtk_switch_get_active(GTK_SWITCH(input)) ? 1 : 0;
	} else if (GTK_IS_DROP_DOWN(input)) {
		const guint index = gtk_drop_down_get_selected(GTK_DROP_DOWN(input));
		if (index >= control.menuItems.size())
			return;
		// The camera wants the item's value, not its place in the menu: with items valued 1 and 3,
		// choosing the second sends 3.
		value = control.menuItems[index].first;
	} else {
		value = gtk_range_get_value(GTK_RANGE(input));
	}
	if (const auto set = camera_->setControl(control.name, value); !set)
		warn("the camera's " + control.name + " was not set: " + set.error().description());
}

/// The placeholder over the preview says why there is no picture; empty when there is one.
void Viewer::showCameraState(const std::string &placeholder)
{
	gtk_label_set_text(GTK_LABEL(placeholder_), placeholder.c_str());
	gtk_widget_set_visible(placeholder_, !placeholder.empty());
	// Both texts sit in the middle of the preview, so the stall notice makes way for the
	// placeholder.
	if (!placeholder.empty())
		gtk_widget_set_visible(stallLabel_, FALSE);
	// Callers set cameraOpen_ before they call this, as the camera's actions are enabled by it
	// here.
	updateActions();
}

// The choice is refilled before anything is opened, so a camera that is not opened can still be
// chosen by hand.
void Viewer::cameraConnected(const KXCameraKit::CaptureDevicePtr &device)
{
	say("camera " + device->localizedName() + " connected");
	offerCameras(camera_->cameras(), cameraOpen_ ? camera_->activeCamera() : nullptr);
	// One arriving while none shows is opened at once; the one that left while open the library
	// reopens itself, after this call.
	const bool returning = device->uniqueID() == lastOpenCamera_ && camera_->reopensReturningCamera();
	if (!cameraOpen_ && !camera_->activeCamera() && !returning)
		openCamera(device);
}

void Viewer::cameraDisconnected(const KXCameraKit::CaptureDevicePtr &device)
{
	// Tells whether the camera that left was the one in use: the flag still says open, but the
	// library has no active camera any more. When a second, unused camera is unplugged, the active
	// one is still there, so this is false and only a message follows.
	const bool wasOpen = cameraOpen_ && !camera_->activeCamera();
	offerCameras(camera_->cameras(), cameraOpen_ && !wasOpen ? camera_->activeCamera() : nullptr);
	if (!wasOpen) {
		say("camera " + device->localizedName() + " disconnected");
		return;
	}
	cameraOpen_ = false;
	// Resets the record button and gives the reason. This comes before the camera's own warning,
	// so the banner ends up showing that the camera is gone.
	if (camera_->isRecording())
		recordingEnded("the camera was disconnected");
	warn("camera " + device->localizedName() + " disconnected");
	showCameraState("Camera " + device->localizedName() + " disconnected\nIt is opened again when it comes back");
}

// The flag is cleared first, so that showCameraState disables the camera's actions. It also lets
// cameraChosen open the same camera and format again, which it would otherwise pass over as
// already running.
void Viewer::cameraFailed(const std::string &reason)
{
	cameraOpen_ = false;
	warn("the camera failed: " + reason);
	showCameraState("The camera failed\n" + reason + "\nChoose it again above to retry");
}

// A stall is not a closed camera: cameraOpen_ stays set and the actions stay enabled while the
// library works on it. The text that is warned with and the one withdrawn must match for the
// banner to go away when frames return.
void Viewer::cameraStalled(bool stalled)
{
	if (stalled) {
		const auto now = g_date_time_new_now_local();
		char *time = g_date_time_format(now, "%H:%M:%S");
		gtk_label_set_text(GTK_LABEL(stallLabel_),
				   (std::string("Camera stalled: no frames since ") + time + "\nOpening it again…").c_str());
		g_free(time);
		g_date_time_unref(now);
		warn("camera stalled: no frames come");
	} else {
		withdraw("camera stalled: no frames come");
		say("camera frames come again");
	}
	gtk_widget_set_visible(stallLabel_, stalled);
}

/// The camera's own controls, as it describes them: a slider for a number, a switch for a
/// boolean and a choice for a menu; each set live.
void Viewer::buildCameraControls()
{
	// Takes the first child away until none is left; the controls of the previous camera go with
	// their attached data.
	while (GtkWidget *child = gtk_widget_get_first_child(cameraControlsBox_))
		gtk_box_remove(GTK_BOX(cameraControlsBox_), child);
	const auto controls = camera_->controls();
	// A failure to read the controls and an empty set look the same on the page, but only the
	// failure has a reason, which goes into the tooltip.
	if (!controls || controls->empty()) {
		GtkWidget *none = gtk_label_new("This camera offers no controls here");
		if (!controls)
			gtk_widget_set_tooltip_text(none, controls.error().description().c_str());
		gtk_label_set_xalign(GTK_LABEL(none), 0);
		gtk_label_set_wrap(GTK_LABEL(none), TRUE);
		gtk_label_set_width_chars(GTK_LABEL(none), 1);
		gtk_box_append(GTK_BOX(cameraControlsBox_), none);
		return;
	}
	for (const auto &control : *controls) {
		GtkWidget *row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
		GtkWidget *label = gtk_label_new(control.label.empty() ? control.name.c_str() : control.label.c_str());
		gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
		gtk_label_set_width_chars(GTK_LABEL(label), 12);
		gtk_label_set_max_width_chars(GTK_LABEL(label), 12);
		gtk_label_set_xalign(GTK_LABEL(label), 0);
		gtk_box_append(GTK_BOX(row), label);
		// Each branch makes the widget, sets it to the camera's present value and names the signal
		// to listen to. The signal is connected only after that, so filling in the values sends
		// nothing to the camera.
		GtkWidget *input = nullptr;
		const char *signal = nullptr;
		if (control.kind == KXCameraKit::CameraControl::Kind::boolean) {
			input = gtk_switch_new();
			gtk_switch_set_active(GTK_SWITCH(input), control.value != 0);
			signal = "notify::active";
		} else if (control.kind == KXCameraKit::CameraControl::Kind::menu) {
			GtkStringList *items = gtk_string_list_new(nullptr);
			// If no item has the camera's value, the first one is shown.
			guint chosen = 0;
			for (std::size_t index = 0; index < control.menuItems.size(); ++index) {
				gtk_string_list_append(items, control.menuItems[index].second.c_str());
				if (control.menuItems[index].first == control.value)
					chosen = guint(index);
			}
			input = gtk_drop_down_new(G_LIST_MODEL(items), nullptr);
			gtk_drop_down_set_selected(GTK_DROP_DOWN(input), chosen);
			signal = "notify::selected";
		} else {
			// GTK needs a maximum above the minimum, so a control with no range gets one of 1. A
			// control that names no step moves by a hundredth of its range: 0 to 200 goes in steps
			// of 2.
			input = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, control.minimum,
							 std::max(control.maximum, control.minimum + 1),
							 control.step > 0 ? control.step : (control.maximum - control.minimum) / 100);
			gtk_range_set_value(GTK_RANGE(input), control.value);
			gtk_widget_set_hexpand(input, TRUE);
			signal = "value-changed";
		}
		gtk_widget_set_sensitive(input, !control.isReadOnly);
		gtk_widget_set_tooltip_text(input, control.unit.empty() ? nullptr : control.unit.c_str());
		// A copy, because the list of controls ends with this function while the widget lives on.
		// The widget deletes it.
		g_object_set_data_full(
			G_OBJECT(input), "control", new KXCameraKit::CameraControl(control),
			+[](gpointer data) { delete static_cast<KXCameraKit::CameraControl *>(data); });
		// A slider's signal has no parameter, the others' notifications have one.
		if (GTK_IS_RANGE(input))
			g_signal_connect(input, signal, G_CALLBACK(+[](GtkWidget *input, gpointer data) {
						 static_cast<Viewer *>(data)->cameraControlChanged(input);
					 }),
					 this);
		else
			g_signal_connect(input, signal, G_CALLBACK(+[](GtkWidget *input, GParamSpec *, gpointer data) {
						 static_cast<Viewer *>(data)->cameraControlChanged(input);
					 }),
					 this);
		gtk_box_append(GTK_BOX(row), input);
		gtk_box_append(GTK_BOX(cameraControlsBox_), row);
	}
}

/// Fills the header bar's choice with every camera and format, the open one chosen.
void Viewer::offerCameras(const std::vector<KXCameraKit::CaptureDevicePtr> &cameras,
			  const KXCameraKit::CaptureDevicePtr &open)
{
	// One entry for each format of each camera, added to the names and to cameraChoices_ in step,
	// so the drop-down's index finds both. With two formats on the first camera and three on the
	// second, the second camera's first format is entry 2. The constant set below for chosen means
	// that nothing is selected; it stays when open is null or is not in the list.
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
	// Setting the model takes a reference of its own, unlike making a drop-down with one, so this
	// one has to be released.
	g_object_unref(names);
	gtk_drop_down_set_selected(GTK_DROP_DOWN(cameraChoice_), chosen);
	offeringCameras_ = false;
	gtk_widget_set_sensitive(cameraChoice_, !cameraChoices_.empty());
	gtk_widget_set_tooltip_text(cameraChoice_, cameraChoices_.empty() ? "No camera" : "Camera and picture size");
}

/// The user chose another camera or size in the header bar.
void Viewer::cameraChosen(guint index)
{
	// The index test also covers an empty selection, which is larger than any list.
	if (offeringCameras_ || index >= cameraChoices_.size())
		return;
	const auto &[device, format] = cameraChoices_[index];
	// The entry already running is left alone, since opening it again would interrupt the preview.
	// If the camera is closed or its session has stopped, the same entry does open it again.
	if (cameraOpen_ && device->activeFormat() == format && camera_->isRunning())
		return;
	// The lock returns an error, so a false result means it is held. If it cannot be had, the
	// camera is opened with the format it already has.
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
		// Leaving the loop here, or when the format is refused, ends at the warning below; only
		// success returns before it. Later formats of the same size are not tried.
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
	// The first thing missing is the reason given. The field of view counts as well as the device,
	// because zoom() moves along the lens table and can do nothing without a current row.
	std::string microscopeReason;
	if (!microscope_)
		microscopeReason = "No microscope connected";
	else if (!microscope_->isActive())
		microscopeReason = "The microscope is not active yet";
	else if (!microscope_->currentFov())
		microscopeReason = "The microscope's lens has no field-of-view table";
	const std::string cameraReason = cameraOpen_ ? "" : "No camera";
	for (const auto &[name, button] : actionButtons_) {
		// An empty reason stands for enabled, so the button's state and its tooltip cannot
		// disagree. The two zoom buttons depend on the microscope, the others in the list on the
		// camera.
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
	// The button's label is asked too: after Stop the library may still count as recording while
	// it finishes the file, and the time must not come back on the next frame.
	const bool recording = camera_ && camera_->isRecording() &&
			       std::string_view(gtk_button_get_label(GTK_BUTTON(recordButton_))) == "Stop";
	gtk_widget_set_visible(recordingLabel_, recording);
	if (!recording) {
		shownRecordingSeconds_ = -1;
		return;
	}
	const long seconds = long(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
										   recordingStart_)
					  .count());
	// Called with each frame, but the label is rewritten only when the second changes.
	if (seconds == shownRecordingSeconds_)
		return;
	shownRecordingSeconds_ = seconds;
	char markup[160];
	// Minutes are not split into hours: 125 seconds show as 2:05 and 3725 as 62:05.
	std::snprintf(markup, sizeof markup,
		      "<span background=\"#000000\" foreground=\"#ff4040\" weight=\"bold\"> ● REC %ld:%02ld </span>",
		      seconds / 60, seconds % 60);
	gtk_label_set_markup(GTK_LABEL(recordingLabel_), markup);
}

/// The size of a frame's pixel on the specimen: the field of view of the zoom's row, in
/// millimetres, across the frame's width (see docs/calibration.md).
std::optional<double> Viewer::pixelSizeMicrometres() const
{
	// Gives nothing without a microscope, a frame or a row for the lens; testing the frame's width
	// also keeps the division below from dividing by zero. A field of 4.8 mm across 1920 pixels
	// gives 2.5 µm per pixel.
	if (!microscope_ || frameWidth_ <= 0)
		return std::nullopt;
	const auto fov = microscope_->currentFov();
	if (!fov)
		return std::nullopt;
	return fov->value * 1000 / frameWidth_;
}

// Draws the bar at the picture's lower edge, for the scale at which the picture is shown now. It
// runs with each redraw of the overlay and draws nothing while any of the sizes it needs is
// unknown.
void Viewer::drawScaleBar(cairo_t *cairo, int width, int height)
{
	const auto pixelSize = pixelSizeMicrometres();
	if (!pixelSize || frameHeight_ <= 0)
		return;
	// Where the preview draws the picture: the scale bar's area lies over the preview's.
	const auto picture = previewView_->pictureBounds();
	// While a new layout settles, the overlay and the preview may differ in size for a moment; the
	// picture's rectangle would then not fit this area's coordinates.
	if (picture.width <= 0 || width != gtk_widget_get_width(preview_) || height != gtk_widget_get_height(preview_))
		return;
	const int shownWidth = picture.width;
	// Screen pixels for each frame pixel. A 1920 pixel frame shown 960 wide gives 0.5, and the bar
	// may then be at most 240 screen pixels long.
	const double shown = double(shownWidth) / frameWidth_;
	const int left = picture.x, bottom = picture.y + picture.height;
	const auto bar = ScaleBar::fitting(*pixelSize, shown, int(shownWidth * scaleBarShare));
	if (!bar)
		return;
	const auto [barX, barY] = bar->draw(cairo, left, bottom);

	char line[160];
	std::snprintf(line, sizeof line, "scale bar %s %d px at %d,%d; pixel %.6f µm shown at %.6f", bar->label.c_str(),
		      bar->screenPixels, barX, barY, *pixelSize, shown);
	// The overlay is redrawn often with the same bar; the line is printed only when something in
	// it changed.
	if (line != reportedScaleBar_) {
		reportedScaleBar_ = line;
		report(line);
	}
}

// Empties the list and fills it again in the order the media manager gives, which the page's title
// and the "newest" in the message rely on. A directory that cannot be read shows as an empty list.
void Viewer::refreshList(MediaManager::Directory kind)
{
	const bool images = kind == MediaManager::Directory::image;
	GtkListBox *list = GTK_LIST_BOX(images ? imageList_ : movieList_);
	while (GtkListBoxRow *row = gtk_list_box_get_row_at_index(list, 0))
		gtk_list_box_remove(list, GTK_WIDGET(row));
	const auto urls = MediaManager::shared()->fileURLs(kind).value_or(std::vector<KXBase::URL>{});
	for (std::size_t index = 0; index < urls.size(); ++index) {
		const auto &url = urls[index];
		GtkWidget *line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
		// Pictures get a thumbnail, decoded at its small size; movies their first frame, which
		// GTK's media file shows once it has decoded it.
		if (GdkPixbuf *small = images ? gdk_pixbuf_new_from_file_at_scale(url.path().c_str(), 48, 27, TRUE, nullptr) : nullptr) {
			// The texture keeps the pixels and the picture keeps the texture, so both references
			// made here are released. A picture file that cannot be decoded gives no pixbuf, and
			// its row shows just the name.
			GdkTexture *texture = gdk_texture_new_for_pixbuf(small);
			gtk_box_append(GTK_BOX(line), gtk_picture_new_for_paintable(GDK_PAINTABLE(texture)));
			g_object_unref(texture);
			g_object_unref(small);
		} else if (!images && index < movieThumbnails) {
			// Played muted until it is prepared, then paused: the picture keeps the frame shown.
			GtkMediaStream *movie = gtk_media_file_new_for_filename(url.path().c_str());
			gtk_media_stream_set_muted(movie, TRUE);
			g_signal_connect(movie, "notify::prepared", G_CALLBACK(+[](GtkMediaStream *stream, GParamSpec *, gpointer) {
						 if (gtk_media_stream_is_prepared(stream))
							 gtk_media_stream_pause(stream);
					 }),
					 nullptr);
			gtk_media_stream_play(movie);
			GtkWidget *picture = gtk_picture_new_for_paintable(GDK_PAINTABLE(movie));
			gtk_widget_set_size_request(picture, 48, 27);
			gtk_box_append(GTK_BOX(line), picture);
			g_object_unref(movie);
		}
		GtkWidget *label = gtk_label_new(url.lastPathComponent().c_str());
		gtk_label_set_xalign(GTK_LABEL(label), 0);
		// Cut in the middle, so the start of the name and its extension both stay visible.
		gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_MIDDLE);
		gtk_box_append(GTK_BOX(line), label);
		gtk_list_box_append(list, line);
		// The list wraps the line in a row, which the activation hands over.
		g_object_set_data_full(G_OBJECT(gtk_widget_get_parent(line)), "uri", g_strdup(url.absoluteString().c_str()),
				       g_free);
	}
	reportLayout();
	// Printed only: the status line keeps what the user did (a snapshot's confirmation with its
	// scale), which a list's refresh would replace at once.
	report("listed " + std::to_string(urls.size()) + (images ? " images" : " movies") +
	       (urls.empty() ? std::string() : ", newest " + urls.front().lastPathComponent()));
}

// Moves one row along the lens table; direction is +1 to zoom in and -1 to zoom out. Nothing
// happens without an active microscope, a table or a known current row.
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
	// From row 2, zooming in goes to row 1 and zooming out to row 3. At row 0, zooming in would
	// give -1 and is held at 0, so the move is sent again to the same place.
	const auto index = std::clamp<std::ptrdiff_t>((row - table->begin()) - direction, 0, std::ptrdiff_t(table->size()) - 1);
	const RZDevice::Fov &target = (*table)[std::size_t(index)];
	say("zoom to " + fixed(target.value, 2) + " mm field of view");
	microscope_->performAction(RZDevice::Action::goTo(target.position));
}

// The raw value is two bits, 1 for mirrored and 2 for upside down, so counting up by one modulo 4
// runs through the four combinations. centreOn and drawClipping test the same bits, and the names
// below are in the order of the values.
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
			// Uses the width of this very frame, not frameWidth_, which follows the preview.
			// Without a row, or if no scale can be made from it, the picture is saved with no
			// scale.
			auto scale = row ? KXMediaKit::ImageScale::fromFieldOfView(row->value, frame->width()) : std::nullopt;
			if (scale) {
				scale->zoomPosition = row->position;
				scale->workingDistanceMillimetres = row->workingDistance;
			}
			viewer->saveSnapshot(frame, scale);
		});
	};
	// Without an active microscope there is no zoom to wait for, so the picture is taken at once.
	if (microscope_ && microscope_->isActive())
		microscope_->whenZoomSettled(zoomSettleTimeLimit, capture);
	else
		capture(std::nullopt);
}

// Turns the frame into an image, attaches scale and measurements and hands it to the media
// manager. Whatever stops it before that ends in a warning that gives the reason.
void Viewer::saveSnapshot(const KXCameraKit::PixelBufferPtr &frame, const std::optional<KXMediaKit::ImageScale> &scale)
{
	// The row length is passed separately because rows may be padded beyond their pixels. The
	// fourth byte of each pixel is ignored, so it cannot make the picture transparent.
	auto image = KXMediaKit::Image::fromPixels(frame->bytes(), frame->width(), frame->height(), frame->bytesPerRow(),
						   KXMediaKit::Image::PixelFormat::bgra8, KXMediaKit::Image::Alpha::ignored);
	if (!image) {
		warn("snapshot could not be saved: the frame has no pixels");
		return;
	}
	image->setScale(scale);
	// Asked before saving, so the warning can give the reason remembered from setDirectory or from
	// the directory's removal.
	const auto directory = MediaManager::shared()->directoryURL(MediaManager::Directory::image);
	if (!directory) {
		warn("snapshot not saved: " + (imageDirectoryProblem_.empty() ? "no image directory" : imageDirectoryProblem_));
		return;
	}
	const std::string scaleText = scale ? fixed(scale->pixelWidthMicrometres, 3) + " µm per pixel" : "no scale";
	// The measurements go with the picture, as JSON in a text of its own: only with a scale,
	// which their lengths need.
	std::optional<KXMediaKit::ImageConverter::Metadata> metadata;
	if (scale && !measurements_.empty())
		metadata = KXMediaKit::ImageConverter::Metadata{
			{ measurementsMetadataKey, measurementsJson(measurements_, scale->pixelWidthMicrometres) }
		};
	// Encoded on a worker: a large PNG takes long enough to stall the preview otherwise.
	MediaManager::shared()->saveImageWithReason(*image, metadata, std::nullopt, KXMediaKit::BitmapFileType::png,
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

// Starts or stops by what the camera says it is doing, not by the button's label. On stopping, the
// button is reset at once, while the file arrives later through the camera observer.
void Viewer::record()
{
	if (camera_->isRecording()) {
		camera_->finishRecording();
		recordingEnded(std::nullopt);
		return;
	}
	if (const auto started = camera_->startRecordingWithReason()) {
		// Taken only after a successful start, from the steady clock, so a change of the system's
		// time does not disturb the time shown.
		recordingStart_ = std::chrono::steady_clock::now();
		gtk_button_set_label(GTK_BUTTON(recordButton_), "Stop");
		report("recording into " + started->lastPathComponent());
	} else {
		warn("recording could not start: " + started.error().description());
	}
}

// May run twice for one recording, from record() and again when the file is finished; the second
// call finds everything reset and adds only the failure, if there is one.
void Viewer::recordingEnded(const std::optional<std::string> &failure)
{
	gtk_button_set_label(GTK_BUTTON(recordButton_), "Record");
	// Hidden now: the library may still be finishing the file, and no frame may come to update it.
	gtk_widget_set_visible(recordingLabel_, FALSE);
	// No second has this value, so the next recording writes its label from second 0.
	shownRecordingSeconds_ = -1;
	if (failure)
		warn("the recording ended: " + *failure);
}

// Hands the kept copy to the media manager and removes it in the completion, not earlier, because
// saving may still read it until then. It is removed whether or not the save worked, and also when
// the viewer has gone.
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

// Runs the presses given on the command line once, from whichever caller is the first to find
// every condition met. Without a simulation a microscope is not waited for.
void Viewer::pressWhenReady()
{
	// Pressed once the window is laid out and shows pictures, and the simulated microscope is
	// active, as a person would.
	const bool microscopeReady = !simulation_ || (microscope_ && microscope_->isActive() && microscope_->currentFov());
	if (pressed_ || gtk_widget_get_width(preview_) == 0 || frameWidth_ == 0 || !microscopeReady)
		return;
	// Set before the actions run, because one of them may lead back here and would press
	// everything again.
	pressed_ = true;
	reportLayout();
	for (const auto &action : options_.press) {
		report("pressing " + action);
		g_action_group_activate_action(G_ACTION_GROUP(application_), action.c_str(), nullptr);
	}
}

// Prints each visible widget as its name, its place and its size, whole pixels only, in the form
// "record at 900,12 88x34".
void Viewer::reportLayout() const
{
	// Where the preview and the list sit in the window's X surface, for a test reading a
	// screenshot: the header bar's shadow and border lie between the surface and the window.
	double surfaceX = 0, surfaceY = 0;
	gtk_native_get_surface_transform(GTK_NATIVE(window_), &surfaceX, &surfaceY);
	for (const auto &[name, widget] :
	     { std::pair{ "preview", preview_ }, std::pair{ "list", imageList_ }, std::pair{ "movies", movieList_ },
	       std::pair{ "status", statusLabel_ },
	       std::pair{ "banner", banner_ }, std::pair{ "device", deviceLabel_ }, std::pair{ "position", positionLabel_ },
	       std::pair{ "fov", fovLabel_ }, std::pair{ "distance", distanceLabel_ },
	       std::pair{ "snapshot", actionButton("snapshot") }, std::pair{ "record", recordButton_ },
	       std::pair{ "start", acquisitionPanel_->button(AcquisitionPanel::Button::start) },
	       std::pair{ "pause", acquisitionPanel_->button(AcquisitionPanel::Button::pause) },
	       std::pair{ "cancel", acquisitionPanel_->button(AcquisitionPanel::Button::cancel) },
	       std::pair{ "progress", acquisitionPanel_->progressBar() } }) {
		// Widgets on a page not in front are not mapped and are left out. The first lists are
		// filled before the preview is made, so a missing widget must be passed over too.
		if (!widget || !gtk_widget_get_mapped(widget))
			continue;
		graphene_rect_t bounds;
		if (gtk_widget_compute_bounds(widget, window_, &bounds))
			report(std::string(name) + " at " + std::to_string(int(bounds.origin.x + surfaceX)) + "," +
			       std::to_string(int(bounds.origin.y + surfaceY)) + " " + std::to_string(int(bounds.size.width)) +
			       "x" + std::to_string(int(bounds.size.height)));
	}
}

/// The frame's pixel under a point of the preview (its widget's coordinates), if on the picture.
std::optional<Measurement::Point> Viewer::framePoint(double x, double y) const
{
	// Takes the picture's offset away and scales up to the frame. With the picture at x 10 and 960
	// wide for a 1920 pixel frame, x 490 is pixel 960. Points on the bars around the picture give
	// nothing; its right and lower edges still count.
	const auto picture = previewView_->pictureBounds();
	if (picture.width <= 0 || picture.height <= 0 || frameWidth_ <= 0 || frameHeight_ <= 0)
		return std::nullopt;
	const double fx = (x - picture.x) * frameWidth_ / picture.width;
	const double fy = (y - picture.y) * frameHeight_ / picture.height;
	if (fx < 0 || fy < 0 || fx > frameWidth_ || fy > frameHeight_)
		return std::nullopt;
	return Measurement::Point{ fx, fy };
}

// The inverse of framePoint. Measurements are kept in the frame's pixels and brought back through
// this for each drawing, so they stay on the same detail when the window is resized.
Measurement::Point Viewer::widgetPoint(const Measurement::Point &point) const
{
	const auto picture = previewView_->pictureBounds();
	if (frameWidth_ <= 0 || frameHeight_ <= 0)
		return point;
	return { picture.x + point.first * picture.width / frameWidth_, picture.y + point.second * picture.height / frameHeight_ };
}

void Viewer::setTool(Tool tool)
{
	tool_ = tool;
	// A measurement half drawn with the old tool is dropped, so the new tool cannot continue it.
	drawing_.reset();
	// A key has to move the drop-down along. That fires the drop-down's signal, which calls this
	// method again; the second call finds the two equal, and the round ends there.
	if (guint(tool) != gtk_drop_down_get_selected(GTK_DROP_DOWN(toolChoice_)))
		gtk_drop_down_set_selected(GTK_DROP_DOWN(toolChoice_), guint(tool));
	const char *const names[] = { "centre the stage", "line", "rectangle", "angle" };
	report(std::string("tool ") + names[int(tool)]);
	gtk_widget_queue_draw(scaleBar_);
}

/// The arrow keys jog the stage by the chosen step; c, l, r and a choose the tool, Escape drops
/// the measurement being drawn and Delete clears them all.
bool Viewer::keyPressed(guint key)
{
	switch (key) {
	case GDK_KEY_Left:
	case GDK_KEY_Right:
	case GDK_KEY_Up:
	case GDK_KEY_Down:
		// When the stage cannot move, the key is not used up, so the arrows still work in the
		// lists and other widgets.
		if (!stagePanel_->isReady())
			return false;
		stagePanel_->jog(key == GDK_KEY_Left ? -1 : key == GDK_KEY_Right ? 1
										 : 0,
				 key == GDK_KEY_Up ? -1 : key == GDK_KEY_Down ? 1
									      : 0);
		return true;
	case GDK_KEY_c:
		setTool(Tool::centre);
		return true;
	case GDK_KEY_l:
		setTool(Tool::line);
		return true;
	case GDK_KEY_r:
		setTool(Tool::rectangle);
		return true;
	case GDK_KEY_a:
		setTool(Tool::angle);
		return true;
	case GDK_KEY_h:
	case GDK_KEY_x: {
		GtkWidget *toggle = key == GDK_KEY_h ? histogramSwitch_ : clippingSwitch_;
		// Flips the check button instead of the setting behind it: its signal calls
		// followExposure, so the key and the mouse take the same way.
		gtk_check_button_set_active(GTK_CHECK_BUTTON(toggle), !gtk_check_button_get_active(GTK_CHECK_BUTTON(toggle)));
		return true;
	}
	case GDK_KEY_Escape:
		drawing_.reset();
		gtk_widget_queue_draw(scaleBar_);
		return true;
	case GDK_KEY_Delete:
		measurements_.clear();
		drawing_.reset();
		gtk_label_set_text(GTK_LABEL(measureLabel_), "");
		gtk_widget_queue_draw(scaleBar_);
		report("measurements cleared");
		return true;
	default:
		return false;
	}
}

// The start is kept in the widget's coordinates for pressEnded, also for the centring tool, which
// draws nothing. A press beside the picture begins no measurement, but an angle waiting for its
// second arm stays.
void Viewer::pressBegan(double x, double y)
{
	pressStart_ = Measurement::Point{ x, y };
	if (tool_ == Tool::centre)
		return;
	const auto point = framePoint(x, y);
	if (!point)
		return;
	// An angle's first press sets its vertex and first arm; the next one its second arm.
	if (tool_ == Tool::angle && drawing_ && drawing_->points.size() == 2) {
		drawing_->points.push_back(*point);
	} else {
		const auto kind = tool_ == Tool::line	     ? Measurement::Kind::line
				  : tool_ == Tool::rectangle ? Measurement::Kind::rectangle
							     : Measurement::Kind::angle;
		// Both points start at the press, and the last one then follows the pointer. An angle goes
		// from vertex and vertex to vertex and first arm; the next press adds the third point.
		drawing_ = Measurement{ kind, { *point, *point } };
	}
	gtk_widget_queue_draw(scaleBar_);
}

void Viewer::pressMoved(double x, double y)
{
	if (!drawing_)
		return;
	// Off the picture the last point stays where it was, so a measurement cannot reach beyond the
	// frame.
	if (const auto point = framePoint(x, y)) {
		drawing_->points.back() = *point;
		gtk_widget_queue_draw(scaleBar_);
	}
}

// Ends a press in one of three ways: a click with the centring tool moves the stage, a slip is
// dropped, and a finished measurement is stored, shown and reported.
void Viewer::pressEnded(double x, double y)
{
	// Measured on screen, so it does not depend on how large the picture is shown: a move of 3 by
	// 2 pixels is 3.6 and still a click, 3 by 3 is 4.2 and a drag.
	const bool click = pressStart_ && std::hypot(x - pressStart_->first, y - pressStart_->second) < clickTolerance;
	pressStart_.reset();
	if (tool_ == Tool::centre) {
		if (click)
			centreOn(x, y);
		return;
	}
	if (!drawing_)
		return;
	pressMoved(x, y);
	// A line or rectangle of no size, or an angle's first arm without length, is a slip.
	if (drawing_->points.size() == 2 && click) {
		drawing_.reset();
		gtk_widget_queue_draw(scaleBar_);
		return;
	}
	// After its first arm an angle is not complete; it stays in drawing_ for the next press to go
	// on with.
	if (!drawing_->isComplete())
		return;
	measurements_.push_back(*drawing_);
	drawing_.reset();
	const auto pixelSize = pixelSizeMicrometres();
	const auto &measured = measurements_.back();
	// An angle does not depend on the pixel size, so any scale will do for its text; lengths and
	// areas are given only with a real one.
	const std::string text = pixelSize				     ? measured.text(*pixelSize)
				 : measured.kind == Measurement::Kind::angle ? measured.text(1)
									     : "no scale";
	gtk_label_set_text(GTK_LABEL(measureLabel_), (std::string(Measurement::name(measured.kind)) + ": " + text).c_str());
	// Where it was drawn, in the window's X surface as reportLayout() gives places.
	std::string points;
	graphene_rect_t area;
	double surfaceX = 0, surfaceY = 0;
	gtk_native_get_surface_transform(GTK_NATIVE(window_), &surfaceX, &surfaceY);
	// If the place cannot be found, the origin is taken as zero, so the fields below are not read
	// without a value.
	if (!gtk_widget_compute_bounds(scaleBar_, window_, &area))
		graphene_rect_init(&area, 0, 0, 0, 0);
	for (const auto &point : measured.points) {
		const auto shown = widgetPoint(point);
		points += " " + std::to_string(int(std::floor(shown.first + area.origin.x + surfaceX))) + "," +
			  std::to_string(int(std::floor(shown.second + area.origin.y + surfaceY)));
	}
	say(std::string("measured ") + Measurement::name(measured.kind) + " " + text + " at" + points);
	gtk_widget_queue_draw(scaleBar_);
}

/// Moves the stage so that the point clicked comes to the picture's centre.
void Viewer::centreOn(double x, double y)
{
	// Tests come before anything moves, and each gives its own reason except a click beside the
	// picture, which is silently ignored.
	const auto pixelSize = pixelSizeMicrometres();
	const auto point = framePoint(x, y);
	if (!point)
		return;
	if (!pixelSize) {
		warn("the stage is not moved: the picture has no scale without the microscope's field of view");
		return;
	}
	if (!stagePanel_->isReady()) {
		// The acquisition holds the stage panel through setBusy, so the panel is not ready in
		// either case and the running acquisition tells the two apart.
		warn(acquisitionPanel_->isRunning() ? "the stage is not moved: the acquisition drives it"
						    : "the stage is not moved: no stage is active");
		return;
	}
	// The offset as the camera sees it: the preview shows the frame flipped.
	double dx = (point->first - frameWidth_ / 2.0) * *pixelSize;
	double dy = (point->second - frameHeight_ / 2.0) * *pixelSize;
	const auto flips = camera_->flipOptions().rawValue();
	if (flips & 1)
		dx = -dx;
	if (flips & 2)
		dy = -dy;
	// Turns the offset from the picture's axes into the stage's own, by how the calibration says
	// the camera lies.
	const auto [stageX, stageY] = stageOffsetForPicture(stagePanel_->calibration().orientation, dx, dy);
	stagePanel_->moveBy(stageX, stageY);
	say("centring on the point clicked: the stage moves by " + fixed(stageX, 1) + " µm, " + fixed(stageY, 1) + " µm");
}

void Viewer::drawMeasurements(cairo_t *cairo)
{
	const auto pixelSize = pixelSizeMicrometres();
	// Pointers into measurements_, good for this one drawing, during which the vector does not
	// change. The measurement being drawn comes last and so lies on top.
	std::vector<const Measurement *> shown;
	for (const auto &measurement : measurements_)
		shown.push_back(&measurement);
	if (drawing_)
		shown.push_back(&*drawing_);
	for (const Measurement *measurement : shown) {
		std::vector<Measurement::Point> points;
		for (const auto &point : measurement->points) {
			const auto at = widgetPoint(point);
			// Through the pixels' centres, so a line one pixel wide stays sharp.
			points.emplace_back(std::floor(at.first) + 0.5, std::floor(at.second) + 0.5);
		}
		// Yellow, 1 pixel wide: a test finds its ends in a screenshot.
		cairo_set_source_rgb(cairo, 1, 0.85, 0);
		cairo_set_line_width(cairo, 1);
		if (measurement->kind == Measurement::Kind::rectangle && points.size() == 2) {
			// The two corners may have been drawn in any direction: from 50,80 to 20,30 becomes a
			// rectangle at 20,30, 30 wide and 50 high.
			cairo_rectangle(cairo, std::min(points[0].first, points[1].first), std::min(points[0].second, points[1].second),
					std::abs(points[1].first - points[0].first), std::abs(points[1].second - points[0].second));
		} else if (measurement->kind == Measurement::Kind::angle) {
			// Both arms start at the first point. While the first arm is being drawn there is just
			// one, so this loop also shows an unfinished angle.
			for (std::size_t arm = 1; arm < points.size(); ++arm) {
				cairo_move_to(cairo, points[0].first, points[0].second);
				cairo_line_to(cairo, points[arm].first, points[arm].second);
			}
		} else if (points.size() == 2) {
			cairo_move_to(cairo, points[0].first, points[0].second);
			cairo_line_to(cairo, points[1].first, points[1].second);
		}
		cairo_stroke(cairo);
		// A measurement still being drawn shows its lines without a value.
		if (!measurement->isComplete() || points.empty())
			continue;
		const std::string text = measurement->kind == Measurement::Kind::angle ? measurement->text(1)
					 : pixelSize				       ? measurement->text(*pixelSize)
										       : "";
		if (text.empty())
			continue;
		// The value on a black plate below the last point.
		cairo_select_font_face(cairo, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
		cairo_set_font_size(cairo, 13);
		cairo_text_extents_t extents;
		cairo_text_extents(cairo, text.c_str(), &extents);
		// Kept on the picture: a plate past its edge would be cut.
		const auto picture = previewView_->pictureBounds();
		const double plateWidth = extents.x_advance + 8;
		// For a picture from 0 to 960 and a plate 60 wide, a point at 950 would put the plate at
		// 956; it is held at 900. The outer maximum comes last, so a plate wider than the picture
		// starts at its left edge.
		const double plateX = std::max(double(picture.x), std::min(points.back().first + 6,
									   picture.x + picture.width - plateWidth));
		const double plateY = std::max(double(picture.y), std::min(points.back().second + 6, picture.y + picture.height - 20.0));
		cairo_set_source_rgb(cairo, 0, 0, 0);
		cairo_rectangle(cairo, plateX, plateY, plateWidth, 20);
		cairo_fill(cairo);
		cairo_set_source_rgb(cairo, 1, 0.85, 0);
		cairo_move_to(cairo, plateX + 4, plateY + 15);
		cairo_show_text(cairo, text.c_str());
	}
}

// Reads both switches and starts or stops the camera's frame output to suit. It runs after either
// changes, so the output may be started again while it is already on, with the same queue.
void Viewer::followExposure()
{
	const bool histogram = gtk_check_button_get_active(GTK_CHECK_BUTTON(histogramSwitch_));
	const bool clipping = gtk_check_button_get_active(GTK_CHECK_BUTTON(clippingSwitch_));
	gtk_widget_set_visible(histogramArea_, histogram);
	gtk_widget_set_visible(histogramLabel_, histogram);
	if (histogram || clipping) {
		// The first queue stays while the output runs: one serial queue for the window's life.
		if (!exposureQueue_)
			exposureQueue_ = std::make_shared<KXBase::SerialQueue>("kxviewer.exposure");
		camera_->startOutputFrame(exposureQueue_);
	} else {
		camera_->stopOutputingFrame();
		// Forgets the last result, so that switching on again does not show old clipping until a
		// new histogram arrives.
		histogram_.reset();
	}
	report(std::string("histogram ") + (histogram ? "on" : "off") + ", clipped pixels " + (clipping ? "shown" : "hidden"));
	gtk_widget_queue_draw(scaleBar_);
}

void Viewer::histogramComputed(ExposureHistogram histogram)
{
	const bool histogramShown = gtk_check_button_get_active(GTK_CHECK_BUTTON(histogramSwitch_));
	const bool clippingShown = gtk_check_button_get_active(GTK_CHECK_BUTTON(clippingSwitch_));
	// A histogram may still be on its way from the frame queue when the switches go off; it is
	// dropped here.
	if (!histogramShown && !clippingShown)
		return;
	histogram_ = std::move(histogram);
	// Without samples the shares would divide by zero, so the label keeps its text. 50
	// over-exposed of 2000 samples read as 2.50 %.
	if (histogram_->sampled > 0) {
		const double over = 100.0 * double(histogram_->over) / double(histogram_->sampled);
		const double under = 100.0 * double(histogram_->under) / double(histogram_->sampled);
		gtk_label_set_text(GTK_LABEL(histogramLabel_),
				   ("over-exposed " + fixed(over, 2) + " %, under-exposed " + fixed(under, 2) + " %").c_str());
	}
	gtk_widget_queue_draw(histogramArea_);
	if (clippingShown)
		gtk_widget_queue_draw(scaleBar_);
}

// The background is painted before the tests, so the area is an even dark when there is nothing to
// show.
void Viewer::drawHistogram(cairo_t *cairo, int width, int height)
{
	cairo_set_source_rgb(cairo, 0.1, 0.1, 0.1);
	cairo_paint(cairo);
	if (!histogram_ || histogram_->sampled == 0)
		return;
	const auto highest = *std::ranges::max_element(histogram_->bins);
	// Every bin is divided by the highest one, so a histogram with nothing in it must stop here.
	if (highest == 0)
		return;
	// The bins at the ends in the clipping colours, the rest in grey, each scaled to the highest.
	for (int bin = 0; bin < 256; ++bin) {
		const double share = double(histogram_->bins[std::size_t(bin)]) / highest;
		if (bin >= ExposureHistogram::overLimit)
			cairo_set_source_rgb(cairo, 1, 0.2, 0.2);
		else if (bin <= ExposureHistogram::underLimit)
			cairo_set_source_rgb(cairo, 0.3, 0.5, 1);
		else
			cairo_set_source_rgb(cairo, 0.85, 0.85, 0.85);
		// At a width of 320 each bin is 1.25 pixels wide. Below 256 pixels the bars are held at 1
		// and overlap, so none becomes too thin to see.
		const double x = bin * double(width) / 256, barWidth = std::max(1.0, double(width) / 256);
		// Cairo counts y downwards, so a bar of share 0.25 starts at three quarters of the height
		// and reaches the bottom.
		cairo_rectangle(cairo, x, height * (1 - share), barWidth, height * share);
		cairo_fill(cairo);
	}
}

/// Over-exposed parts of the picture in red, under-exposed ones in blue, by the histogram's grid.
void Viewer::drawClipping(cairo_t *cairo)
{
	if (!histogram_ || histogram_->cells.empty() || !gtk_check_button_get_active(GTK_CHECK_BUTTON(clippingSwitch_)))
		return;
	const auto picture = previewView_->pictureBounds();
	if (picture.width <= 0 || picture.height <= 0)
		return;
	// The cells follow the frame as the camera sends it; the preview shows it flipped.
	const auto flips = camera_->flipOptions().rawValue();
	// Fractions are kept, so the grid covers the picture exactly whatever its size on screen.
	const double cellWidth = double(picture.width) / ExposureHistogram::columns;
	const double cellHeight = double(picture.height) / ExposureHistogram::rows;
	for (int row = 0; row < ExposureHistogram::rows; ++row) {
		for (int column = 0; column < ExposureHistogram::columns; ++column) {
			const auto cell = histogram_->cells[std::size_t(row * ExposureHistogram::columns + column)];
			if (cell == ExposureHistogram::Clipping::none)
				continue;
			// Mirroring turns the column round, so column 0 is drawn last in its row; upside down
			// does the same for rows. Without this the colours would lie on the wrong side of a
			// flipped picture.
			const int shownColumn = flips & 1 ? ExposureHistogram::columns - 1 - column : column;
			const int shownRow = flips & 2 ? ExposureHistogram::rows - 1 - row : row;
			if (cell == ExposureHistogram::Clipping::over)
				cairo_set_source_rgba(cairo, 1, 0, 0, 0.6);
			else
				cairo_set_source_rgba(cairo, 0, 0.3, 1, 0.6);
			cairo_rectangle(cairo, picture.x + shownColumn * cellWidth, picture.y + shownRow * cellHeight, cellWidth,
					cellHeight);
			cairo_fill(cairo);
		}
	}
}

// Shows the folder chooser and returns at once; the choice arrives later in the response handler,
// which passes it to setDirectory.
void Viewer::chooseDirectory(MediaManager::Directory kind)
{
	const bool images = kind == MediaManager::Directory::image;
	GtkFileChooserNative *chooser = gtk_file_chooser_native_new(images ? "Folder for snapshots" : "Folder for recordings",
								    GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
								    "Choose", "Cancel");
	g_object_set_data(G_OBJECT(chooser), "kind", GINT_TO_POINTER(int(kind)));
	g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog *dialog, int response, gpointer data) {
				 if (response == GTK_RESPONSE_ACCEPT) {
					 GFile *folder = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
					 // A folder that is not on a local file system has no path and is ignored, as
					 // the media manager is given file paths.
					 char *path = folder ? g_file_get_path(folder) : nullptr;
					 if (path)
						 static_cast<Viewer *>(data)->setDirectory(
							 MediaManager::Directory(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(dialog), "kind"))),
							 path);
					 g_free(path);
					 if (folder)
						 g_object_unref(folder);
				 }
				 // Runs for cancel as well as accept. The chooser's only reference from here is
				 // dropped in the response, because it must live until the user has answered.
				 g_object_unref(dialog);
			 }),
			 this);
	gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void Viewer::reportLayoutAfterFrame()
{
	// After the next frame's paint, its layout is done: the page shown, the fields changed.
	GdkFrameClock *clock = gtk_widget_get_frame_clock(window_);
	// A window that is not realized has no frame clock, and no frame to wait for.
	if (!clock) {
		reportLayout();
		return;
	}
	g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock *clock, gpointer data) {
				 // The handler takes itself off, so one request prints one layout. It finds itself
				 // by its data, the viewer.
				 g_signal_handlers_disconnect_matched(clock, GSignalMatchType(G_SIGNAL_MATCH_DATA), 0, 0, nullptr, nullptr, data);
				 static_cast<Viewer *>(data)->reportLayout();
			 }),
			 this);
	// Asks for a frame, as an idle window would not paint one and the report would not come.
	gtk_widget_queue_draw(window_);
}

// Gathers what an acquisition needs, or gives the first thing missing as a reason to show. The
// stage and a camera with pictures are required; the microscope is optional and is left null
// unless it is active.
KXBase::Result<AcquisitionPanel::Station, std::string> Viewer::acquisitionStation() const
{
	const auto &stage = stagePanel_->stage();
	if (!stage)
		return KXBase::Failure(std::string("No stage controller connected"));
	if (!stage->isActive())
		return KXBase::Failure(std::string("The stage is not active yet"));
	const auto camera = camera_ ? camera_->activeCamera() : nullptr;
	if (!cameraOpen_ || !camera)
		return KXBase::Failure(std::string("No camera open"));
	if (frameWidth_ <= 0 || frameHeight_ <= 0)
		return KXBase::Failure(std::string("The camera shows no pictures yet"));
	AcquisitionPanel::Station station;
	station.parts.stage = stage;
	station.parts.microscope = microscope_ && microscope_->isActive() ? microscope_ : nullptr;
	station.parts.session = camera_->session();
	station.parts.calibration = stagePanel_->calibration();
	station.frameWidth = frameWidth_;
	station.frameHeight = frameHeight_;
	// At 30 frames a second the interval is about 0.033 s. A format that gives no rate leaves the
	// station's default in place.
	if (const double rate = camera->activeFormat().maxFrameRate(); rate > 0)
		station.frameInterval = 1 / rate;
	return station;
}

// Works like chooseDirectory: it returns while the chooser is open, and the handler opens the
// picture on accept and releases the chooser in either case.
void Viewer::choosePicture()
{
	GtkFileChooserNative *chooser = gtk_file_chooser_native_new("Open a picture", GTK_WINDOW(window_),
								    GTK_FILE_CHOOSER_ACTION_OPEN, "Open", "Cancel");
	GtkFileFilter *filter = gtk_file_filter_new();
	gtk_file_filter_set_name(filter, "OME-TIFF");
	gtk_file_filter_add_pattern(filter, "*.tif");
	gtk_file_filter_add_pattern(filter, "*.tiff");
	gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
	g_object_unref(filter);
	g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog *dialog, int response, gpointer data) {
				 if (response == GTK_RESPONSE_ACCEPT) {
					 GFile *file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
					 char *path = file ? g_file_get_path(file) : nullptr;
					 if (path)
						 static_cast<Viewer *>(data)->openPicture(path);
					 g_free(path);
					 if (file)
						 g_object_unref(file);
				 }
				 g_object_unref(dialog);
			 }),
			 this);
	gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void Viewer::openPicture(const std::filesystem::path &path)
{
	auto opened = PictureWindow::open(application_, path, [this](const std::string &text) { report(text); });
	if (!opened) {
		warn("cannot open " + path.filename().string() + ": " + opened.error());
		return;
	}
	auto window = *opened;
	// pictureWindows_ keeps each window alive, and this callback takes it out when it closes. It
	// holds a raw pointer only to compare, since a shared one stored inside the window would keep
	// the window alive for good.
	window->setClosed([weak = weak_from_this(), raw = window.get()] {
		if (auto viewer = weak.lock())
			std::erase_if(viewer->pictureWindows_, [raw](const auto &open) { return open.get() == raw; });
	});
	pictureWindows_.push_back(window);
	window->present();
	say("opened " + path.filename().string());
}

/// Watches the directory for its kind and shows its list; says why when it cannot be used.
void Viewer::setDirectory(MediaManager::Directory kind, const std::filesystem::path &directory)
{
	const bool images = kind == MediaManager::Directory::image;
	std::error_code ignored;
	// An error is ignored here because the media manager's refusal just below reports a directory
	// that could not be made.
	std::filesystem::create_directories(directory, ignored);
	if (!MediaManager::shared()->setDirectory(KXBase::URL::fileURL(directory), kind)) {
		const std::string problem = std::string(images ? "the image directory " : "the video directory ") +
					    directory.string() + " is no directory that can be watched";
		if (images)
			imageDirectoryProblem_ = problem;
		warn(problem);
		return;
	}
	if (images)
		imageDirectoryProblem_.clear();
	setLabel(images ? imageDirectoryLabel_ : videoDirectoryLabel_, directory.string());
	gtk_widget_set_tooltip_text(images ? imageDirectoryLabel_ : videoDirectoryLabel_, directory.string().c_str());
	refreshList(kind);
}

/// Hides the banner when it tells of a failure that is over (the microscope back, frames again).
void Viewer::withdraw(const std::string &failure) const
{
	// A newer failure may have taken the banner over in the meantime; its text differs, so it
	// stays.
	if (gtk_label_get_text(GTK_LABEL(bannerLabel_)) == failure)
		gtk_revealer_set_reveal_child(GTK_REVEALER(banner_), FALSE);
}

// Finds a header button by its action's name without "app."; null for a name not in the list,
// which reportLayout passes over.
GtkWidget *Viewer::actionButton(const std::string &action) const
{
	const auto found = std::ranges::find(actionButtons_, action, &std::pair<std::string, GtkWidget *>::first);
	return found != actionButtons_.end() ? found->second : nullptr;
}

void Viewer::say(const std::string &text) const
{
	report(text);
	// The window's status line shows what happened last; a failure's banner stays.
	if (statusLabel_) {
		setLabel(statusLabel_, text);
		// The whole text where the line cuts it.
		gtk_widget_set_tooltip_text(statusLabel_, text.c_str());
		// Takes away the mark a warning left, so an ordinary message after it does not look like a
		// failure.
		gtk_widget_remove_css_class(statusLabel_, "error");
	}
}

void Viewer::warn(const std::string &text) const
{
	// Comes first because say removes the error class that is added below; the other way round the
	// status line would lose its mark.
	say(text);
	if (!statusLabel_)
		return;
	gtk_widget_add_css_class(statusLabel_, "error");
	// The newest failure in full, wrapped, until it is dismissed.
	gtk_label_set_text(GTK_LABEL(bannerLabel_), text.c_str());
	gtk_revealer_set_reveal_child(GTK_REVEALER(banner_), TRUE);
	// Where the banner is once it is laid out, for a test reading a screenshot.
	g_idle_add_full(
		G_PRIORITY_LOW,
		+[](gpointer data) -> gboolean {
			// The callback runs at low priority, after GTK's pending layout work, and the window
			// may be closed by then. It therefore carries a weak pointer on the heap, which the
			// destroy callback deletes once the source is removed.
			if (auto viewer = static_cast<std::weak_ptr<const Viewer> *>(data)->lock())
				viewer->reportLayout();
			return G_SOURCE_REMOVE;
		},
		new std::weak_ptr<const Viewer>(weak_from_this()),
		+[](gpointer data) { delete static_cast<std::weak_ptr<const Viewer> *>(data); });
}

void Viewer::report(const std::string &text) const
{
	std::printf("viewer: %s\n", text.c_str());
	// Standard output is buffered in blocks when it goes to a pipe, so without the flush a test
	// reading it would wait for lines already written.
	std::fflush(stdout);
}

} // namespace viewer
