// The device center on a mocked sysfs, /dev and udev (umockdev): adapters plugged in and pulled
// out with a simulated device on their end. Runs under umockdev's preload.
#include "UdevTestbed.h"
#include <KXBase/NotificationCenter.h>
#include <KXBase/RunLoop.h>
#include <KXDeviceKit/DeviceCenter.h>
#include <KXDeviceKit/QD640.h>
#include <KXDeviceKit/RZDevice.h>
#include <KXSerial/SerialPortManager.h>
#include <KXSimulators/MicroscopeSimulator.h>
#include <KXSimulators/StageSimulator.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

using namespace KXDeviceKit;
using KXBase::RunLoop;
using KXSerial::SerialPortManager;
using KXSimulators::UdevTestbed;

namespace {

/// One testbed and one started center for the process: the port manager listens on the
/// testbed's event socket for good.
UdevTestbed &testbed()
{
	// The lambda runs on the first call only. The testbed is created before start(), so the
	// center's first look at the ports already goes to the mocked system, and the object is never
	// deleted.
	static auto *instance = [] {
		auto *created = new UdevTestbed;
		DeviceCenter::shared().start();
		return created;
	}();
	return *instance;
}

// Built anew in each round of the test, so both lists and the port total start empty there. The
// handlers store into this object through the captured pointer.
struct CenterEvents {
	CenterEvents()
	{
		// Inside the handler the two names are told apart by comparing pointers, not text. That
		// works because name is taken from these same two constants.
		for (const char *name : { DeviceCenter::DeviceWasConnected, DeviceCenter::DeviceWasDisconnected })
			tokens.push_back(KXBase::NotificationCenter::defaultCenter().addObserver(
				name, nullptr, [this, name](const KXBase::Notification &notification) {
					(name == DeviceCenter::DeviceWasConnected ? connected : disconnected)
						.push_back(notification.object<BaseDevice>());
				}));
		tokens.push_back(KXBase::NotificationCenter::defaultCenter().addObserver(
			SerialPortManager::PortsWereConnectedNotification, nullptr, [this](const KXBase::Notification &n) {
				if (const auto *ports = n.userInfoValue<std::vector<KXSerial::SerialPortPtr>>(
					    SerialPortManager::ConnectedPortsKey))
					portsAnnounced += ports->size();
			}));
	}

	std::vector<BaseDevicePtr> connected;
	std::vector<BaseDevicePtr> disconnected;
	std::size_t portsAnnounced = 0;
	std::vector<KXBase::ObserverToken> tokens;
};

// Compares pointers, so the very object that was announced has to be in the list, not just a
// device of the same kind.
bool isListed(const BaseDevicePtr &device)
{
	const auto &devices = DeviceCenter::shared().devices();
	return std::find(devices.begin(), devices.end(), device) != devices.end();
}

} // namespace

TEST(DeviceCenterUdev, AdapterCarryingASimulatedDeviceIsFoundOnPlugAndDroppedOnUnplug)
{
	enum class Firmware {
		microscope,
		stage
	};
	struct Case {
		const char *fixture;
		const char *node;
		Firmware firmware;
		std::optional<DeviceType> found; // nothing: another maker's adapter, never opened
	};
	const Case cases[] = {
		{ "cp210x-root-port.umockdev", "/dev/ttyUSB0", Firmware::microscope, DeviceType::RZDevice },
		{ "cp210x-behind-hub.umockdev", "/dev/ttyUSB1", Firmware::stage, DeviceType::QD640 },
		{ "ftdi.umockdev", "/dev/ttyUSB2", Firmware::microscope, std::nullopt },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.node);
		auto &bed = testbed();
		// Must exist before the adapter is added, or an early announcement could go unrecorded.
		CenterEvents events;
		const auto adapter = bed.add(c.fixture);
		// The add events wait in the loop: the device's end is ready before the center looks.
		bed.serveTerminal(c.node);
		// Even the adapter that must stay unopened gets a microscope that could answer, so an
		// empty request list there means that nobody asked.
		std::optional<KXSimulators::MicroscopeSimulator> microscope;
		std::optional<KXSimulators::StageSimulator> stage;
		if (c.firmware == Firmware::microscope)
			microscope.emplace(bed.master(c.node));
		else
			stage.emplace(bed.master(c.node));

		if (c.found) {
			ASSERT_TRUE(RunLoop::runUntil([&] { return !events.connected.empty(); }, 10.0));
			// Keeps the loop running after the first announcement so that a second one for the
			// same adapter would show up in the count.
			RunLoop::runFor(0.3);
			ASSERT_EQ(events.connected.size(), 1u);
			const BaseDevicePtr device = events.connected.front();
			ASSERT_NE(device, nullptr);
			EXPECT_EQ(device->deviceType(), *c.found);
			EXPECT_EQ(device->connection()->serialPort()->path(), c.node);
			EXPECT_TRUE(isListed(device));
			// The serial number ties the device to the simulator on this terminal. The cast relies
			// on the device type checked above.
			if (microscope)
				EXPECT_EQ(std::dynamic_pointer_cast<RZDevice>(device)->serialNumber(), microscope->serialNumber());
			else
				EXPECT_EQ(std::dynamic_pointer_cast<QD640>(device)->serialNumber(), stage->serialNumber());
			EXPECT_GE(bed.opens(c.node), 1);

			bed.remove(adapter);
			ASSERT_TRUE(RunLoop::runUntil([&] { return !events.disconnected.empty(); }, 5.0));
			RunLoop::runFor(0.2);
			EXPECT_EQ(events.disconnected, std::vector<BaseDevicePtr>{ device });
			EXPECT_FALSE(isListed(device));
			EXPECT_EQ(events.connected.size(), 1u);
		} else {
			// The announcement proves that the manager has seen the adapter. Without this wait,
			// zero opens could merely mean that the event was still pending.
			ASSERT_TRUE(RunLoop::runUntil([&] { return events.portsAnnounced > 0; }, 5.0));
			RunLoop::runFor(0.5);
			EXPECT_EQ(bed.opens(c.node), 0) << "only the bridge's ports are opened";
			EXPECT_TRUE(microscope->requests().empty());
			EXPECT_TRUE(events.connected.empty());
			EXPECT_TRUE(DeviceCenter::shared().identifyingPorts().empty());
			bed.remove(adapter);
			RunLoop::runFor(0.2);
			// No device was ever made for this port, so pulling the adapter has nothing to report.
			EXPECT_TRUE(events.disconnected.empty());
		}
	}
}
