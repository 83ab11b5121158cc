#pragma once

#include "JsonOutput.h"
#include "Options.h"
#include "PortOption.h"

#include <KXBase/NotificationCenter.h>
#include <KXDeviceKit/BaseDevice.h>
#include <KXDeviceKit/DeviceType.h>
#include <KXSerial/SerialPort.h>

#include <functional>
#include <memory>
#include <vector>

namespace kxscope {

/// How long a subcommand waits for the device center to settle every candidate port.
inline constexpr double discoveryTimeLimit = 20.0;
/// How long activation and deactivation may take before the tool gives up on them.
inline constexpr double activationTimeLimit = 15.0;

/// The --port values, checked; throws a usage Failure.
std::vector<PortOption> parsePorts(const std::vector<std::string> &words);

/// Installs the verbose sink if asked and registers the ports. Main thread.
void prepareDevices(const DeviceOptions &options, const std::vector<PortOption> &ports);

/// Starts the device center and reports arrivals and removals; tells when every candidate port
/// (a port with the bridge's identifiers) holds a device or has been given up. Main thread.
class DeviceDiscovery
{
public:
	using Handler = std::function<void(const KXDeviceKit::BaseDevicePtr &)>;

	/// Either handler may be empty.
	DeviceDiscovery(Handler connected = {}, Handler disconnected = {});
	/// Starts the center; the first attempts run at once.
	void start();
	/// Whether each candidate port has a device or was given up (closed after it had been
	/// open); a port that never opens is never settled.
	bool isSettled();
	/// The first device of the kind that the center lists, or nothing.
	static KXDeviceKit::BaseDevicePtr firstDevice(KXDeviceKit::DeviceType type);
	/// Runs the loop until a device of the kind is listed, or every port settled without one, or
	/// the time limit passed. Throws a run Failure when none came.
	KXDeviceKit::BaseDevicePtr waitForDevice(KXDeviceKit::DeviceType type, double timeLimit = discoveryTimeLimit);

private:
	std::vector<KXBase::ObserverToken> observers_;
	std::vector<KXSerial::SerialPortPtr> seenOpen_;
};

/// One activated device for the time of a subcommand: activation, the watch and deactivation,
/// printed as "activated" and "deactivated" events. Main thread.
class DeviceSession
{
public:
	DeviceSession(KXDeviceKit::BaseDevicePtr device, const JsonOutput &output);

	/// Activates and prints the outcome; throws a run Failure when activation fails.
	void activate();
	/// Prints one performed action.
	void reportAction(const std::string &name, const std::vector<std::string> &arguments) const;
	/// Runs the loop for the watch time.
	void watch(double seconds) const;
	/// Deactivates and prints that.
	void deactivate();
	/// Whether the session's own deactivation is under way: the delegate's report of it is
	/// then the one printed already.
	bool isDeactivating() const { return deactivating_; }
	/// Prints a deactivation that the device reported by itself (a lost heartbeat).
	void reportDeactivated(bool success) const;

private:
	KXDeviceKit::BaseDevicePtr device_;
	const JsonOutput &output_;
	bool deactivating_ = false;
};

} // namespace kxscope
