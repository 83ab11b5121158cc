/*
 * Plays a scripted session through the device, camera and media libraries without hardware, as six
 * numbered steps on one Demo object. A step leaves its results in members for later ones: the
 * simulators give step 2 its devices, and the files saved in step 4 are what step 5 lists and
 * converts, so the order is fixed. Most operations are started and then awaited by turning the
 * main run loop until a reported value or a callback shows the effect. A Failure leaves through
 * step(), which adds the step's number and title, and the destructor then releases whatever had
 * been set up.
 */
#include "DemoCommand.h"

#include "DeviceSession.h"
#include "DevicesCommand.h"
#include "Failure.h"
#include "MicroscopeCommand.h"
#include "MicroscopeScale.h"
#include "StageCommand.h"

#include "AcquireCommand.h"
#include "CameraCommand.h"
#include "MediaConvertCommand.h"

#include <KXBase/MainQueue.h>
#include <KXBase/NotificationCenter.h>
#include <KXBase/RunLoop.h>
#include <KXBase/Timer.h>
#include <KXBase/Version.h>
#include <KXCameraKit/CameraUtil.h>
#include <KXCameraKit/CameraUtilDelegate.h>
#include <KXCameraKit/CaptureDevice.h>
#include <KXCameraKit/Version.h>
#include <KXDeviceKit/DeviceCenter.h>
#include <KXDeviceKit/QD640.h>
#include <KXDeviceKit/RZDevice.h>
#include <KXDeviceKit/Version.h>
#include <KXMediaKit/DirectoryUtil.h>
#include <KXMediaKit/Image.h>
#include <KXMediaKit/ImageConverter.h>
#include <KXMediaKit/Locations.h>
#include <KXMediaKit/MediaManager.h>
#include <KXMediaKit/MediaManagerDelegate.h>
#include <KXMediaKit/Version.h>
#include <KXMediaKit/VideoConverter.h>
#include <KXSerial/SerialPortManager.h>
#include <KXSerial/Version.h>
#include <KXSimulators/MicroscopeSimulator.h>
#include <KXSimulators/StageSimulator.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <unistd.h>

namespace kxscope {

namespace {

using KXBase::RunLoop;
using KXBase::URL;
using KXDeviceKit::QD640;
using KXDeviceKit::QD640Action;
using KXDeviceKit::QD640Attribute;
using KXDeviceKit::QD640Axis;
using KXDeviceKit::RZDevice;
using KXMediaKit::MediaDirectory;
using KXMediaKit::MediaManager;

// Both simulated ports are registered with this pair. The text printed by startSimulators() spells
// the numbers out by hand, so a change here has to be made there too.
constexpr std::uint16_t bridgeVendorID = 0x10C4;
constexpr std::uint16_t bridgeProductID = 0xEA60;
// Generous bounds for a loaded machine; a healthy run is far inside them.
constexpr double settleTime = 10.0;
// The JSON event carries this value as it is, while the text prints it without decimals, so a
// fractional length would appear rounded there.
constexpr double recordingSeconds = 2.0;
constexpr const char *demoBookmarkName = "kxscope-demo";

// Rounds as printf does: fixed(10.0, 0) gives "10" and fixed(1.256, 2) gives "1.26". Text longer
// than 31 characters would be cut by snprintf, not overflow the buffer.
std::string fixed(double value, int decimals)
{
	char text[32];
	std::snprintf(text, sizeof text, "%.*f", decimals, value);
	return text;
}

// Gives the singular word used for "kind" in the events. The folders on disk are named "images"
// and "videos", so this result is no path component.
std::string directoryName(MediaDirectory kind)
{
	return kind == MediaDirectory::image ? "image" : "video";
}

/// Counts the watcher's reports per directory kind.
class MediaReports : public KXMediaKit::MediaManagerDelegate
{
public:
	// Keeps a reference, so the output has to outlive this delegate.
	explicit MediaReports(const JsonOutput &output) : output_(output) {}

	// Runs while the main loop is being turned. Step 5 polls the counts made here to learn that
	// the watcher has noticed files in both directories.
	void mediaManagerDidReceiveFileEventsIn(MediaManager &, MediaDirectory kind) override
	{
		// Slot 0 is for images and slot 1 for videos, the same mapping as in count(): three image
		// reports and one video report leave { 3, 1 }.
		++counts_[kind == MediaDirectory::image ? 0 : 1];
		output_.emit({ { "event", "filesChanged" }, { "kind", directoryName(kind) } },
			     "   watcher: files changed in the " + directoryName(kind) + " directory");
	}
	int count(MediaDirectory kind) const { return counts_[kind == MediaDirectory::image ? 0 : 1]; }

private:
	const JsonOutput &output_;
	int counts_[2] = { 0, 0 };
};

/// Keeps the finished recording: the camera library deletes the file when this returns, so the
/// file gets a second name here and the demo saves that.
class RecordingKeeper : public KXCameraKit::CameraUtilDelegate
{
public:
	// Leaves the outcome in fields guarded by the mutex, which the getters take as well, so this
	// may run on another thread than the one polling finished().
	void cameraUtilDidFinishRecording(KXCameraKit::CameraUtil &, const URL &fileURL,
					  const std::optional<KXCameraKit::CaptureServiceError> &error) override
	{
		// Same directory (a hard link needs one file system) and the same extension, which is
		// what the converter goes by.
		std::filesystem::path kept = fileURL.path();
		// The stem gets a suffix and the extension stays: "clip.mov" becomes "clip-kept.mov".
		kept.replace_filename(fileURL.path().stem().string() + "-kept" + fileURL.path().extension().string());
		// With an error code the link call reports a file system error as a value, so no exception
		// for it leaves the delegate callback. The new name refers to the same data, which
		// therefore survives the deletion of the first name.
		std::error_code linkError;
		std::filesystem::create_hard_link(fileURL.path(), kept, linkError);
		// The lock is taken after the file system work, and the three fields change under it
		// together. A reader that has seen finished() return true therefore finds the failure or
		// the kept path already in place.
		std::lock_guard lock(mutex_);
		finished_ = true;
		// An error from the recording itself takes precedence over one from the link, as it is the
		// earlier cause.
		failure_ = error       ? std::optional<std::string>(error->description())
			   : linkError ? std::optional<std::string>(linkError.message())
				       : std::nullopt;
		// The path is stored just when there is no failure, so after a finished recording a caller
		// that finds failure() empty may dereference kept().
		if (!failure_)
			kept_ = kept;
	}
	bool finished() const
	{
		std::lock_guard lock(mutex_);
		return finished_;
	}
	// Empty until a recording has ended without failure. captureAndRecord() checks finished() and
	// then failure() before it uses the path.
	std::optional<std::filesystem::path> kept() const
	{
		std::lock_guard lock(mutex_);
		return kept_;
	}
	std::optional<std::string> failure() const
	{
		std::lock_guard lock(mutex_);
		return failure_;
	}

private:
	// Mutable so that the const getters can lock it.
	mutable std::mutex mutex_;
	bool finished_ = false;
	std::optional<std::string> failure_;
	std::optional<std::filesystem::path> kept_;
};

/// One demo session: the steps in order, each narrated with the values it saw. Main thread.
class Demo
{
public:
	// Both arguments are held by reference and must outlive the Demo. In runDemo() they are its
	// parameters, which do.
	Demo(const DemoOptions &options, const JsonOutput &output) : options_(options), output_(output) {}
	~Demo();

	void run();

private:
	template<typename Body>
	void step(int number, const std::string &title, Body body);
	void say(const std::string &text) const;
	void show(Json event, const std::string &text) const { output_.emit(event, "   " + text); }
	// Throws a Failure when the time runs out, so the code after a call may rely on the condition
	// having been met.
	void waitFor(const std::string &what, const std::function<bool()> &condition, double seconds = settleTime) const;

	void startSimulators();
	void findAndActivateDevices();
	void driveMicroscope();
	void driveStage();
	void captureAndRecord();
	void watchListAndConvert();
	void unplugAndFinish();

	std::int64_t microscopeNumber(RZDevice::Attribute attribute) const;
	/// A "microscope" event: the action just performed, in the words `kxscope microscope` takes
	/// (its name and arguments), and what the microscope reports now.
	Json microscopeState(std::string_view action, const std::vector<std::string> &arguments = {}) const;
	/// A "stage" event: the action just performed, in the words `kxscope stage` takes, and what
	/// the controller reports now.
	Json stageState(std::string_view action, const std::vector<std::string> &arguments = {}) const;
	std::optional<std::int64_t> stageNumber(QD640Attribute attribute) const;
	KXMediaKit::Image snapshot(const std::string &what);

	const DemoOptions &options_;
	const JsonOutput &output_;
	// Members are destroyed in reverse order of declaration, so the device pointers and observer
	// tokens below are released before the simulators at the other end of the pseudo-terminals.
	std::unique_ptr<KXSimulators::MicroscopeSimulator> microscopeSimulator_;
	std::unique_ptr<KXSimulators::StageSimulator> stageSimulator_;
	std::vector<KXBase::ObserverToken> observers_;
	// Both device pointers are null until the connection observer of step 2 fills them. Steps 3 to
	// 6 dereference them without a check, relying on that step having succeeded.
	std::shared_ptr<RZDevice> microscope_;
	std::shared_ptr<QD640> stage_;
	// Set by the disconnection observer registered in step 2 and awaited in step 6.
	bool microscopeLeft_ = false;

	std::filesystem::path directory_;
	// True when the directory came from --out. It decides whether the destructor deletes the
	// directory with its contents.
	bool keepDirectory_ = false;
	KXMediaKit::MediaManagerPtr manager_;
	std::shared_ptr<MediaReports> reports_;
	KXCameraKit::CameraUtilPtr camera_;
	KXCameraKit::CaptureDevicePtr virtualCamera_;
	std::shared_ptr<RecordingKeeper> keeper_;
	// In the order of saving, so the front is the snapshot taken before the flip, the one that
	// step 5 converts.
	std::vector<URL> savedImages_;
	std::optional<URL> savedMovie_;
};

// Runs after a complete session as well as after a failure in the middle of one, so each part is
// released just if it was set up. After a complete session the camera has already been closed and
// stopped by step 6, and both calls are made a second time here.
Demo::~Demo()
{
	if (camera_) {
		camera_->close();
		camera_->stopSession();
	}
	if (virtualCamera_)
		KXCameraKit::CaptureDevice::removeVirtualCamera(virtualCamera_);
	// The directories are unset before their files are deleted below, so the manager is no longer
	// set to folders that are about to vanish.
	if (manager_) {
		manager_->unsetDirectory(MediaDirectory::image);
		manager_->unsetDirectory(MediaDirectory::video);
	}
	// An empty path means that step 4 never chose a directory. The check also keeps remove_all()
	// away from a directory the user named.
	if (!directory_.empty() && !keepDirectory_) {
		// The error code overload is needed in a destructor: an exception leaving it would end the
		// program.
		std::error_code ignored;
		std::filesystem::remove_all(directory_, ignored);
	}
}

template<typename Body>
void Demo::step(int number, const std::string &title, Body body)
{
	// Announced before the body runs, so the last step printed is the one that was under way when
	// a failure came.
	output_.emit(Json{ { "event", "step" }, { "step", number }, { "title", title } },
		     "== " + std::to_string(number) + ". " + title);
	// A Failure is thrown anew with its status unchanged and the step in front of its text, as in
	// "step 2 (device center: discovery and activation) failed: ...". Exceptions of other types
	// pass through without that prefix, which is why startSimulators() translates
	// std::system_error itself.
	try {
		body();
	} catch (const Failure &failure) {
		throw Failure(failure.status(), "step " + std::to_string(number) + " (" + title + ") failed: " + failure.what());
	}
}

void Demo::say(const std::string &text) const
{
	output_.emit(Json{ { "event", "demo" }, { "message", text } }, "== " + text);
}

// Turns the run loop while it polls, so the notifications and callbacks that the condition depends
// on can arrive during the wait. Sleeping here instead would keep them from coming. A timeout
// reads like "LED mode 3 did not happen within 10 s".
void Demo::waitFor(const std::string &what, const std::function<bool()> &condition, double seconds) const
{
	if (!RunLoop::runUntil(condition, seconds))
		throw runFailure(what + " did not happen within " + fixed(seconds, 0) + " s");
}

// Gives -1 both when the attribute is not known yet and when its value is no integer. Waits for a
// given value, such as 1200 or LED mode 3, can compare directly, because -1 equals neither and the
// wait goes on.
std::int64_t Demo::microscopeNumber(RZDevice::Attribute attribute) const
{
	if (auto value = microscope_->attributeValue(attribute))
		if (auto *number = std::get_if<std::int64_t>(&*value))
			return *number;
	return -1;
}

Json Demo::microscopeState(std::string_view action, const std::vector<std::string> &arguments) const
{
	// An attribute without a value becomes null, so the event has the same keys whatever the
	// microscope has reported so far.
	auto value = [this](RZDevice::Attribute attribute) {
		const auto known = microscope_->attributeValue(attribute);
		return known ? microscopeValue(*known) : Json(nullptr);
	};
	// One reading supplies both the field of view and the working distance, so the two belong to
	// the same moment.
	const auto fov = microscope_->currentFov();
	const auto label = microscope_->exposureLevelString();
	const auto time = microscope_->exposureTime();
	return { { "event", "microscope" },
		 { "action", action },
		 { "arguments", arguments },
		 { "position", value(RZDevice::Attribute::position) },
		 { "fieldOfView", fov ? Json(fov->value) : Json(nullptr) },
		 { "workingDistance", fov ? Json(fov->workingDistance) : Json(nullptr) },
		 { "ledMode", value(RZDevice::Attribute::ledMode) },
		 { "exposureLevel", value(RZDevice::Attribute::exposureLevel) },
		 { "exposureLevelString", label ? Json(*label) : Json(nullptr) },
		 { "exposureTime", time ? Json(*time) : Json(nullptr) } };
}

Json Demo::stageState(std::string_view action, const std::vector<std::string> &arguments) const
{
	auto value = [this](const QD640Attribute &attribute) {
		const auto known = stage_->attributeValue(attribute);
		return known ? stageValue(*known) : Json(nullptr);
	};
	// Looking the corner up with find() keeps a corner with no reported state apart from one that
	// is off: the first gives null, the second false.
	const auto corners = stage_->leftCornerStatus();
	const auto topLeft = corners.find(KXDeviceKit::QD640LedCorner::topLeft);
	// This attribute supplies both the key, through its description, and the value, so the two
	// cannot drift apart. The position entry is built in the same way.
	const QD640Attribute speed = QD640Attribute::speed(QD640Axis::x, KXDeviceKit::QD640MotorMode::normal);
	return { { "event", "stage" },
		 { "action", action },
		 { "arguments", arguments },
		 { "selectedAxis", value(QD640Attribute::selectedAxis()) },
		 { JsonOutput::key(QD640Attribute::position(QD640Axis::x).description()), value(QD640Attribute::position(QD640Axis::x)) },
		 { JsonOutput::key(speed.description()), value(speed) },
		 { "ledCornerTopLeft", topLeft != corners.end() ? Json(topLeft->second) : Json(nullptr) },
		 { "trayState", value(QD640Attribute::trayState()) } };
}

// Empty when the attribute is unknown or no integer. An empty optional compares unequal to a
// number, so the waits in driveStage() simply continue until a value arrives.
std::optional<std::int64_t> Demo::stageNumber(QD640Attribute attribute) const
{
	if (auto value = stage_->attributeValue(attribute))
		if (auto *number = std::get_if<std::int64_t>(&*value))
			return *number;
	return std::nullopt;
}

void Demo::run()
{
	// The observers and callbacks change plain members and locals without a lock, so the session
	// has to stay on the thread whose loop it turns.
	KX_ASSERT_MAIN_THREAD();
	say(std::string("KXBase ") + KXBASE_VERSION_STRING + ", KXSerial " + KXSERIAL_VERSION_STRING + ", KXDeviceKit " +
	    KXDEVICEKIT_VERSION_STRING + ", KXCameraKit " + KXCAMERAKIT_VERSION_STRING + ", KXMediaKit " +
	    KXMEDIAKIT_VERSION_STRING);
	step(1, "simulated microscope and stage controller on pseudo-terminals", [this] { startSimulators(); });
	step(2, "device center: discovery and activation", [this] { findAndActivateDevices(); });
	// Both devices are driven before the camera step, and the zoom position left here is the one
	// that gives the snapshots their scale.
	step(3, "driving the microscope and the stage", [this] {
		driveMicroscope();
		driveStage();
	});
	step(4, "camera: snapshots by the capture button, a flip, a recording", [this] { captureAndRecord(); });
	step(5, "media: the watcher's reports, listing and conversion; a scan into a dataset on a simulated station",
	     [this] {
		     // The scan comes after the listing and the conversion, so whatever it writes to the
		     // image directory cannot appear in the listing printed before it.
		     watchListAndConvert();
		     runStationScan(directory_ / "images", output_);
	     });
	step(6, "unplugging and cleaning up", [this] { unplugAndFinish(); });
	say("done");
}

void Demo::startSimulators()
{
	// Opening a pseudo-terminal can fail with std::system_error. It is turned into a Failure here
	// because step() adds its number and title to that type alone.
	try {
		microscopeSimulator_ =
			std::make_unique<KXSimulators::MicroscopeSimulator>(KXSimulators::MicroscopeSimulator::Model::RZ47);
		stageSimulator_ = std::make_unique<KXSimulators::StageSimulator>();
	} catch (const std::system_error &error) {
		throw runFailure(std::string("cannot open a pseudo-terminal for the simulators: ") + error.what());
	}
	// The port list is empty because the demo registers its own two ports below. The device
	// options still matter, as --verbose takes effect in this call.
	prepareDevices(options_.device, {});
	auto &ports = KXSerial::SerialPortManager::shared();
	// Both simulators get the same identifiers, so these cannot tell the microscope from the
	// stage. The observer in step 2 sorts the devices by their class instead. The ports are added
	// before the device center starts.
	ports.addVirtualPort(microscopeSimulator_->slavePath(), bridgeVendorID, bridgeProductID);
	ports.addVirtualPort(stageSimulator_->slavePath(), bridgeVendorID, bridgeProductID);
	show({ { "event", "simulators" },
	       { "microscope", JsonOutput::path(microscopeSimulator_->slavePath()) },
	       { "stage", JsonOutput::path(stageSimulator_->slavePath()) } },
	     "RZ47 microscope on " + microscopeSimulator_->slavePath().string() + ", QD640 stage controller on " +
		     stageSimulator_->slavePath().string() + ", both as ports with the bridge's identifiers 10C4:EA60");
}

void Demo::findAndActivateDevices()
{
	// The observers are registered before start() below, so a connection announced at once is not
	// missed.
	auto &center = KXBase::NotificationCenter::defaultCenter();
	observers_.push_back(center.addObserver(
		KXDeviceKit::DeviceCenter::DeviceWasConnected, nullptr, [this](const KXBase::Notification &notification) {
			// The notification's object may be absent or of another type. In that case there is
			// nothing to print or keep.
			auto device = notification.object<KXDeviceKit::BaseDevice>();
			if (!device)
				return;
			output_.emit(deviceEvent("connected", *device),
				     "   \"" + std::string(KXDeviceKit::DeviceCenter::DeviceWasConnected) + "\": " +
					     device->name() + " on " + device->connection()->name());
			// The dynamic type decides which member the device goes to. One that is neither an
			// RZDevice nor a QD640 is still printed but not kept.
			if (auto microscope = std::dynamic_pointer_cast<RZDevice>(device))
				microscope_ = microscope;
			if (auto stage = std::dynamic_pointer_cast<QD640>(device))
				stage_ = stage;
		}));
	observers_.push_back(center.addObserver(KXDeviceKit::DeviceCenter::DeviceWasDisconnected, nullptr,
						[this](const KXBase::Notification &notification) {
							auto device = notification.object<KXDeviceKit::BaseDevice>();
							if (!device)
								return;
							output_.emit(deviceEvent("disconnected", *device),
								     "   \"" +
									     std::string(KXDeviceKit::DeviceCenter::DeviceWasDisconnected) +
									     "\": " + device->name());
							// Compares identity, so the loss of the stage or of another device
							// does not count. While no microscope is known its pointer is null and
							// cannot match, since the device was checked above.
							if (device.get() == microscope_.get())
								microscopeLeft_ = true;
						}));
	KXDeviceKit::DeviceCenter::shared().start();
	// The connection observer fills both pointers while this wait turns the loop.
	waitFor(
		"the connection of both devices", [this] { return microscope_ && stage_; }, 20.0);

	// Three states are needed: empty while no answer has come, then true or false. The wait below
	// ends when both have answered, even if an answer is a refusal, so a refusal is not mistaken
	// for a timeout.
	std::optional<bool> microscopeActive, stageActive;
	microscope_->activate([&microscopeActive](bool success) { microscopeActive = success; });
	stage_->activate([&stageActive](bool success) { stageActive = success; });
	waitFor(
		"activation", [&] { return microscopeActive && stageActive; }, 15.0);
	// One "activated" per device, as every command prints it: the microscope, then the stage.
	show(activatedEvent(*microscope_, *microscopeActive),
	     "microscope " + std::string(*microscopeActive ? "activated" : "activation failed"));
	show(activatedEvent(*stage_, *stageActive),
	     "stage controller " + std::string(*stageActive ? "activated" : "activation failed"));
	// Thrown after both results have been printed, so the events show the outcome for both
	// devices. With a refusing stage the text is "activation failed (microscope active, stage
	// failed)".
	if (!*microscopeActive || !*stageActive)
		throw runFailure(std::string("activation failed (microscope ") + (*microscopeActive ? "active" : "failed") +
				 ", stage " + (*stageActive ? "active" : "failed") + ")");
	// The "connected" events carry the serial numbers and versions already.
	output_.note("   microscope " + microscope_->serialNumber() + " firmware " + microscope_->version() +
		     ", stage " + stage_->serialNumber() + " firmware " + stage_->version());
}

// An action is sent, the attribute it changes is awaited, and then the state is printed, so an
// event shows the value the device reported and not merely the one requested.
void Demo::driveMicroscope()
{
	constexpr std::int64_t target = 1200;
	microscope_->performAction(RZDevice::Action::goTo(target));
	waitFor("the zoom reaching " + std::to_string(target),
		[this, target] { return microscopeNumber(RZDevice::Attribute::position) == target; });
	const auto fov = microscope_->currentFov();
	show(microscopeState(RZDevice::Action::name(RZDevice::Action::Kind::goTo), { std::to_string(target) }),
	     "goto " + std::to_string(target) + ": position " + std::to_string(target) +
		     (fov ? ", field of view " + fixed(fov->value, 2) + " mm, working distance " +
				      fixed(fov->workingDistance, 1) + " mm"
			  : ", no field of view known"));

	// Nothing is awaited after the focus, so the zoom may still be moving when the next actions
	// are sent. snapshot() waits for it to rest before a picture is taken.
	microscope_->performAction(RZDevice::Action::focus(RZDevice::FocusMode::once));
	show(microscopeState(RZDevice::Action::name(RZDevice::Action::Kind::focus),
			     { std::string(RZDevice::name(RZDevice::FocusMode::once)) }),
	     "focus once");

	microscope_->performAction(RZDevice::Action::setLedMode(RZDevice::LedMode::mode3));
	// The attribute is read as a number here, and mode3 is reported as 3.
	waitFor("LED mode 3", [this] { return microscopeNumber(RZDevice::Attribute::ledMode) == 3; });
	show(microscopeState(RZDevice::Action::name(RZDevice::Action::Kind::setLedMode),
			     { std::string(RZDevice::name(RZDevice::LedMode::mode3)) }),
	     "LED mode: mode3");

	// Read before the key is sent. Read afterwards, it could already be the new level, and the
	// wait below would then look for a change that had already happened.
	const auto before = microscopeNumber(RZDevice::Attribute::exposureLevel);
	microscope_->performAction(RZDevice::Action::nextExposureLevel());
	// Models without exposure control ignore the key; the label and time then stay unknown.
	const bool hasExposure = microscope_->capabilities().contains(RZDevice::Capabilities::exposure);
	// Without exposure control the level does not change, so this wait would run into its time
	// limit and fail the step.
	if (hasExposure)
		waitFor("the next exposure level",
			[this, before] { return microscopeNumber(RZDevice::Attribute::exposureLevel) != before; });
	const auto label = microscope_->exposureLevelString();
	// Known in seconds and printed in milliseconds: 0.0125 becomes "12.500 ms".
	const auto time = microscope_->exposureTime();
	show(microscopeState(RZDevice::Action::name(RZDevice::Action::Kind::nextExposureLevel)),
	     std::string(hasExposure ? "exposure step" : "exposure step (this model has no exposure control)") + ": level " + std::to_string(before) + " -> " +
		     std::to_string(microscopeNumber(RZDevice::Attribute::exposureLevel)) + ", label " +
		     (label ? std::string(*label) : "-") + ", time " + (time ? fixed(*time * 1000, 3) + " ms" : "-"));
}

void Demo::driveStage()
{
	stage_->performAction(QD640Action::selectAxis(QD640Axis::x));
	// The selected axis is compared in its JSON form, "x", the same form in which stageState()
	// prints it. An unknown value counts as not selected yet.
	waitFor("the x axis selected", [this] {
		auto value = stage_->attributeValue(QD640Attribute::selectedAxis());
		return value && stageValue(*value) == Json("x");
	});
	constexpr std::int64_t target = 400;
	stage_->performAction(QD640Action::setPosition(QD640Axis::x, target));
	// The position is reported back by the controller, so the speed is changed after the move has
	// arrived at 400 and not during it.
	waitFor("the x axis reaching " + std::to_string(target),
		[this, target] { return stageNumber(QD640Attribute::position(QD640Axis::x)) == target; });
	constexpr std::int64_t speed = 20;
	stage_->performAction(QD640Action::setSpeed(QD640Axis::x, KXDeviceKit::QD640MotorMode::normal, speed));
	waitFor("the x speed " + std::to_string(speed), [this, speed] {
		return stageNumber(QD640Attribute::speed(QD640Axis::x, KXDeviceKit::QD640MotorMode::normal)) == speed;
	});
	// One event covers the selection, the move and the speed. Its action is the last of the three,
	// with the arguments x, normal and 20, while the state beside it shows the results of the
	// others as well.
	show(stageState(KXDeviceKit::toString(QD640Action::Kind::setSpeed), { "x", "normal", std::to_string(speed) }),
	     "axis x selected, moved to " + std::to_string(target) + ", normal speed " + std::to_string(speed));

	const auto corner = KXDeviceKit::QD640LedCorner::topLeft;
	// The toggle has no fixed result, so the state before it is needed to recognise the change.
	const bool wasOn = stage_->leftCornerStatus()[corner];
	// The toggle below names no corner, so the corner has to be chosen by a separate action first.
	stage_->performAction(QD640Action::setLedCorner(corner));
	stage_->performAction(QD640Action::setLedCornerState(KXDeviceKit::QD640LedCornerState::toggle));
	waitFor("the top-left LED corner toggled", [&] { return stage_->leftCornerStatus()[corner] != wasOn; });
	// Prints the new state, which is the opposite of the old one: a corner that was on is now
	// "off".
	show(stageState(KXDeviceKit::toString(QD640Action::Kind::setLedCornerState), { "toggle" }),
	     std::string("LED corner topLeft toggled: ") + (wasOn ? "off" : "on"));

	// False while the tray state is unknown, so a wait on it lasts until the controller has
	// reported something.
	auto trayIs = [this](KXDeviceKit::QD640TrayState state) {
		auto value = stage_->attributeValue(QD640Attribute::trayState());
		return value && stageValue(*value) == Json(KXDeviceKit::toString(state));
	};
	stage_->performAction(QD640Action::ejectTray());
	// This wait has to come before the close action. Otherwise the tray might still be reported as
	// closed from before the ejection, and the second wait would end at once without proving
	// anything.
	waitFor("the tray ejected", [&] { return trayIs(KXDeviceKit::QD640TrayState::ejected); });
	show(stageState(KXDeviceKit::toString(QD640Action::Kind::ejectTray)), "tray ejected");
	stage_->performAction(QD640Action::closeTray());
	waitFor("the tray closed", [&] { return trayIs(KXDeviceKit::QD640TrayState::closed); });
	show(stageState(KXDeviceKit::toString(QD640Action::Kind::closeTray)), "tray closed");
}

// Takes one frame from the open camera and returns it as an image, with a scale if the
// microscope's position gave a reading. The camera session must be running. A missing answer, a
// capture error and a frame that makes no image each end in a Failure naming the given text.
KXMediaKit::Image Demo::snapshot(const std::string &what)
{
	// The picture is taken once the zoom rests (the focus nudges it), so its scale is the one
	// of the position it shows, never of one the zoom has left.
	const auto reading = settledReading(*microscope_);
	// There are two layers: the optional is empty until the callback has run, and the result
	// inside holds a frame or an error. So *result below tests for success and **result is the
	// frame.
	std::optional<KXCameraKit::CaptureResult> result;
	camera_->captureSnapshot([&result](KXCameraKit::CaptureResult captured) { result = std::move(captured); });
	waitFor(what, [&result] { return result.has_value(); });
	if (!*result)
		throw runFailure(what + " failed: " + result->error().description());
	const auto &frame = **result;
	// The row length is passed separately because rows can be longer than four bytes per pixel
	// times the width. Alpha is ignored, so the fourth byte of a pixel does not count as
	// transparency.
	auto image = KXMediaKit::Image::fromPixels(frame->bytes(), frame->width(), frame->height(), frame->bytesPerRow(),
						   KXMediaKit::Image::PixelFormat::bgra8,
						   KXMediaKit::Image::Alpha::ignored);
	if (!image)
		throw runFailure(what + ": the frame makes no image");
	// The scale is worked out for the width of this very image, as it depends on how many pixels
	// span the field of view. Without a reading the image keeps no scale, and the rest of the path
	// still works.
	if (reading)
		image->setScale(frameScale(*reading, image->width()));
	return *image;
}

// Sets up the media directories and the camera, saves two snapshots and then records a movie and
// saves it as MP4. It leaves savedImages_ and savedMovie_ filled for step 5, and the camera open
// until step 6.
void Demo::captureAndRecord()
{
	// Media directories first, so the watcher sees every file arrive.
	if (options_.out) {
		directory_ = JsonOutput::path(*options_.out);
		keepDirectory_ = true;
	} else {
		// mkdtemp() replaces the six X characters in place, so the string has to be writable and
		// afterwards holds the name of the directory created.
		std::string pattern = (std::filesystem::temp_directory_path() / "kxscope-demo-XXXXXX").string();
		if (!::mkdtemp(pattern.data()))
			throw runFailure("cannot make a temporary directory");
		directory_ = pattern;
	}
	std::error_code error;
	for (const char *name : { "images", "videos" }) {
		// create_directories() also returns false when the directory exists already, with no error
		// set. Testing both lets --out name a folder from an earlier run.
		if (!std::filesystem::create_directories(directory_ / name, error) && error)
			throw runFailure("cannot make " + (directory_ / name).string() + ": " + error.message());
	}
	KXMediaKit::setApplicationName("kxscope");
	auto util = KXMediaKit::DirectoryUtil::make(demoBookmarkName, KXMediaKit::DirectoryUtil::defaultLatency);
	if (!util)
		throw runFailure("no home directory for the demo's bookmark store");
	manager_ = MediaManager::make(*util);
	reports_ = std::make_shared<MediaReports>(output_);
	// The delegate is set before the directories are, so reports can reach it from the moment
	// watching begins.
	manager_->setDelegate(reports_);
	for (auto [kind, name] : { std::pair{ MediaDirectory::image, "images" }, std::pair{ MediaDirectory::video, "videos" } }) {
		if (!manager_->setDirectory(URL::fileURL(directory_ / name), kind))
			throw runFailure("cannot set the " + directoryName(kind) + " directory " + (directory_ / name).string());
	}
	show({ { "event", "directories" },
	       { "image", JsonOutput::path(directory_ / "images") },
	       { "video", JsonOutput::path(directory_ / "videos") } },
	     "image directory " + (directory_ / "images").string() + ", video directory " + (directory_ / "videos").string());

	camera_ = KXCameraKit::CameraUtil::make();
	keeper_ = std::make_shared<RecordingKeeper>();
	// Set before the recording starts, because the end of the recording is learned through this
	// delegate alone.
	camera_->setDelegate(keeper_);
	// The virtual camera is added for this session and taken out again in the destructor.
	virtualCamera_ = KXCameraKit::CaptureDevice::addVirtualCamera("Demo Camera");
	if (!camera_->open(virtualCamera_))
		throw runFailure("the virtual camera does not open");
	camera_->startSession();
	const auto format = virtualCamera_->activeFormat();
	show({ { "event", "session" }, { "camera", virtualCamera_->uniqueID() }, { "name", virtualCamera_->localizedName() }, { "running", camera_->isRunning() } },
	     "opened " + virtualCamera_->localizedName() + " (" + std::to_string(format.videoDimensions().width) + "x" +
		     std::to_string(format.videoDimensions().height) + "), session running");

	// The application's join of the libraries: the microscope's capture button takes the snapshot.
	bool pressed = false;
	// Registered before the button is pressed, so the notification cannot slip past, and bound to
	// this microscope, so a press on another device does not count.
	auto observer = KXBase::NotificationCenter::defaultCenter().addObserver(
		RZDevice::captureNotification, microscope_.get(), [&pressed](const KXBase::Notification &) { pressed = true; });
	microscopeSimulator_->pressCaptureButton();
	waitFor("the capture button's notification", [&pressed] { return pressed; });
	show({ { "event", "capture" } }, "\"" + std::string(RZDevice::captureNotification) + "\" received");
	// Saves through the manager, which chooses the final path; that path is remembered for step 5.
	// The short text goes both into the image's description and to the manager.
	auto save = [this](const KXMediaKit::Image &image, const std::string &info) {
		KXMediaKit::ImageConverter::Metadata metadata{ { "ImageDescription", "kxscope demo: " + info } };
		const auto saved = manager_->saveImageWithReason(image, metadata, info, KXMediaKit::BitmapFileType::png);
		if (!saved)
			throw runFailure("saving the snapshot failed: " + saved.error().message());
		savedImages_.push_back(*saved);
		show({ { "event", "saved" }, { "kind", "image" }, { "path", JsonOutput::path(saved->path()) }, { "pixelSizeMicrometres", pixelSizeJson(image.scale()) } },
		     "saved " + savedImages_.back().lastPathComponent() + " (" + std::to_string(image.width()) + "x" +
			     std::to_string(image.height()) + ", " + pixelSizeText(image.scale()) + ")");
	};
	// Taken before the flip, so the image that step 5 converts shows the unmirrored view.
	save(snapshot("the snapshot"), "capture");

	// The flip is not undone, so it is still set during the recording, whose event reports it as
	// well.
	camera_->flip(KXCameraKit::FlipOptions::mirrored);
	show({ { "event", "flip" }, { "flip", flipName(camera_->flipOptions()) } }, "flipped: " + flipName(camera_->flipOptions()));
	save(snapshot("the flipped snapshot"), "mirrored");

	const auto started = camera_->startRecordingWithReason();
	if (!started)
		throw runFailure("the recording does not start: " + started.error().description());
	// As `camera record` prints it; the movie is the camera's temporary file until it is saved.
	show({ { "event", "recording" },
	       { "path", JsonOutput::path(started->path()) },
	       { "recordingPath", JsonOutput::path(started->path()) },
	       { "camera", virtualCamera_->uniqueID() },
	       { "flip", flipName(camera_->flipOptions()) },
	       { "seconds", recordingSeconds } },
	     "recording " + fixed(recordingSeconds, 0) + " s");
	// Turns the loop for the length of the recording instead of sleeping, so events on the main
	// thread are still served meanwhile.
	RunLoop::runFor(recordingSeconds);
	// The call asks for the end, and the delegate tells when the file is complete. The wait
	// between the two keeps the save from reading an unfinished movie.
	camera_->finishRecording();
	waitFor("the end of the recording", [this] { return keeper_->finished(); });
	// Checked first, because the path dereferenced below is set just when there was no failure.
	if (auto failure = keeper_->failure())
		throw runFailure("the recording failed: " + *failure);
	const auto kept = *keeper_->kept();
	// Again two layers: empty until the callback runs, then a saved URL or an error.
	std::optional<MediaManager::SaveResult> saved;
	manager_->saveVideoWithReason(URL::fileURL(kept), "video/mp4",
				      [&saved](MediaManager::SaveResult result) { saved = std::move(result); });
	// Producing the MP4 can take longer than a device's answer, hence a limit of 30 s instead of
	// the usual 10.
	waitFor(
		"saving the movie", [&saved] { return saved.has_value(); }, 30.0);
	// The second name has served its purpose once the save has answered. It is removed before the
	// result is examined, so it goes after a failed save too. With the error code passed, a failed
	// removal does not end the demo.
	std::filesystem::remove(kept, error);
	if (!*saved)
		throw runFailure("saving the movie as MP4 failed: " + saved->error().message());
	savedMovie_ = **saved;
	show({ { "event", "saved" }, { "kind", "video" }, { "path", JsonOutput::path(savedMovie_->path()) }, { "pixelSizeMicrometres", nullptr } },
	     "saved " + savedMovie_->lastPathComponent() + " (MP4)");
}

void Demo::watchListAndConvert()
{
	// The reports can lag behind the saves of step 4, so they are awaited here. One report per
	// directory is enough, since several files may be covered by the same report.
	waitFor("the watcher's reports for both directories", [this] {
		return reports_->count(MediaDirectory::image) > 0 && reports_->count(MediaDirectory::video) > 0;
	});
	for (auto kind : { MediaDirectory::image, MediaDirectory::video }) {
		// Starts as an array so that a directory without files is printed as an empty list and not
		// as null.
		Json names = Json::array();
		std::string text;
		// A listing that cannot be had is treated like an empty one.
		for (const auto &url : manager_->fileURLs(kind).value_or(std::vector<URL>{})) {
			names.push_back(JsonOutput::path(url.path()));
			text += (text.empty() ? "" : ", ") + url.lastPathComponent();
		}
		show({ { "event", "listing" }, { "kind", directoryName(kind) }, { "files", names } },
		     directoryName(kind) + " directory, newest first: " + text);
	}

	const URL &first = savedImages_.front();
	// The result lies beside the source under the same stem: "a.png" gives "a.jp2". The source
	// stays in savedImages_ unchanged.
	const URL jpeg2000 = first.deletingPathExtension().appendingPathExtension("jp2");
	const auto converted = KXMediaKit::ImageConverter().convert(first, jpeg2000);
	if (!converted)
		throw runFailure("converting " + first.lastPathComponent() + " to JPEG 2000 failed: " +
				 std::string(KXMediaKit::describe(converted.error())));
	show(convertedEvent(first.path(), converted->path()),
	     "converted " + first.lastPathComponent() + " to " + converted->lastPathComponent());

	const URL mkv = savedMovie_->deletingPathExtension().appendingPathExtension("mkv");
	KXMediaKit::VideoConverter movies;
	std::optional<KXMediaKit::VideoConverter::ResultWithReason> result;
	// Returns before the work is done. The callback fills result, and the loop below polls the
	// progress until then.
	movies.convertWithReason(*savedMovie_, mkv, KXMediaKit::VideoConverter::NameConflict::fail,
				 [&result](KXMediaKit::VideoConverter::ResultWithReason done) { result = std::move(done); });
	// Starts below the possible percentages, so the first poll prints even when it is 0.
	int shown = -1;
	auto progress = [&] {
		// Progress is a fraction, so 0.426 is shown as 43. When the converter has no figure, a
		// finished result counts as 100 and an unfinished one as 0.
		const int percent = int(std::lround(movies.progress().value_or(result ? 1.0F : 0.0F) * 100));
		// The condition is polled far more often than the percentage changes, so repeated values
		// are dropped.
		if (percent != shown) {
			shown = percent;
			show({ { "event", "progress" }, { "percent", percent } }, "re-wrapping to MKV: " + std::to_string(percent) + " %");
		}
	};
	waitFor(
		"re-wrapping the movie", [&] {
			// Called before the result is tested, so the poll that ends the wait still prints the
			// final percentage.
			progress();
			return result.has_value();
		},
		30.0);
	if (!*result)
		throw runFailure("re-wrapping the movie to MKV failed: " + result->error().description());
	show(convertedEvent(savedMovie_->path(), (*result)->path()),
	     "converted " + savedMovie_->lastPathComponent() + " to " + (*result)->lastPathComponent());
}

void Demo::unplugAndFinish()
{
	// Pulls the simulated microscope away without deactivating it, to show the disconnection path.
	// The observer from step 2 sets the flag awaited here. The stage stays connected and is
	// deactivated in the regular way.
	microscopeSimulator_->unplug();
	waitFor("\"" + std::string(KXDeviceKit::DeviceCenter::DeviceWasDisconnected) + "\" for the microscope",
		[this] { return microscopeLeft_; });
	std::optional<bool> deactivated;
	stage_->deactivate([&deactivated](bool success) { deactivated = success; });
	waitFor(
		"the stage's deactivation", [&deactivated] { return deactivated.has_value(); }, 15.0);
	show({ { "event", "deactivated" }, { "success", *deactivated } }, "stage controller deactivated");
	// Closed here and not left to the destructor, so that the event below can show whether the
	// session is still running.
	camera_->close();
	camera_->stopSession();
	show({ { "event", "session" }, { "camera", virtualCamera_->uniqueID() }, { "name", virtualCamera_->localizedName() }, { "running", camera_->isRunning() } },
	     "camera closed, session stopped");
	// Printed while the files still exist. A temporary directory disappears when the Demo is
	// destroyed, after run() has returned.
	show({ { "event", "files" }, { "directory", JsonOutput::path(directory_) }, { "kept", keepDirectory_ } },
	     "the files are in " + directory_.string() +
		     (keepDirectory_ ? "" : " (removed at exit; --out DIR keeps them)"));
}

} // namespace

void runDemo(const DemoOptions &options, const JsonOutput &output)
{
	// A local object, so a Failure leaving run() also passes through the destructor and its
	// cleanup.
	Demo demo(options, output);
	demo.run();
}

} // namespace kxscope
