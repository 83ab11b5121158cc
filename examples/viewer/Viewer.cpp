#include "Viewer.h"

#include <KXBase/MainQueue.h>
#include <KXCameraKit/CameraUtilDelegate.h>
#include <KXDeviceKit/DeviceCenter.h>
#include <KXDeviceKit/RZDeviceDelegate.h>
#include <KXMediaKit/Image.h>
#include <KXMediaKit/MediaManager.h>
#include <KXMediaKit/MediaManagerDelegate.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace viewer {

using KXDeviceKit::RZDevice;
using KXMediaKit::MediaManager;

namespace {

// One press of a zoom button moves the zoom motor this many steps.
constexpr std::int64_t zoomStep = 2000;
constexpr std::int64_t highestZoomPosition = 65535;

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
/// linked aside here (on the recording's own thread) and saved on the main thread.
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
		if (auto viewer = viewer_.lock(); viewer && directory == MediaManager::Directory::image)
			viewer->refreshImageList();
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
	previewLayer_.reset();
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

	GtkWidget *row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
	gtk_widget_set_margin_start(row, 12);
	gtk_widget_set_margin_end(row, 12);
	gtk_widget_set_margin_top(row, 12);
	gtk_widget_set_margin_bottom(row, 12);
	gtk_window_set_child(GTK_WINDOW(window_), row);

	preview_ = gtk_picture_new();
	gtk_widget_set_name(preview_, "preview");
	gtk_picture_set_content_fit(GTK_PICTURE(preview_), GTK_CONTENT_FIT_CONTAIN);
	gtk_widget_set_size_request(preview_, 640, 360);
	gtk_widget_set_hexpand(preview_, TRUE);
	gtk_box_append(GTK_BOX(row), preview_);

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

	auto addButtons = [panel](std::initializer_list<std::pair<const char *, const char *>> buttons) {
		GtkWidget *buttonRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
		std::vector<GtkWidget *> made;
		for (const auto &[title, action] : buttons) {
			GtkWidget *button = gtk_button_new_with_label(title);
			gtk_actionable_set_action_name(GTK_ACTIONABLE(button), action);
			gtk_box_append(GTK_BOX(buttonRow), button);
			made.push_back(button);
		}
		gtk_box_append(GTK_BOX(panel), buttonRow);
		return made;
	};
	addButtons({ { "Zoom in", "app.zoom-in" }, { "Zoom out", "app.zoom-out" } });
	recordButton_ = addButtons({ { "Flip", "app.flip" }, { "Snapshot", "app.snapshot" }, { "Record", "app.record" } })
				.back();
	statusLabel_ = addLabel("");

	addLabel("Images, newest first:");
	imageList_ = gtk_list_box_new();
	GtkWidget *scroller = gtk_scrolled_window_new();
	gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), imageList_);
	gtk_widget_set_vexpand(scroller, TRUE);
	gtk_box_append(GTK_BOX(panel), scroller);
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
	if (!media.setDirectory(KXBase::URL::fileURL(images), MediaManager::Directory::image))
		say("cannot watch the image directory " + images.string());
	if (!media.setDirectory(KXBase::URL::fileURL(videos), MediaManager::Directory::video))
		say("cannot watch the video directory " + videos.string());
	refreshImageList();

	// Camera: the first camera (the virtual one when simulating), previewed into the picture.
	camera_ = KXCameraKit::CameraUtil::make();
	cameraObserver_ = std::make_shared<CameraObserver>(weak_from_this());
	camera_->setDelegate(cameraObserver_);
	const auto cameras = camera_->cameras();
	KXCameraKit::CaptureDevicePtr device = simulation_ ? simulation_->camera() : nullptr;
	if (!device && !cameras.empty())
		device = cameras.front();
	previewLayer_ = camera_->makePreviewLayer();
	previewLayer_->setFrameHandler([weak = weak_from_this()](const KXCameraKit::PixelBufferPtr &frame) {
		if (auto viewer = weak.lock())
			viewer->showFrame(frame);
	});
	if (device && camera_->open(device)) {
		camera_->startSession();
		say("camera " + device->localizedName() + " open");
	} else {
		say("no camera");
	}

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
	say("microscope " + microscope_->name() + " connected");
	microscope_->activate();
}

void Viewer::deviceDisconnected(const KXDeviceKit::BaseDevicePtr &device)
{
	if (!microscope_ || device.get() != microscope_.get())
		return;
	microscope_.reset();
	setLabel(deviceLabel_, "Microscope: disconnected");
	say("microscope disconnected");
}

void Viewer::showMicroscope()
{
	if (!microscope_)
		return;
	if (auto position = microscope_->attributeValue(RZDevice::Attribute::position))
		setLabel(positionLabel_, "Position: " + RZDevice::describe(*position));
	if (auto fov = microscope_->currentFov()) {
		setLabel(fovLabel_, "Field of view: " + fixed(fov->value, 2) + " mm");
		setLabel(distanceLabel_, "Working distance: " + fixed(fov->workingDistance, 1) + " mm");
	}
}

void Viewer::showFrame(const KXCameraKit::PixelBufferPtr &frame)
{
	// The texture keeps the frame's shared bytes alive instead of copying them.
	auto *keeper = new KXCameraKit::PixelBufferPtr(frame);
	GBytes *bytes = g_bytes_new_with_free_func(
		frame->bytes().data(), frame->bytes().size(),
		[](gpointer data) { delete static_cast<KXCameraKit::PixelBufferPtr *>(data); }, keeper);
	GdkTexture *texture =
		gdk_memory_texture_new(frame->width(), frame->height(), GDK_MEMORY_B8G8R8A8, bytes, frame->bytesPerRow());
	g_bytes_unref(bytes);
	gtk_picture_set_paintable(GTK_PICTURE(preview_), GDK_PAINTABLE(texture));
	g_object_unref(texture);
	pressWhenReady();
}

void Viewer::refreshImageList()
{
	while (GtkListBoxRow *row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(imageList_), 0))
		gtk_list_box_remove(GTK_LIST_BOX(imageList_), GTK_WIDGET(row));
	const auto urls = MediaManager::shared()->fileURLs(MediaManager::Directory::image).value_or(std::vector<KXBase::URL>{});
	for (const auto &url : urls) {
		GtkWidget *label = gtk_label_new(url.lastPathComponent().c_str());
		gtk_label_set_xalign(GTK_LABEL(label), 0);
		gtk_list_box_append(GTK_LIST_BOX(imageList_), label);
	}
	reportLayout();
	say("listed " + std::to_string(urls.size()) + " images" +
	    (urls.empty() ? std::string() : ", newest " + urls.front().lastPathComponent()));
}

void Viewer::zoom(int direction)
{
	if (!microscope_ || !microscope_->isActive())
		return;
	std::int64_t position = 0;
	if (auto value = microscope_->attributeValue(RZDevice::Attribute::position))
		if (auto *number = std::get_if<std::int64_t>(&*value))
			position = *number;
	position = std::clamp<std::int64_t>(position + direction * zoomStep, 0, highestZoomPosition);
	microscope_->performAction(RZDevice::Action::goTo(position));
}

void Viewer::flip()
{
	// normal → mirrored → upside down → both → normal.
	const auto next = KXCameraKit::FlipOptions((camera_->flipOptions().rawValue() + 1) % 4);
	camera_->flip(next);
	setLabel(statusLabel_, "Flip: " + std::to_string(next.rawValue()));
}

void Viewer::snapshot()
{
	camera_->captureSnapshot([weak = weak_from_this()](KXCameraKit::CaptureResult result) {
		auto viewer = weak.lock();
		if (!viewer)
			return;
		if (!result) {
			viewer->say("snapshot failed: " + result.error().description());
			return;
		}
		const auto &frame = *result;
		auto image = KXMediaKit::Image::fromPixels(frame->bytes(), frame->width(), frame->height(),
							   frame->bytesPerRow(), KXMediaKit::Image::PixelFormat::bgra8,
							   KXMediaKit::Image::Alpha::ignored);
		if (!image) {
			viewer->say("snapshot could not be saved");
			return;
		}
		// Encoded on a worker: a large PNG takes long enough to stall the preview otherwise.
		MediaManager::shared()->saveImageWithReason(
			*image, std::nullopt, std::nullopt, KXMediaKit::BitmapFileType::png,
			[weak](MediaManager::SaveResult saved) {
				if (auto viewer = weak.lock())
					viewer->say(saved ? "snapshot saved as " + saved->lastPathComponent()
							  : "snapshot could not be saved: " + saved.error().message());
			});
	});
}

void Viewer::record()
{
	if (camera_->isRecording()) {
		camera_->finishRecording();
		gtk_button_set_label(GTK_BUTTON(recordButton_), "Record");
		return;
	}
	if (const auto started = camera_->startRecordingWithReason())
		gtk_button_set_label(GTK_BUTTON(recordButton_), "Stop");
	else
		say("recording could not start: " + started.error().description());
}

void Viewer::recordingFinished(const std::filesystem::path &keptCopy)
{
	MediaManager::shared()->saveVideoWithReason(
		KXBase::URL::fileURL(keptCopy), "video/mp4",
		[weak = weak_from_this(), keptCopy](MediaManager::SaveResult saved) {
			std::error_code ignored;
			std::filesystem::remove(keptCopy, ignored);
			if (auto viewer = weak.lock())
				viewer->say(saved ? "movie saved as " + saved->lastPathComponent()
						  : "movie could not be saved: " + saved.error().message());
		});
}

void Viewer::pressWhenReady()
{
	// Pressed once the window is laid out and shows pictures, as a person would.
	if (pressed_ || gtk_widget_get_width(preview_) == 0)
		return;
	pressed_ = true;
	for (const auto &action : options_.press) {
		say("pressing " + action);
		g_action_group_activate_action(G_ACTION_GROUP(application_), action.c_str(), nullptr);
	}
}

void Viewer::reportLayout() const
{
	// Where the preview and the list sit in the window, for a test reading a screenshot.
	for (const auto &[name, widget] : { std::pair{ "preview", preview_ }, std::pair{ "list", imageList_ } }) {
		graphene_rect_t bounds;
		if (gtk_widget_compute_bounds(widget, window_, &bounds))
			say(std::string(name) + " at " + std::to_string(int(bounds.origin.x)) + "," +
			    std::to_string(int(bounds.origin.y)) + " " + std::to_string(int(bounds.size.width)) + "x" +
			    std::to_string(int(bounds.size.height)));
	}
}

void Viewer::say(const std::string &text) const
{
	std::printf("viewer: %s\n", text.c_str());
	std::fflush(stdout);
}

} // namespace viewer
