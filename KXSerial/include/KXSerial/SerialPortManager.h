#pragma once

#include <KXSerial/Export.h>
#include <KXSerial/SerialPort.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace KXSerial {

/// The machine's serial ports: ttys from udev (with hot-plug) and virtual ports registered by
/// the simulators, tests and tools. Arrivals and removals are posted on the default
/// notification center with the list of ports (std::vector<SerialPortPtr>) in the user info.
/// Main-thread object.
class KXSERIAL_EXPORT SerialPortManager
{
public:
	static constexpr const char *PortsWereConnectedNotification = "com.corvane.KXSerial.SerialPortsWereConnected";
	static constexpr const char *PortsWereDisconnectedNotification =
		"com.corvane.KXSerial.SerialPortsWereDisconnected";
	static constexpr const char *ConnectedPortsKey = "ConnectedSerialPorts";
	static constexpr const char *DisconnectedPortsKey = "DisconnectedSerialPorts";

	/// Created on first use, on the main thread; starts watching udev.
	static SerialPortManager &shared();

	std::vector<SerialPortPtr> availablePorts() const;
	/// Registers a device node (a pseudo-terminal's slave, say) as a port with the given USB
	/// identifiers and posts its arrival. Registering a path twice returns the port it has, and
	/// so does registering a node that udev lists already under the same identifiers.
	SerialPortPtr addVirtualPort(const std::filesystem::path &path, std::optional<std::uint16_t> vendorID,
				     std::optional<std::uint16_t> productID);
	/// Removes a virtual port: its removed-from-system event, then the disconnected notification.
	void removeVirtualPort(const std::filesystem::path &path);

	~SerialPortManager();

private:
	friend void serialPortDidHangUp(const SerialPortPtr &port);
	SerialPortManager();
	class Private;
	std::unique_ptr<Private> d_;
};

} // namespace KXSerial
