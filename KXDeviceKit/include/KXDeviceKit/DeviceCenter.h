#pragma once

#include <KXDeviceKit/BaseDevice.h>
#include <KXDeviceKit/Export.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace KXDeviceKit {

/// Watches the serial ports, identifies the devices on the bridge's ports (with retries), keeps
/// the recognised devices and announces their arrival and removal on the default notification
/// center, with the device (a BaseDevicePtr) as object. Main-thread object.
class KXDEVICEKIT_EXPORT DeviceCenter
{
public:
	static constexpr const char *DeviceWasConnected = "com.corvane.Device.DeviceWasConnected";
	static constexpr const char *DeviceWasDisconnected = "com.corvane.Device.DeviceWasDisconnected";

	/// Identification attempts per port, the first one included.
	static constexpr std::int64_t retryMax = 5;
	/// Seconds between the end of a failed attempt and the next one.
	static constexpr double retryInterval = 3.0;
	/// The USB-to-serial bridge that the devices use.
	static constexpr std::uint16_t bridgeVendorID = 0x10C4;
	static constexpr std::uint16_t bridgeProductID = 0xEA60;
	/// The environment variable naming more device nodes (separated by ':'), which start()
	/// registers as virtual ports of the bridge: how a simulator's pseudo-terminal (kxsim) is
	/// made known to a program that knows nothing of simulators.
	static constexpr const char *extraPortsVariable = "KX_DEVICE_PORTS";

	/// Created on first use; lives for the process.
	static DeviceCenter &shared();

	/// The recognised devices, in order of recognition.
	const std::vector<BaseDevicePtr> &devices() const;
	/// The candidate ports whose identification is still under way or waiting for a retry.
	std::vector<KXSerial::SerialPortPtr> identifyingPorts() const;
	/// Begins watching and identifying, with the ports that extraPortsVariable names; does
	/// nothing once started.
	void start();
	/// Identifies again, from the first attempt, every registered candidate port that has no
	/// device and is not being identified: one whose identification was given up (a device
	/// switched on after its port appeared). The ports it took up again.
	std::vector<KXSerial::SerialPortPtr> identifyAgain();

	~DeviceCenter();
	DeviceCenter(const DeviceCenter &) = delete;
	DeviceCenter &operator=(const DeviceCenter &) = delete;

private:
	DeviceCenter();
	class Private;
	std::shared_ptr<Private> d_;
};

} // namespace KXDeviceKit
