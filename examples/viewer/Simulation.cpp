#include "Simulation.h"

#include <KXSerial/SerialPortManager.h>

namespace viewer {

namespace {
// The USB identifiers of the bridge the device center looks for.
constexpr std::uint16_t bridgeVendorID = 0x10C4;
constexpr std::uint16_t bridgeProductID = 0xEA60;
} // namespace

Simulation::Simulation()
	: microscope_(std::make_unique<KXSimulators::MicroscopeSimulator>(KXSimulators::MicroscopeSimulator::Model::RZ47))
{
	// Mid-way through the zoom, where both zoom buttons have somewhere to go.
	microscope_->setPosition(1200);
	KXSerial::SerialPortManager::shared().addVirtualPort(microscope_->slavePath(), bridgeVendorID, bridgeProductID);
	camera_ = KXCameraKit::CaptureDevice::addVirtualCamera("Virtual Microscope Camera");
}

Simulation::~Simulation()
{
	KXCameraKit::CaptureDevice::removeVirtualCamera(camera_);
	KXSerial::SerialPortManager::shared().removeVirtualPort(microscope_->slavePath());
}

} // namespace viewer
