#pragma once

#include "AcquisitionPanel.h"
#include "ExposureHistogram.h"
#include "Measurement.h"
#include "PictureWindow.h"
#include "Simulation.h"
#include "StagePanel.h"

#include <KXBase/NotificationCenter.h>
#include <KXBase/SerialQueue.h>
#include <KXBase/Timer.h>
#include <KXCameraKit/CameraUtil.h>
#include <KXCameraKitGtk/CameraView.h>
#include <KXDeviceKit/RZDevice.h>
#include <KXMediaKit/ImageScale.h>
#include <KXMediaKit/MediaManager.h>

#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace viewer {

struct ViewerOptions {
	/// Start the microscope simulator and a virtual camera instead of using hardware.
	bool simulate = false;
	/// Where snapshots and recordings go; the user's pictures and videos folders otherwise.
	std::optional<std::filesystem::path> imageDirectory;
	std::optional<std::filesystem::path> videoDirectory;
	/// The camera's format, "1920x1080"; the camera's own choice otherwise.
	std::optional<std::string> format;
	/// A preview of exactly this size (width, height), the window no larger than it needs.
	std::optional<std::pair<int, int>> previewSize;
	/// The window without its preview (the camera still runs), for measuring what showing costs.
	bool hidePreview = false;
	/// Application actions to activate once the preview shows pictures (for tests and demos).
	std::vector<std::string> press;
};

/// The viewer's window and the application's side of the three libraries: it joins them the
/// way any application does. Every method runs on the main thread, which is GTK's: the
/// libraries' main queue is GLib's default main context, so their callbacks arrive here
/// without any glue.
class Viewer : public std::enable_shared_from_this<Viewer>
{
public:
	static std::shared_ptr<Viewer> make(GtkApplication *application, ViewerOptions options);
	~Viewer();

	void present();

private:
	class DeviceObserver;
	class CameraObserver;
	class MediaObserver;

	/// What a press on the preview does: centre the stage on the point, or measure.
	enum class Tool {
		centre,
		line,
		rectangle,
		angle
	};

	Viewer(GtkApplication *application, ViewerOptions options);
	void buildWindow();
	void addActions();
	void startLibraries();
	GtkWidget *buildPanel();
	GtkWidget *buildMicroscopePage();
	GtkWidget *buildMediaPage();
	void deviceConnected(const std::shared_ptr<KXDeviceKit::RZDevice> &microscope);
	void deviceDisconnected(const KXDeviceKit::BaseDevicePtr &device);
	void showMicroscope();
	/// Identifies again the known ports that have no device (a restarted simulator, a controller
	/// switched on again) and, unless forgottenOnly, every port the device center gave up on.
	/// Automatic for the known ports that were forgotten.
	void rescan(bool forgottenOnly);
	/// The ports the environment and the simulation name.
	std::vector<std::filesystem::path> knownPorts() const;
	void readTestCommand(const std::string &line);
	void cameraConnected(const KXCameraKit::CaptureDevicePtr &device);
	void cameraDisconnected(const KXCameraKit::CaptureDevicePtr &device);
	void cameraFailed(const std::string &reason);
	void cameraStalled(bool stalled);
	void showCameraState(const std::string &placeholder);
	void buildCameraControls();
	void cameraControlChanged(GtkWidget *input);
	void chooseDirectory(KXMediaKit::MediaDirectory kind);
	void setDirectory(KXMediaKit::MediaDirectory kind, const std::filesystem::path &directory);
	/// Widget coordinates on the preview to the frame's pixels, and back.
	std::optional<Measurement::Point> framePoint(double x, double y) const;
	Measurement::Point widgetPoint(const Measurement::Point &point) const;
	void pressBegan(double x, double y);
	void pressMoved(double x, double y);
	void pressEnded(double x, double y);
	void centreOn(double x, double y);
	void drawMeasurements(cairo_t *cairo);
	void setTool(Tool tool);
	bool keyPressed(guint key);
	/// Starts or stops the frames the histogram is computed from, as its switches ask.
	void followExposure();
	void histogramComputed(ExposureHistogram histogram);
	void drawHistogram(cairo_t *cairo, int width, int height);
	void drawClipping(cairo_t *cairo);
	/// The preview shows a new frame.
	void frameShown();
	std::optional<double> pixelSizeMicrometres() const;
	void drawScaleBar(cairo_t *cairo, int width, int height);
	void saveSnapshot(const KXCameraKit::PixelBufferPtr &frame, const std::optional<KXMediaKit::ImageScale> &scale);
	void refreshList(KXMediaKit::MediaDirectory kind);
	void zoom(int direction);
	void flip();
	void snapshot();
	void record();
	void recordingFinished(const std::filesystem::path &keptCopy);
	/// The button and the time back to "not recording", with the reason when it was cut short.
	void recordingEnded(const std::optional<std::string> &failure);
	void openCamera(const KXCameraKit::CaptureDevicePtr &device);
	void offerCameras(const std::vector<KXCameraKit::CaptureDevicePtr> &cameras, const KXCameraKit::CaptureDevicePtr &open);
	void cameraChosen(guint index);
	void chooseFormat(KXCameraKit::CaptureDevice &device, const std::string &size);
	void updateActions();
	void showRecordingTime();
	void pressWhenReady();
	void reportLayout() const;
	/// Reports the layout once the next frame is laid out and painted.
	void reportLayoutAfterFrame();
	/// The devices an acquisition would run on, or why there are none.
	KXBase::Result<AcquisitionPanel::Station, std::string> acquisitionStation() const;
	void choosePicture();
	/// Opens an OME-TIFF in a window of its own, or says why not.
	void openPicture(const std::filesystem::path &path);
	/// The header bar's button of an action ("snapshot"), or null.
	GtkWidget *actionButton(const std::string &action) const;
	/// Prints the text and shows it in the window's status line.
	void say(const std::string &text) const;
	/// The same for a failure, which the status line shows in the error colour, and which the
	/// banner shows in full until it is dismissed.
	void warn(const std::string &text) const;
	/// Hides the banner if it shows this failure, which is over.
	void withdraw(const std::string &failure) const;
	/// Prints the text only: where things are drawn, for a test reading a screenshot.
	void report(const std::string &text) const;

	GtkApplication *application_;
	ViewerOptions options_;
	std::unique_ptr<Simulation> simulation_;

	GtkWidget *window_ = nullptr;
	GtkWidget *preview_ = nullptr;
	GtkWidget *previewOverlay_ = nullptr;
	GtkWidget *scaleBar_ = nullptr;
	GtkWidget *deviceLabel_ = nullptr;
	GtkWidget *positionLabel_ = nullptr;
	GtkWidget *fovLabel_ = nullptr;
	GtkWidget *distanceLabel_ = nullptr;
	GtkWidget *statusLabel_ = nullptr;
	GtkWidget *banner_ = nullptr;
	GtkWidget *bannerLabel_ = nullptr;
	GtkWidget *stallLabel_ = nullptr;
	GtkWidget *toolChoice_ = nullptr;
	GtkWidget *measureLabel_ = nullptr;
	GtkWidget *microscopeControls_ = nullptr;
	GtkWidget *exposureRow_ = nullptr;
	GtkWidget *ledModeChoice_ = nullptr;
	GtkWidget *cameraControlsBox_ = nullptr;
	GtkWidget *imageDirectoryLabel_ = nullptr;
	GtkWidget *videoDirectoryLabel_ = nullptr;
	GtkWidget *histogramSwitch_ = nullptr;
	GtkWidget *clippingSwitch_ = nullptr;
	GtkWidget *histogramArea_ = nullptr;
	GtkWidget *histogramLabel_ = nullptr;
	std::optional<ExposureHistogram> histogram_;
	std::shared_ptr<KXBase::SerialQueue> exposureQueue_;
	Tool tool_ = Tool::centre;
	/// The measurements on the picture, and the one being drawn.
	std::vector<Measurement> measurements_;
	std::optional<Measurement> drawing_;
	std::optional<Measurement::Point> pressStart_;
	bool updatingMicroscopeControls_ = false;
	std::shared_ptr<StagePanel> stagePanel_;
	std::shared_ptr<AcquisitionPanel> acquisitionPanel_;
	std::vector<std::shared_ptr<PictureWindow>> pictureWindows_;
	GtkWidget *pages_ = nullptr;
	std::shared_ptr<KXBase::Timer> rescanTimer_;
	guint stdinWatch_ = 0;
	std::string stdinPending_;
	GtkWidget *imageList_ = nullptr;
	GtkWidget *movieList_ = nullptr;
	GtkWidget *recordButton_ = nullptr;
	GtkWidget *placeholder_ = nullptr;
	GtkWidget *cameraChoice_ = nullptr;
	/// What each entry of the camera choice opens.
	std::vector<std::pair<KXCameraKit::CaptureDevicePtr, KXCameraKit::CaptureDeviceFormat>> cameraChoices_;
	bool offeringCameras_ = false;
	GtkWidget *recordingLabel_ = nullptr;
	/// The header bar's buttons by action name.
	std::vector<std::pair<std::string, GtkWidget *>> actionButtons_;
	bool cameraOpen_ = false;
	/// The unique identifier of the camera opened last, which the library reopens when it returns.
	std::string lastOpenCamera_;
	std::chrono::steady_clock::time_point recordingStart_;
	long shownRecordingSeconds_ = -1;
	/// Why there is no image directory, for the message of a snapshot that cannot be saved.
	std::string imageDirectoryProblem_;

	std::shared_ptr<KXDeviceKit::RZDevice> microscope_;
	std::shared_ptr<DeviceObserver> deviceObserver_;
	KXCameraKit::CameraUtilPtr camera_;
	std::shared_ptr<CameraObserver> cameraObserver_;
	KXCameraKitGtk::CameraViewPtr previewView_;
	std::shared_ptr<MediaObserver> mediaObserver_;
	std::vector<KXBase::ObserverToken> observers_;
	bool pressed_ = false;
	int frameWidth_ = 0;
	int frameHeight_ = 0;
	/// The last scale bar reported on standard output, so each change is said once.
	std::string reportedScaleBar_;
};

} // namespace viewer
