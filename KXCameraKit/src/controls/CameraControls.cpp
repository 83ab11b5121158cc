/*
 * Gives one camera's controls a common interface over several kinds of backend. make() picks the
 * backend from the kind of device, and the reads and writes then go through it under one mutex,
 * since a backend does no locking that callers could rely on. Errors travel as results, not
 * exceptions. A single change is confirmed and read back, while a batch is sent without waiting.
 */
#include <KXCameraKit/CameraControls.h>

#include "../capture/CaptureDevicePrivate.h"
#include "../capture/GStreamer.h"
#include "ControlBackend.h"
#include "ControlNames.h"

#include <algorithm>
#include <mutex>

namespace KXCameraKit {

namespace {

// Goes by the GObject type name, in either capitalisation, so no PipeWire plugin header or type is
// needed at build time.
bool isPipeWireDevice(GstDevice *device)
{
	const std::string type = G_OBJECT_TYPE_NAME(device);
	return type.find("PipeWire") != std::string::npos || type.find("Pipewire") != std::string::npos;
}

} // namespace

/// The reading of settingsInForce() of the base: a full read.
CaptureSettings CameraControls::Backend::settingsInForce()
{
	auto controls = read();
	// A failed read gives empty settings, so callers cannot tell it from a camera that reports
	// none.
	return controls ? CaptureSettings::from(*controls) : CaptureSettings{};
}

// The mutex guards the backend. The device is set once in the constructor and not replaced, which
// is why device() reads it without the lock.
class CameraControls::Private
{
public:
	CaptureDevicePtr device;
	std::mutex mutex;
	std::unique_ptr<Backend> backend;
};

CameraControls::CameraControls(CaptureDevicePtr device, std::unique_ptr<Backend> backend)
	: d_(std::make_unique<Private>())
{
	d_->device = std::move(device);
	d_->backend = std::move(backend);
}

CameraControls::~CameraControls() = default;

/// Any thread.
KXBase::Result<std::unique_ptr<CameraControls>, CaptureServiceError> CameraControls::make(const CaptureDevicePtr &device)
{
	if (!device || !device->isConnected())
		return KXBase::Failure(
			CaptureServiceError(CaptureServiceError::Code::deviceNotAvailable, "the camera is not connected"));
	const auto &d = device->internals();
	// Starts out as the failure, so a case below that finds no backend simply leaves it in place.
	KXBase::Result<std::unique_ptr<Backend>, CaptureServiceError> backend =
		KXBase::Failure(CaptureServiceError(CaptureServiceError::Code::unknownControl,
						    "the camera \"" + device->localizedName() + "\" offers no controls here"));
	switch (d.kind) {
	case CaptureDevice::Private::Kind::virtualCamera:
		backend = Controls::makeVirtualBackend(d.virtualExposure);
		break;
	case CaptureDevice::Private::Kind::v4l2Node:
		backend = Controls::makeV4L2Backend(d.devicePath);
		break;
	case CaptureDevice::Private::Kind::gstDevice:
		if (d.gstDevice && isPipeWireDevice(d.gstDevice))
			backend = Controls::makePipeWireBackend(Capture::deviceProperty(d.gstDevice, "object.serial"),
								Capture::deviceProperty(d.gstDevice, "node.name"));
		else if (d.gstDevice) {
			// libcamera's source has no control properties; its UVC cameras are V4L2 nodes.
			for (const char *key : { "device.path", "api.v4l2.path" })
				if (auto path = Capture::deviceProperty(d.gstDevice, key); !path.empty()) {
					// The first property with a path wins: device.path is tried before
					// api.v4l2.path.
					backend = Controls::makeV4L2Backend(path);
					break;
				}
		}
		break;
	case CaptureDevice::Private::Kind::stationFeed:
		// The station takes its exposure and gain on its own line; its feed carries frames only.
		break;
	}
	if (!backend)
		return KXBase::Failure(backend.error());
	return std::unique_ptr<CameraControls>(new CameraControls(device, std::move(*backend)));
}

/// Any thread.
const CaptureDevicePtr &CameraControls::device() const
{
	return d_->device;
}

/// Any thread.
KXBase::Result<std::vector<CameraControl>, CaptureServiceError> CameraControls::controls()
{
	std::lock_guard lock(d_->mutex);
	return d_->backend->read();
}

/// Any thread.
KXBase::Result<double, CaptureServiceError> CameraControls::setValue(std::string_view name, double value)
{
	// Held across the read, the write and the second read, so no other call through this object
	// can change a control in between.
	std::lock_guard lock(d_->mutex);
	auto controls = d_->backend->read();
	if (!controls)
		return KXBase::Failure(controls.error());
	auto control = std::find_if(controls->begin(), controls->end(),
				    [&](const CameraControl &c) { return c.name == name; });
	if (control == controls->end())
		return KXBase::Failure(CaptureServiceError(CaptureServiceError::Code::unknownControl,
							   "the camera has no control \"" + std::string(name) + "\""));
	if (control->isReadOnly)
		return KXBase::Failure(CaptureServiceError(CaptureServiceError::Code::valueRejected,
							   control->name + " is read-only"));
	// The value is fitted to the range and step just read, so a request beyond the maximum is sent
	// as a value the control allows rather than refused.
	if (auto error = d_->backend->write(*control, control->coerced(value), true))
		return KXBase::Failure(*error);
	// Read back because the device has the last word: the caller gets the value now in force,
	// which may differ from the one sent.
	auto after = d_->backend->read();
	if (!after)
		return KXBase::Failure(after.error());
	for (const auto &c : *after)
		if (c.name == name)
			return c.value;
	return KXBase::Failure(CaptureServiceError(CaptureServiceError::Code::unknownControl,
						   "the control \"" + std::string(name) + "\" went away"));
}

/// Any thread. The controls are read once and the values sent without waiting for each to be
/// confirmed: this runs before a camera is opened, and a frozen PipeWire producer must not hold
/// that up.
std::optional<CaptureServiceError> CameraControls::apply(const std::vector<std::pair<std::string, double>> &values)
{
	std::lock_guard lock(d_->mutex);
	auto controls = d_->backend->read();
	if (!controls)
		return controls.error();
	auto ordered = values;
	// Modes go first, since a camera may refuse or ignore a manual value while its automatic mode
	// is on. Given exposure_time_absolute then auto_exposure, the mode is sent first; otherwise
	// the given order stays.
	std::stable_partition(ordered.begin(), ordered.end(),
			      [](const auto &entry) { return Controls::isAutomaticMode(entry.first); });
	std::optional<CaptureServiceError> first;
	for (const auto &[name, value] : ordered) {
		auto control = std::find_if(controls->begin(), controls->end(),
					    [&](const CameraControl &c) { return c.name == name; });
		// Values for controls this camera lacks or does not let change are skipped without an
		// error, so one list can serve although the camera's controls have changed.
		if (control == controls->end() || control->isReadOnly)
			continue;
		// A refused value does not stop the rest: every remaining one is still sent, and only the
		// first error is kept for the caller.
		if (auto error = d_->backend->write(*control, control->coerced(value), false); error && !first)
			first = error;
	}
	return first;
}

/// Any thread.
CaptureSettings CameraControls::settingsInForce()
{
	std::lock_guard lock(d_->mutex);
	return d_->backend->settingsInForce();
}

} // namespace KXCameraKit
