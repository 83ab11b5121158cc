/*
 * Finds the supported devices behind serial ports and keeps the list of those recognised. Each
 * port with the right USB IDs gets a connection and an entry in a table, then is probed by each
 * device kind in attempts driven by a timer. A recognised port moves from that table to the device
 * list and is announced by a notification; an unrecognised one is retried until its attempts run
 * out, then closed. Removing a port clears it from both. Nothing happens until start() has
 * registered the observers.
 */
#include <KXDeviceKit/DeviceCenter.h>

#include "Log.h"

#include <KXBase/DispatchGroup.h>
#include <KXBase/MainQueue.h>
#include <KXBase/NotificationCenter.h>
#include <KXBase/Timer.h>
#include <KXDeviceKit/QD640.h>
#include <KXDeviceKit/RZDevice.h>
#include <KXSerial/SerialPortManager.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <unordered_map>

namespace KXDeviceKit {

namespace {

constexpr std::string_view logCategory = "DeviceCenter";

using KXSerial::SerialPortManager;
using KXSerial::SerialPortPtr;
using Ports = std::vector<SerialPortPtr>;

/// The device nodes that DeviceCenter::extraPortsVariable names, empty parts left out.
std::vector<std::string> extraPorts()
{
	// Splits at colons: "a::b:" gives "a" and "b", and an unset variable gives an empty list.
	std::vector<std::string> paths;
	const char *value = std::getenv(DeviceCenter::extraPortsVariable);
	std::string_view rest = value ? value : "";
	while (!rest.empty()) {
		const auto colon = rest.find(':');
		if (colon != 0)
			paths.emplace_back(rest.substr(0, colon));
		// The last part has no colon, so the whole rest is dropped; npos + 1 would wrap to 0 and
		// the loop would never end.
		rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
	}
	return paths;
}

bool isCandidate(const SerialPortPtr &port)
{
	return port->usbVendorID() == DeviceCenter::bridgeVendorID &&
	       port->usbProductID() == DeviceCenter::bridgeProductID;
}

} // namespace

class DeviceCenter::Private : public std::enable_shared_from_this<Private>
{
public:
	/// A port still being identified: the timer of its next attempt and the attempts made.
	struct Identification {
		std::shared_ptr<KXBase::Timer> timer;
		std::int64_t count = 0;
	};

	// Registers a member function for one notification and hands it the port list stored under the
	// key. The observer holds this object weakly, so registering does not keep it alive.
	void observe(const char *name, const char *key, void (Private::*handler)(const Ports &))
	{
		observers.push_back(KXBase::NotificationCenter::defaultCenter().addObserver(
			name, nullptr, [weak = weak_from_this(), key, handler](const KXBase::Notification &notification) {
				auto self = weak.lock();
				if (!self)
					return;
				if (const auto *ports = notification.userInfoValue<Ports>(key))
					((*self).*handler)(*ports);
			}));
	}

	// Builds the timer for one attempt without starting it; the caller fires or schedules it. Both
	// captures are weak, so a timer that outlives its table entry does nothing once the connection
	// is gone.
	std::shared_ptr<KXBase::Timer> makeAttemptTimer(const ConnectionPtr &connection)
	{
		return KXBase::Timer::make(retryInterval, [weak = weak_from_this(), weakConnection = std::weak_ptr(connection)](
								  KXBase::Timer &) {
			auto self = weak.lock();
			auto connection = weakConnection.lock();
			if (self && connection)
				self->attemptIdentification(connection);
		});
	}

	void portsWereConnected(const Ports &ports)
	{
		std::vector<ConnectionPtr> candidates;
		for (const auto &port : ports) {
			if (isCandidate(port))
				candidates.push_back(Connection::make(port));
		}
		for (const auto &connection : candidates) {
			auto timer = makeAttemptTimer(connection);
			// Stored before the timer fires, because attemptIdentification ignores a connection
			// that has no entry.
			connections[connection] = { timer, 0 };
			timer->fire();
		}
	}

	// Starts one probe by all kinds and returns; the outcome reaches finishIdentification on the
	// main queue once each kind has answered.
	void attemptIdentification(const ConnectionPtr &connection)
	{
		if (!connections.contains(connection))
			return;
		auto group = std::make_shared<KXBase::DispatchGroup>();
		auto recognised = std::make_shared<BaseDevicePtr>();
		// Holds the group open while the probes are being started. If the port does not open, this
		// is the sole entry, and the attempt ends with no device and counts as failed.
		group->enter();
		connection->open();
		if (connection->isOpen()) {
			for (const DeviceKind *kind : kinds) {
				group->enter();
				kind->identify(connection, [kind, connection, group, recognised](IdentificationInfo info) {
					// A kind that does not recognise the answers makes no device, so it leaves a
					// result from another kind in place.
					if (auto device = kind->make(connection, info))
						*recognised = std::move(device);
					group->leave();
				});
			}
		}
		group->leave();
		group->notify(KXBase::DispatchQueue::main(), [weak = weak_from_this(), connection, recognised] {
			if (auto self = weak.lock())
				self->finishIdentification(connection, *recognised);
		});
	}

	void finishIdentification(const ConnectionPtr &connection, const BaseDevicePtr &device)
	{
		auto entry = connections.find(connection);
		// The port was removed while the probe ran, so its result is dropped.
		if (entry == connections.end())
			return;
		if (device) {
			Log::good(logCategory, "找到裝置 => ", device->name(), "(", connection->name(), ")");
			connections.erase(entry);
			devices.push_back(device);
			// Listening begins before the announcement: a QD640 stores its values in the frame
			// handler, so an observer may activate it straight away.
			device->registerDescriptors();
			KXBase::NotificationCenter::defaultCenter().post(DeviceWasConnected, device);
			return;
		}
		// With a retryMax of 3, the first and second failures give 1 and 2 and schedule another
		// attempt; the third gives 3 and closes the port.
		const std::int64_t attempts = entry->second.count + 1;
		if (attempts < retryMax) {
			auto timer = makeAttemptTimer(connection);
			entry->second = { timer, attempts };
			timer->schedule();
			return;
		}
		connection->close();
		connections.erase(entry);
		Log::warning(logCategory, "關閉 ", connection->name());
	}

	void portsWereDisconnected(const Ports &ports)
	{
		for (const auto &port : ports) {
			auto entry = std::find_if(connections.begin(), connections.end(),
						  [&](const auto &item) { return item.first->serialPort() == port; });
			if (entry != connections.end()) {
				entry->second.timer->invalidate();
				connections.erase(entry);
			}
			auto device = std::find_if(devices.begin(), devices.end(), [&](const BaseDevicePtr &candidate) {
				return candidate->connection()->serialPort() == port;
			});
			if (device != devices.end()) {
				// Keeps the device alive for the log line and the notification after the list has
				// let go of it.
				auto removed = *device;
				devices.erase(device);
				Log::info(logCategory, "裝置已被移除 => ", removed->name());
				KXBase::NotificationCenter::defaultCenter().post(DeviceWasDisconnected, removed);
			}
		}
	}

	std::vector<KXBase::ObserverToken> observers;
	// Owns each connection while it is being identified. Neither this table nor the device list
	// has a lock; both rely on use from the main thread.
	std::unordered_map<ConnectionPtr, Identification> connections;
	std::vector<BaseDevicePtr> devices;
	// Probed in this order; when both kinds recognise a device, the last completion wins.
	const std::vector<const DeviceKind *> kinds{ &RZDevice::kind(), &QD640::kind() };
};

// Must be owned by a shared_ptr, or weak_from_this would give the observers and timers an empty
// pointer.
DeviceCenter::DeviceCenter() : d_(std::make_shared<Private>()) {}

DeviceCenter::~DeviceCenter() = default;

/// Main thread. Never destroyed: observers and timers may refer to it until the process ends.
DeviceCenter &DeviceCenter::shared()
{
	static auto *center = new DeviceCenter;
	return *center;
}

/// Main thread.
const std::vector<BaseDevicePtr> &DeviceCenter::devices() const
{
	KX_ASSERT_MAIN_THREAD();
	return d_->devices;
}

/// Main thread. Lets a tool tell when every candidate port is registered or given up.
std::vector<KXSerial::SerialPortPtr> DeviceCenter::identifyingPorts() const
{
	KX_ASSERT_MAIN_THREAD();
	std::vector<KXSerial::SerialPortPtr> ports;
	for (const auto &[connection, identification] : d_->connections)
		ports.push_back(connection->serialPort());
	return ports;
}

/// Main thread. Registers for port arrivals and removals, then identifies the ports there are.
void DeviceCenter::start()
{
	KX_ASSERT_MAIN_THREAD();
	// A non-empty observer list marks the center as started, so a second call does nothing.
	if (!d_->observers.empty())
		return;
	d_->observe(SerialPortManager::PortsWereConnectedNotification, SerialPortManager::ConnectedPortsKey,
		    &Private::portsWereConnected);
	d_->observe(SerialPortManager::PortsWereDisconnectedNotification, SerialPortManager::DisconnectedPortsKey,
		    &Private::portsWereDisconnected);
	d_->portsWereConnected(SerialPortManager::shared().availablePorts());
	// Announced like any arrival, so the observers above identify them.
	for (const auto &path : extraPorts()) {
		Log::info(logCategory, DeviceCenter::extraPortsVariable, " names ", path);
		SerialPortManager::shared().addVirtualPort(path, bridgeVendorID, bridgeProductID);
	}
}

/// Main thread.
std::vector<KXSerial::SerialPortPtr> DeviceCenter::identifyAgain()
{
	KX_ASSERT_MAIN_THREAD();
	Ports again;
	if (d_->observers.empty())
		return again;
	for (const auto &port : SerialPortManager::shared().availablePorts()) {
		const bool hasDevice = std::ranges::any_of(
			d_->devices, [&](const BaseDevicePtr &device) { return device->connection()->serialPort() == port; });
		const bool identifying = std::ranges::any_of(
			d_->connections, [&](const auto &entry) { return entry.first->serialPort() == port; });
		// Picks ports that were given up earlier, which are in neither list. They start again with
		// a count of 0.
		if (isCandidate(port) && !hasDevice && !identifying)
			again.push_back(port);
	}
	for (const auto &port : again)
		Log::info(logCategory, "identifying again ", port->name());
	d_->portsWereConnected(again);
	return again;
}

} // namespace KXDeviceKit
