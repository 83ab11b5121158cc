/*
 * Focuses a z drive of the stage controller on the camera's frames and reports the outcome.
 * runAutofocus discovers the controller, opens a session on it, starts the capture and hands stage
 * and frame output to an Autofocus object, which works while the main thread turns the run loop.
 * Its handlers write into locals of runAutofocus: progress goes to a terminal bar or to events,
 * and the result ends the wait. The options must have passed the checks made in
 * addAutofocusCommand, because the drive and metric names are looked up later without a test for a
 * miss.
 */
#include "AutofocusCommand.h"

#include "DeviceSession.h"
#include "Failure.h"
#include "Interruption.h"

#include <KXAcquisitionKit/Autofocus.h>
#include <KXBase/RunLoop.h>
#include <KXCameraKit/CaptureDevice.h>
#include <KXCameraKit/CaptureDeviceInput.h>
#include <KXCameraKit/CaptureSession.h>
#include <KXCameraKit/CaptureVideoDataOutput.h>
#include <KXDeviceKit/QD640.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

namespace kxscope {

namespace {

using KXAcquisitionKit::Autofocus;
using KXAcquisitionKit::AutofocusProgress;
using KXAcquisitionKit::AutofocusResult;
using KXProcessingKit::SharpnessMetric;

// One table serves both directions: addAutofocusCommand takes the accepted names from it and
// runAutofocus maps the chosen name back to its metric. An entry added here therefore becomes
// selectable without further changes.
constexpr std::pair<const char *, SharpnessMetric> metricNames[] = {
	{ "normalisedVariance", SharpnessMetric::normalisedVariance },
	{ "laplacianVariance", SharpnessMetric::laplacianVariance },
	{ "tenengrad", SharpnessMetric::tenengrad },
	{ "brenner", SharpnessMetric::brenner },
};

/// How long the camera may take to give its first frame once the session runs.
constexpr double cameraTimeLimit = 20;

/// The camera named, else the station's, else the first one listed.
KXCameraKit::CaptureDevicePtr chooseAutofocusCamera(const std::string &uniqueID)
{
	// Both searches and the fallback use this one list, so the choice can't change between them.
	const auto devices = KXCameraKit::CaptureDevice::devices();
	if (!uniqueID.empty()) {
		// A camera asked for by name must match exactly. A miss is a failure and doesn't fall
		// through to the station's camera or the first one.
		const auto it = std::ranges::find_if(devices, [&](const auto &d) { return d->uniqueID() == uniqueID; });
		if (it == devices.end())
			throw runFailure("no camera " + uniqueID);
		return *it;
	}
	const auto station = std::ranges::find_if(devices, [](const auto &d) { return d->uniqueID().starts_with("station:"); });
	if (station != devices.end())
		return *station;
	if (devices.empty())
		throw runFailure("no camera is connected");
	return devices.front();
}

/// A bar on a terminal: "[#########           ]  45% sweep".
void drawBar(const AutofocusProgress &progress)
{
	constexpr int width = 30;
	// The fraction must lie between 0 and 1, because the unfilled part, width - filled, becomes a
	// string length. A fraction of 0.25 gives lround(7.5) = 8 hashes, 22 spaces and 25%. The
	// carriage return redraws the same line, and the phase is padded to 12 columns so that a
	// shorter name covers a longer one.
	const int filled = static_cast<int>(std::lround(progress.fraction * width));
	std::fprintf(stderr, "\r[%s%s] %3d%% %-12s", std::string(static_cast<std::size_t>(filled), '#').c_str(),
		     std::string(static_cast<std::size_t>(width - filled), ' ').c_str(),
		     static_cast<int>(std::lround(progress.fraction * 100)), KXAcquisitionKit::toString(progress.phase));
}

} // namespace

CLI::App *addAutofocusCommand(CLI::App &app, AutofocusOptions &options)
{
	auto *command = app.add_subcommand("autofocus", "focus with a z drive of the first stage controller on the "
							"camera's frames: a sweep while frames stream, then a fine search");
	command->add_option("--port", options.device.ports, "a serial port to use besides the discovered ones (PATH or PATH:KIND)");
	command->add_flag("--json", options.device.json, "one JSON object per line");
	command->add_flag("--verbose", options.device.verbose, "print the log texts and the bytes on the serial links");
	command->add_option("--camera", options.camera, "the camera's unique identifier (default: the station's, else the first)");
	command->add_option("--drive", options.drive, "the z drive moved: lens, sens or tune (default lens)")
		->check(CLI::IsMember({ "lens", "sens", "tune" }));
	command->add_option("--um-per-step", options.micrometresPerStep, "the drive's micrometres per step (default 1)")
		->check(micrometresWithin(0.001, 100000));
	command->add_option("--depth-of-field", options.depthOfField,
			    "the depth of field at the present zoom, in micrometres (default 35)")
		->check(micrometresWithin(0.001, 100000));
	command->add_option("--range", options.range, "how many depths of field the sweep reaches either side (default 10)")
		->check(CLI::Range(0.5, 1000.0));
	// The names are gathered for the validator, which keeps its own copy, so this vector may end
	// with the function. The options object is bound by reference instead and must outlive the
	// parsing.
	std::vector<std::string> names;
	for (const auto &[name, metric] : metricNames)
		names.emplace_back(name);
	command->add_option("--metric", options.metric, "the sharpness metric (default normalisedVariance)")
		->check(CLI::IsMember(names));
	return command;
}

void runAutofocus(const AutofocusOptions &options, const JsonOutput &output)
{
	prepareDevices(options.device, parsePorts(options.device.ports));
	Interruption interruption;
	// Declared before the discovery whose callback refers to it, so it is destroyed after it. It
	// stays null until a controller is found, hence the null test in the callback.
	std::unique_ptr<DeviceSession> deviceSession;
	DeviceDiscovery discovery({}, [&deviceSession](const KXDeviceKit::BaseDevicePtr &device) {
		if (deviceSession && device == deviceSession->device())
			deviceSession->deviceWasDisconnected();
	});
	discovery.start();
	auto stage = std::dynamic_pointer_cast<KXDeviceKit::QD640>(
		discovery.waitForDevice(KXDeviceKit::DeviceType::QD640, interruption));
	deviceSession = std::make_unique<DeviceSession>(stage, output, interruption);
	deviceSession->activate();

	// The camera is chosen only once the stage controller is active, so a missing controller is
	// reported before any camera is opened.
	const auto camera = chooseAutofocusCamera(options.camera);
	auto input = KXCameraKit::CaptureDeviceInput::make(camera);
	if (!input)
		throw runFailure("the camera " + camera->uniqueID() + " cannot be opened");
	auto capture = KXCameraKit::CaptureSession::make();
	capture->addInput(*input);
	auto frames = KXCameraKit::CaptureVideoDataOutput::make();
	capture->addOutput(frames);
	capture->startRunning();

	Autofocus::Options settings;
	// The dereference relies on the option's check, which admits just lens, sens and tune.
	settings.drive = *KXDeviceKit::qd640AxisFromName(options.drive);
	settings.micrometresPerStep = options.micrometresPerStep;
	settings.depthOfField = options.depthOfField;
	settings.range = options.range;
	// The search result is used without comparing it to the end, which holds because the parser
	// accepts no metric name outside the table.
	settings.metric = std::ranges::find_if(metricNames, [&](const auto &entry) { return options.metric == entry.first; })->second;
	settings.frameTimeout = cameraTimeLimit;
	Autofocus autofocus(stage, frames, settings);
	// The bar is drawn on stderr, so that stream is the one tested for a terminal; stdout may be
	// redirected without losing the bar.
	const bool bar = !output.isJson() && ::isatty(STDERR_FILENO);
	std::optional<AutofocusProgress::Phase> lastPhase;
	autofocus.setProgressHandler([&](const AutofocusProgress &progress) {
		if (bar)
			drawBar(progress);
		// JSON output gets an event for each progress call. Plain output without a bar gets a line
		// only when the phase changes, and with a bar nothing is emitted here.
		if (output.isJson() || lastPhase != progress.phase) {
			const Json event{ { "event", "progress" }, { "phase", KXAcquisitionKit::toString(progress.phase) }, { "fraction", progress.fraction }, { "steps", progress.steps }, { "frames", progress.framesMeasured } };
			if (output.isJson())
				output.emit(event, {});
			else if (!bar)
				output.emit(event, std::string("autofocus ") + KXAcquisitionKit::toString(progress.phase));
		}
		lastPhase = progress.phase;
	});
	std::optional<AutofocusResult> result;
	autofocus.start([&](const AutofocusResult &r) { result = r; });
	bool cancelled = false;
	while (!result) {
		// The wait also ends on an interruption, but just once: after cancel() has been called,
		// the condition looks at the result alone. Without the cancelled flag, a pending ^C would
		// make the condition true at once and the loop would spin until the result came.
		KXBase::RunLoop::runUntil([&] { return result.has_value() || (interruption.requested() && !cancelled); }, 1);
		if (interruption.requested() && !cancelled && !result) {
			cancelled = true;
			// Cancelling doesn't leave the loop. The handlers refer to locals of this function, so
			// it goes on waiting for the final result, which then carries the outcome and reason.
			autofocus.cancel();
		}
	}
	if (bar)
		std::fprintf(stderr, "\n");
	capture->stopRunning();

	// The event is built for every outcome; focusSteps is null when no focus position was found,
	// so the key is present either way.
	Json event{ { "event", "autofocus" },
		    { "outcome", KXAcquisitionKit::toString(result->outcome) },
		    { "drive", options.drive },
		    { "startSteps", result->startSteps },
		    { "focusSteps", result->focusSteps ? Json(*result->focusSteps) : Json(nullptr) },
		    { "frames", result->framesMeasured },
		    { "searchSeconds", result->searchSeconds },
		    { "seconds", result->seconds } };
	if (!result->reason.empty())
		event["reason"] = result->reason;
	output.emit(event, "autofocus" + JsonOutput::fields(event));
	// Emitting the event and deactivating the session come before the throw, so a run without
	// focus still reports its numbers and releases the controller before it ends as a failure.
	deviceSession->deactivate();
	if (result->outcome != AutofocusResult::Outcome::focused)
		throw runFailure(result->outcome == AutofocusResult::Outcome::noFocus ? "no focus: " + result->reason
										      : result->reason);
}

} // namespace kxscope
