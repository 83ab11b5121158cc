#pragma once

#include <KXCameraKit/CameraControls.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace KXCameraKit {

namespace Capture {
struct VirtualExposure;
}

/// Where a camera's controls live. CameraControls serialises the calls; each may block for the
/// device's answer.
class CameraControls::Backend
{
public:
	virtual ~Backend() = default;
	/// Every control with its current value.
	virtual KXBase::Result<std::vector<CameraControl>, CaptureServiceError> read() = 0;
	/// Sets the control (as read) to the value, already coerced. Nothing when the device took it.
	/// Confirmed, it returns once the device reports the value taken (within a bound); else once
	/// the change is on its way, ahead of anything asked of the device later.
	virtual std::optional<CaptureServiceError> write(const CameraControl &control, double value, bool confirmed) = 0;
	/// The settings in force, read the cheapest way.
	virtual CaptureSettings settingsInForce();
};

namespace Controls {

/// The controls of a V4L2 node, through a descriptor of their own.
KXBase::Result<std::unique_ptr<CameraControls::Backend>, CaptureServiceError> makeV4L2Backend(const std::string &path);
/// The controls of a PipeWire node, found by its object serial (the publication the device was
/// listed from) or else its node name.
KXBase::Result<std::unique_ptr<CameraControls::Backend>, CaptureServiceError>
makePipeWireBackend(const std::string &objectSerial, const std::string &nodeName);
/// The exposure time and gain of a virtual camera.
std::unique_ptr<CameraControls::Backend> makeVirtualBackend(std::shared_ptr<Capture::VirtualExposure> exposure);

} // namespace Controls

} // namespace KXCameraKit
