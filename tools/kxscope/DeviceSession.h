#pragma once

#include "ActionWords.h"
#include "Interruption.h"
#include "JsonOutput.h"
#include "Options.h"
#include "PortOption.h"

#include <KXBase/NotificationCenter.h>
#include <KXDeviceKit/BaseDevice.h>
#include <KXDeviceKit/DeviceType.h>
#include <KXVocabulary/OpenFailureReports.h>

#include <functional>
#include <memory>
#include <string>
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

/// Starts the device center and reports arrivals and removals, and says on stderr (once per
/// port and reason, --verbose or not) why a port could not be opened; tells when every candidate port
/// (a port with the bridge's identifiers) holds a device or has been given up. Main thread.
class DeviceDiscovery
{
public:
	using Handler = std::function<void(const KXDeviceKit::BaseDevicePtr &)>;

	/// Either handler may be empty.
	DeviceDiscovery(Handler connected = {}, Handler disconnected = {});
	/// Starts the center; the first attempts run at once.
	void start();
	/// Whether every candidate port has a device, was given up or disappeared.
	bool isSettled() const;
	/// The first device of the kind that the center lists, or nothing.
	static KXDeviceKit::BaseDevicePtr firstDevice(KXDeviceKit::DeviceType type);
	/// Runs the loop until a device of the kind is listed, or every port settled without one, or
	/// the time limit passed. Throws a run Failure when none came or on an interruption.
	KXDeviceKit::BaseDevicePtr waitForDevice(KXDeviceKit::DeviceType type, const Interruption &interruption,
						 double timeLimit = discoveryTimeLimit);

private:
	KXVocabulary::OpenFailureReports openFailures_;
	std::vector<KXBase::ObserverToken> observers_;
};

/// One activated device for the time of a subcommand: activation, the watch and deactivation,
/// printed as "activated" and "deactivated" events. Main thread.
class DeviceSession
{
public:
	DeviceSession(KXDeviceKit::BaseDevicePtr device, const JsonOutput &output, const Interruption &interruption);

	const KXDeviceKit::BaseDevicePtr &device() const { return device_; }
	const JsonOutput &output() const { return output_; }

	/// Activates and prints the outcome; throws a run Failure when activation fails.
	void activate();
	/// Prints one performed action.
	void reportAction(const std::string &name, const std::vector<std::string> &arguments) const;
	/// Runs the loop for the watch time, or until the device leaves or ^C.
	void watch(double seconds) const;
	/// Deactivates and prints that; throws a run Failure if the device has left meanwhile.
	void deactivate();
	/// Prints an attribute's new value, for the device's delegate.
	void reportUpdate(const std::string &attribute, const Json &value) const;
	/// Prints a deactivation that the device reported by itself (a lost heartbeat), for the
	/// device's delegate; the session's own deactivation is printed by deactivate() alone.
	void reportDeactivated(bool success) const;
	/// Prints the device's removal and ends the watch.
	void deviceWasDisconnected();

private:
	KXDeviceKit::BaseDevicePtr device_;
	const JsonOutput &output_;
	const Interruption &interruption_;
	bool deactivating_ = false;
	bool disconnected_ = false;
};

/// What microscope and stage share: find the first device of the kind, check the actions
/// against it (check throws a usage Failure before anything is sent), attach the reporters
/// (attach returns what must live as long as the session), activate, print the info event,
/// perform the actions, watch, deactivate. Throws a Failure. Main thread.
template<typename Device, typename Action, typename Check, typename Attach, typename Info>
void runActivatedSession(const DeviceOptions &options, const JsonOutput &output, KXDeviceKit::DeviceType type,
			 const std::vector<ParsedAction<Action>> &actions, Check check, Attach attach, Info info)
{
	prepareDevices(options, parsePorts(options.ports));
	Interruption interruption;
	std::unique_ptr<DeviceSession> session;
	DeviceDiscovery discovery({}, [&session](const KXDeviceKit::BaseDevicePtr &device) {
		if (session && device == session->device())
			session->deviceWasDisconnected();
	});
	discovery.start();
	auto device = std::dynamic_pointer_cast<Device>(discovery.waitForDevice(type, interruption));
	check(*device, actions);
	session = std::make_unique<DeviceSession>(device, output, interruption);
	const auto attachment = attach(device, *session);
	session->activate();
	const Json event = info(*device);
	output.emit(event, "info " + device->name() + JsonOutput::fields(event));
	for (const auto &action : actions) {
		device->performAction(action.action);
		session->reportAction(action.name, action.arguments);
	}
	session->watch(options.watch.value_or(1.0));
	session->deactivate();
}

} // namespace kxscope
