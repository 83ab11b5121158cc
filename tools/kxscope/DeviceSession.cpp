/*
 * Provides the device handling of the commands: preparing the ports, finding a device through the
 * device center and taking it through activation, watching and deactivation. The waiting methods
 * turn the main run loop until a condition holds or a limit is reached, so notifications and
 * callbacks arrive during the wait. The session's two flags link the callbacks to these waits: a
 * disconnection ends watch() and makes deactivate() fail, and a deactivation under way silences
 * the report of one the device made itself.
 */
#include "DeviceSession.h"

#include "DevicesCommand.h"
#include "Failure.h"
#include "VerboseSink.h"

#include <KXBase/MainQueue.h>
#include <KXBase/RunLoop.h>
#include <KXDeviceKit/DeviceCenter.h>

#include <cstdio>
#include <optional>
#include <utility>

namespace kxscope {

using KXBase::RunLoop;
using KXDeviceKit::BaseDevicePtr;
using KXDeviceKit::DeviceCenter;

std::vector<PortOption> parsePorts(const std::vector<std::string> &words)
{
	std::vector<PortOption> ports;
	for (const std::string &word : words)
		ports.push_back(parsePortOption(word));
	return ports;
}

/// Main thread.
void prepareDevices(const DeviceOptions &options, const std::vector<PortOption> &ports)
{
	KX_ASSERT_MAIN_THREAD();
	// Installed before the ports are registered, so messages from that registration are covered
	// too.
	if (options.verbose)
		VerboseSink::install();
	registerPorts(ports);
}

/// Main thread.
DeviceDiscovery::DeviceDiscovery(Handler connected, Handler disconnected)
	: openFailures_([](const std::string &text) {
		  std::fprintf(stderr, "kxscope: %s\n", text.c_str());
		  std::fflush(stderr);
	  })
{
	KX_ASSERT_MAIN_THREAD();
	auto &center = KXBase::NotificationCenter::defaultCenter();
	// An empty handler registers nothing, so a caller may follow one of the two events alone. The
	// handler is captured by copy because this parameter is gone when the observer runs.
	auto observe = [&](const char *name, Handler handler) {
		if (!handler)
			return;
		observers_.push_back(center.addObserver(name, nullptr, [handler](const KXBase::Notification &notification) {
			if (auto device = notification.object<KXDeviceKit::BaseDevice>())
				handler(device);
		}));
	};
	observe(DeviceCenter::DeviceWasConnected, std::move(connected));
	observe(DeviceCenter::DeviceWasDisconnected, std::move(disconnected));
}

/// Main thread.
void DeviceDiscovery::start()
{
	KX_ASSERT_MAIN_THREAD();
	DeviceCenter::shared().start();
}

/// Main thread.
bool DeviceDiscovery::isSettled() const
{
	KX_ASSERT_MAIN_THREAD();
	// Says that no port is still being identified, not that a device was found. waitForDevice()
	// uses it to give up early.
	return DeviceCenter::shared().identifyingPorts().empty();
}

/// Main thread.
BaseDevicePtr DeviceDiscovery::firstDevice(KXDeviceKit::DeviceType type)
{
	// Takes the first match in the center's order when several devices of the type are present,
	// and gives null when there is none.
	for (const auto &device : DeviceCenter::shared().devices())
		if (device->deviceType() == type)
			return device;
	return nullptr;
}

/// Main thread.
BaseDevicePtr DeviceDiscovery::waitForDevice(KXDeviceKit::DeviceType type, const Interruption &interruption,
					     double timeLimit)
{
	KX_ASSERT_MAIN_THREAD();
	BaseDevicePtr device;
	RunLoop::runUntil(
		[&] {
			// Looked up before the settled test, so a device that appears as the last port settles
			// is still found.
			device = firstDevice(type);
			return device || isSettled() || interruption.requested();
		},
		timeLimit);
	// Tested before the device, so an interruption wins even if a device turned up in the same
	// poll.
	if (interruption.requested())
		throw runFailure("interrupted");
	if (!device)
		throw runFailure("no " + std::string(KXDeviceKit::toString(type)) + " found on the serial ports");
	return device;
}

DeviceSession::DeviceSession(BaseDevicePtr device, const JsonOutput &output, const Interruption &interruption)
	: device_(std::move(device)), output_(output), interruption_(interruption)
{
}

/// Main thread.
void DeviceSession::activate()
{
	KX_ASSERT_MAIN_THREAD();
	// Empty means no answer within the limit. The event reports that as a failure like a refusal,
	// and the two throws below then tell them apart.
	std::optional<bool> result;
	device_->activate([&result](bool success) { result = success; });
	RunLoop::runUntil([&] { return result.has_value(); }, activationTimeLimit);
	const bool success = result.value_or(false);
	output_.emit(activatedEvent(*device_, success),
		     success ? "activated " + device_->name() + " on " + device_->connection()->name()
			     : "activation of " + device_->name() + " failed");
	if (!result)
		throw runFailure("activation did not complete within " + std::to_string(int(activationTimeLimit)) + " s");
	if (!success)
		throw runFailure("the device refused activation or did not answer every read");
}

// The text joins the arguments with spaces, as in "action focus once".
void DeviceSession::reportAction(const std::string &name, const std::vector<std::string> &arguments) const
{
	std::string text = "action " + name;
	for (const std::string &argument : arguments)
		text += " " + argument;
	output_.emit({ { "event", "action" }, { "action", name }, { "arguments", arguments } }, text);
}

/// Main thread.
void DeviceSession::watch(double seconds) const
{
	KX_ASSERT_MAIN_THREAD();
	// Returns normally on a disconnection too; the deactivate() that follows turns it into a
	// Failure.
	RunLoop::runUntil([this] { return disconnected_ || interruption_.requested(); }, seconds);
}

/// Main thread.
void DeviceSession::deactivate()
{
	KX_ASSERT_MAIN_THREAD();
	if (disconnected_)
		throw runFailure(device_->name() + " on " + device_->connection()->name() + " was disconnected");
	// Set before the request, so reportDeactivated() stays silent if it is called during it and
	// the event is printed once, below.
	deactivating_ = true;
	std::optional<bool> result;
	device_->deactivate([&result](bool success) { result = success; });
	RunLoop::runUntil([&] { return result.has_value(); }, activationTimeLimit);
	if (!result)
		throw runFailure("deactivation did not complete within " + std::to_string(int(activationTimeLimit)) + " s");
	output_.emit({ { "event", "deactivated" }, { "success", *result } }, "deactivated");
}

/// Main thread.
void DeviceSession::deviceWasDisconnected()
{
	disconnected_ = true;
	output_.emit(deviceEvent("disconnected", *device_), "disconnected " + device_->name() + " on " +
								    device_->connection()->name());
}

/// Main thread.
void DeviceSession::reportUpdate(const std::string &attribute, const Json &value) const
{
	output_.emit({ { "event", "update" }, { "attribute", attribute }, { "value", value } },
		     "update " + attribute + " = " + JsonOutput::plain(value));
}

/// Main thread.
void DeviceSession::reportDeactivated(bool success) const
{
	// What gets past this point was not requested through deactivate(), so a success here means
	// that the device ended the session itself.
	if (deactivating_)
		return;
	output_.emit({ { "event", "deactivated" }, { "success", success } },
		     success ? "deactivated by the device (heartbeat lost)" : "deactivation failed");
}

} // namespace kxscope
