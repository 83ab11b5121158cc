#pragma once

#include <KXCameraKit/CaptureDevice.h>
#include <KXSimulators/MicroscopeSimulator.h>

#include <memory>

namespace viewer {

/// What --simulate stands up instead of hardware: a simulated RZ47 microscope on a
/// pseudo-terminal, registered as a serial port with the bridge's identifiers, and a virtual
/// camera. Main thread.
class Simulation
{
public:
	Simulation();
	~Simulation();

	KXSimulators::MicroscopeSimulator &microscope() { return *microscope_; }
	const KXCameraKit::CaptureDevicePtr &camera() const { return camera_; }

private:
	std::unique_ptr<KXSimulators::MicroscopeSimulator> microscope_;
	KXCameraKit::CaptureDevicePtr camera_;
};

} // namespace viewer
