/*
 * Registers a simulated station's two ports and two cameras with the shared device lists on
 * construction, and takes them out on destruction. The other methods pass a test's request on to
 * the station or, for the station camera's cable, undo and redo its registration.
 */
#include "Simulation.h"

#include <KXCameraKit/StationCamera.h>
#include <KXDeviceKit/DeviceCenter.h>
#include <KXSerial/SerialPortManager.h>

namespace viewer {

Simulation::Simulation() : station_(std::make_unique<KXSimulators::Station>())
{
	// Mid-way through the zoom, where both zoom buttons have somewhere to go.
	station_->microscope().setPosition(1200);
	for (const auto &port : ports())
		KXSerial::SerialPortManager::shared().addVirtualPort(port, KXDeviceKit::DeviceCenter::bridgeVendorID,
								     KXDeviceKit::DeviceCenter::bridgeProductID);
	stationCamera_ = KXCameraKit::addStationCamera(station_->startFeed().string());
	virtualCamera_ = KXCameraKit::CaptureDevice::addVirtualCamera("Virtual Microscope Camera");
	// Either pointer may be null, so cameras_ takes just those that were made.
	for (const auto &camera : { stationCamera_, virtualCamera_ })
		if (camera)
			cameras_.push_back(camera);
}

Simulation::~Simulation()
{
	KXCameraKit::CaptureDevice::removeVirtualCamera(virtualCamera_);
	if (stationCamera_)
		KXCameraKit::removeStationCamera(stationCamera_);
	// Runs while station_ still lives, since ports() asks it for the paths; members are destroyed
	// after this body.
	for (const auto &port : ports())
		KXSerial::SerialPortManager::shared().removeVirtualPort(port);
}

std::vector<std::filesystem::path> Simulation::ports() const
{
	return { station_->microscope().slavePath(), station_->stage().slavePath() };
}

void Simulation::unplugMicroscope()
{
	station_->microscope().unplug();
}

void Simulation::freezeCamera(bool frozen)
{
	station_->setFeedFrozen(frozen);
}

void Simulation::unplugCamera()
{
	if (stationCamera_)
		KXCameraKit::removeStationCamera(stationCamera_);
	// Empty means unplugged: a second unplug does nothing, plugCamera() may add again, and the
	// destructor skips the removal.
	stationCamera_.reset();
}

void Simulation::plugCamera()
{
	if (!stationCamera_)
		stationCamera_ = KXCameraKit::addStationCamera(station_->startFeed().string());
}

void Simulation::setExposure(double seconds)
{
	// Reads the settings first so that those other than the exposure keep their values.
	auto settings = station_->camera().settings();
	settings.exposure = seconds;
	station_->camera().setSettings(settings);
}

} // namespace viewer
