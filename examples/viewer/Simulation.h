#pragma once

#include <KXCameraKit/CaptureDevice.h>
#include <KXSimulators/Station.h>

#include <filesystem>
#include <memory>
#include <vector>

namespace viewer {

/// What --simulate stands up instead of hardware: a simulated station (an RZ47 microscope and a
/// QD640 stage on pseudo-terminals, registered as serial ports with the bridge's identifiers,
/// and a camera that looks at a specimen on the stage), and a virtual camera of the larger
/// sizes. Main thread.
class Simulation
{
public:
	Simulation();
	~Simulation();

	KXSimulators::Station &station() { return *station_; }
	/// The station's camera first: it shows what the stage and the zoom do.
	const std::vector<KXCameraKit::CaptureDevicePtr> &cameras() const { return cameras_; }
	/// The simulators' ports, for a rescan.
	std::vector<std::filesystem::path> ports() const;

	/// Test hooks: the microscope's cable pulled; the camera's frames stopped (a stall).
	void unplugMicroscope();
	void freezeCamera(bool frozen);
	/// The station camera's exposure, in seconds.
	void setExposure(double seconds);
	/// The station camera unlisted, as a camera unplugged, and listed again.
	void unplugCamera();
	void plugCamera();

private:
	std::unique_ptr<KXSimulators::Station> station_;
	KXCameraKit::CaptureDevicePtr stationCamera_;
	KXCameraKit::CaptureDevicePtr virtualCamera_;
	std::vector<KXCameraKit::CaptureDevicePtr> cameras_;
};

} // namespace viewer
