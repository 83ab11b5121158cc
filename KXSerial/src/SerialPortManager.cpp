#include <KXSerial/SerialPortManager.h>

#include "Log.h"
#include "SerialPortManagerLink.h"

#include <KXBase/MainQueue.h>
#include <KXBase/NotificationCenter.h>

#include <glib-unix.h>
#include <glib.h>
#include <libudev.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <unistd.h>

namespace KXSerial {

namespace {

constexpr std::string_view logCategory = "SerialPortManager";

/// After a udev "add" the node may still lack its final permissions: try again this often,
/// this many times.
constexpr guint nodeRetryIntervalMilliseconds = 100;
constexpr int nodeRetryCount = 20;

std::optional<std::uint16_t> hexAttribute(udev_device *device, const char *name)
{
	const char *text = device ? udev_device_get_sysattr_value(device, name) : nullptr;
	if (!text)
		return std::nullopt;
	char *end = nullptr;
	const unsigned long value = std::strtoul(text, &end, 16);
	if (end == text || value > 0xFFFF)
		return std::nullopt;
	return static_cast<std::uint16_t>(value);
}

/// Whether a tty is a serial line worth listing: one on a USB device, or a UART that the
/// serial core found hardware for. Consoles, virtual terminals and unused legacy ports are not.
bool isSerialLine(udev_device *device)
{
	if (!udev_device_get_devnode(device))
		return false;
	if (udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device"))
		return true;
	udev_device *parent = udev_device_get_parent(device);
	if (!parent)
		return false;
	// The serial core registers every possible legacy port; "type" 0 means no UART behind it.
	if (const char *type = udev_device_get_sysattr_value(device, "type"))
		return std::string_view(type) != "0";
	return udev_device_get_driver(parent) != nullptr;
}

void postPorts(const char *name, const char *key, std::vector<SerialPortPtr> ports)
{
	KXBase::Notification::UserInfo userInfo;
	userInfo.emplace(key, std::move(ports));
	KXBase::NotificationCenter::defaultCenter().post(name, nullptr, std::move(userInfo));
}

} // namespace

class SerialPortManager::Private
{
public:
	struct SystemPort {
		std::string syspath;
		SerialPortPtr port;
	};
	struct PendingArrival {
		Private *manager;
		std::string syspath;
		int attemptsLeft;
	};

	void startWatchingUdev();
	void enumerateUdev();
	SerialPortPtr makeSystemPort(udev_device *device);
	void deviceWasAdded(udev_device *device);
	void deviceWasRemoved(const std::string &syspath);
	bool registerWhenReady(const std::string &syspath);
	void forget(const SerialPortPtr &port);
	static gboolean monitorIsReadable(gint fd, GIOCondition condition, gpointer manager);
	static gboolean retryArrival(gpointer arrival);

	udev *context = nullptr;
	udev_monitor *monitor = nullptr;
	guint monitorWatch = 0;
	std::vector<SystemPort> systemPorts;
	std::vector<SerialPortPtr> virtualPorts;
	std::vector<std::string> awaitedNodes;
};

namespace {

/// The manager, once created; the ports reach it through it when they hang up.
SerialPortManager *sharedManager = nullptr;

} // namespace

SerialPortManager::SerialPortManager() : d_(std::make_unique<Private>())
{
	d_->context = udev_new();
	if (!d_->context) {
		Log::warning(logCategory, "udev is not available; only virtual ports will be listed");
		return;
	}
	d_->startWatchingUdev();
	d_->enumerateUdev();
}

SerialPortManager::~SerialPortManager()
{
	if (d_->monitorWatch)
		g_source_remove(d_->monitorWatch);
	if (d_->monitor)
		udev_monitor_unref(d_->monitor);
	if (d_->context)
		udev_unref(d_->context);
}

/// The process-wide manager, created on first use; it lives for the rest of the process.
/// Main thread.
SerialPortManager &SerialPortManager::shared()
{
	KX_ASSERT_MAIN_THREAD();
	static SerialPortManager *manager = [] {
		auto *created = new SerialPortManager();
		sharedManager = created;
		return created;
	}();
	return *manager;
}

/// The udev ttys, then the virtual ports, each group in order of arrival. Main thread.
std::vector<SerialPortPtr> SerialPortManager::availablePorts() const
{
	KX_ASSERT_MAIN_THREAD();
	std::vector<SerialPortPtr> ports;
	ports.reserve(d_->systemPorts.size() + d_->virtualPorts.size());
	for (const auto &entry : d_->systemPorts)
		ports.push_back(entry.port);
	ports.insert(ports.end(), d_->virtualPorts.begin(), d_->virtualPorts.end());
	return ports;
}

/// Main thread; the connected notification is posted before this returns.
SerialPortPtr SerialPortManager::addVirtualPort(const std::filesystem::path &path,
						std::optional<std::uint16_t> vendorID,
						std::optional<std::uint16_t> productID)
{
	KX_ASSERT_MAIN_THREAD();
	for (const auto &port : d_->virtualPorts) {
		if (port->path() == path)
			return port;
	}
	// A node that udev lists already, under the same identifiers: a second port on it would
	// be probed twice, and the second open would fail as busy until it was given up.
	for (const auto &entry : d_->systemPorts) {
		std::error_code error;
		if ((entry.port->path() == path || std::filesystem::equivalent(entry.port->path(), path, error)) &&
		    entry.port->usbVendorID() == vendorID && entry.port->usbProductID() == productID)
			return entry.port;
	}
	auto port = SerialPort::make(path, vendorID, productID);
	d_->virtualPorts.push_back(port);
	Log::info(logCategory, "virtual port ", port->name(), " added");
	postPorts(PortsWereConnectedNotification, ConnectedPortsKey, { port });
	return port;
}

/// Main thread; a path that is not registered is ignored.
void SerialPortManager::removeVirtualPort(const std::filesystem::path &path)
{
	KX_ASSERT_MAIN_THREAD();
	auto it = std::find_if(d_->virtualPorts.begin(), d_->virtualPorts.end(),
			       [&](const SerialPortPtr &port) { return port->path() == path; });
	if (it == d_->virtualPorts.end())
		return;
	SerialPortPtr port = std::move(*it);
	d_->virtualPorts.erase(it);
	Log::info(logCategory, "virtual port ", port->name(), " removed");
	port->markRemovedFromSystem();
	postPorts(PortsWereDisconnectedNotification, DisconnectedPortsKey, { port });
}

void SerialPortManager::Private::startWatchingUdev()
{
	// libudev's monitor checks for the daemon's control socket and, without it (a container),
	// listens to nothing, without an error. Listing works all the same, so only say it once.
	if (::access("/run/udev/control", F_OK) != 0)
		Log::warning(logCategory, "the udev daemon is not running: hot-plug events are not available, "
					  "ports plugged in later are not seen");
	// "udev" events come once the node has its permissions; "kernel" ones come too early.
	monitor = udev_monitor_new_from_netlink(context, "udev");
	if (!monitor) {
		Log::warning(logCategory, "cannot watch udev; hot-plugged ports will not be seen");
		return;
	}
	udev_monitor_filter_add_match_subsystem_devtype(monitor, "tty", nullptr);
	if (udev_monitor_enable_receiving(monitor) < 0) {
		Log::warning(logCategory, "cannot receive udev events; hot-plugged ports will not be seen");
		udev_monitor_unref(monitor);
		monitor = nullptr;
		return;
	}
	monitorWatch = g_unix_fd_add(udev_monitor_get_fd(monitor), G_IO_IN, &Private::monitorIsReadable, this);
}

void SerialPortManager::Private::enumerateUdev()
{
	udev_enumerate *enumeration = udev_enumerate_new(context);
	if (!enumeration)
		return;
	udev_enumerate_add_match_subsystem(enumeration, "tty");
	udev_enumerate_scan_devices(enumeration);
	udev_list_entry *entry = nullptr;
	udev_list_entry_foreach (entry, udev_enumerate_get_list_entry(enumeration)) {
		const char *syspath = udev_list_entry_get_name(entry);
		udev_device *device = udev_device_new_from_syspath(context, syspath);
		if (!device)
			continue;
		if (isSerialLine(device))
			systemPorts.push_back({ syspath, makeSystemPort(device) });
		udev_device_unref(device);
	}
	udev_enumerate_unref(enumeration);
}

/// A port for a udev tty, with the identifiers read from the USB device's sysfs attributes
/// (which, unlike udev properties, exist where udev keeps no database).
SerialPortPtr SerialPortManager::Private::makeSystemPort(udev_device *device)
{
	udev_device *usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
	return SerialPort::make(udev_device_get_devnode(device), hexAttribute(usb, "idVendor"),
				hexAttribute(usb, "idProduct"));
}

gboolean SerialPortManager::Private::monitorIsReadable(gint, GIOCondition, gpointer manager)
{
	auto *self = static_cast<Private *>(manager);
	while (udev_device *device = udev_monitor_receive_device(self->monitor)) {
		const std::string_view action = udev_device_get_action(device) ? udev_device_get_action(device) : "";
		if (action == "add")
			self->deviceWasAdded(device);
		else if (action == "remove")
			self->deviceWasRemoved(udev_device_get_syspath(device));
		udev_device_unref(device);
	}
	return G_SOURCE_CONTINUE;
}

void SerialPortManager::Private::deviceWasAdded(udev_device *device)
{
	const std::string syspath = udev_device_get_syspath(device);
	if (!isSerialLine(device) ||
	    std::any_of(systemPorts.begin(), systemPorts.end(), [&](const auto &e) { return e.syspath == syspath; }) ||
	    std::find(awaitedNodes.begin(), awaitedNodes.end(), syspath) != awaitedNodes.end())
		return;
	if (registerWhenReady(syspath))
		return;
	awaitedNodes.push_back(syspath);
	g_timeout_add_full(G_PRIORITY_DEFAULT, nodeRetryIntervalMilliseconds, &Private::retryArrival,
			   new PendingArrival{ this, syspath, nodeRetryCount },
			   [](gpointer arrival) { delete static_cast<PendingArrival *>(arrival); });
}

/// Registers the tty and posts its arrival if its node can be opened for reading and
/// writing (or at least exists, when access is denied for good); false to try again later.
bool SerialPortManager::Private::registerWhenReady(const std::string &syspath)
{
	udev_device *device = udev_device_new_from_syspath(context, syspath.c_str());
	if (!device)
		return false;
	const char *node = udev_device_get_devnode(device);
	const bool ready = node && ::access(node, R_OK | W_OK) == 0;
	if (ready) {
		auto port = makeSystemPort(device);
		systemPorts.push_back({ syspath, port });
		Log::info(logCategory, "port ", port->name(), " connected");
		postPorts(PortsWereConnectedNotification, ConnectedPortsKey, { port });
	}
	udev_device_unref(device);
	return ready;
}

gboolean SerialPortManager::Private::retryArrival(gpointer data)
{
	auto *arrival = static_cast<PendingArrival *>(data);
	Private *self = arrival->manager;
	auto awaited = std::find(self->awaitedNodes.begin(), self->awaitedNodes.end(), arrival->syspath);
	if (awaited == self->awaitedNodes.end())
		return G_SOURCE_REMOVE; // removed meanwhile
	const bool lastAttempt = --arrival->attemptsLeft <= 0;
	const bool registered = self->registerWhenReady(arrival->syspath);
	if (!registered && !lastAttempt)
		return G_SOURCE_CONTINUE;
	if (!registered) {
		// A node that exists but stays out of reach is listed anyway: opening it then reports
		// why it cannot be used. One that never appeared is not a port.
		udev_device *device = udev_device_new_from_syspath(self->context, arrival->syspath.c_str());
		const char *node = device ? udev_device_get_devnode(device) : nullptr;
		if (node && ::access(node, F_OK) == 0) {
			auto port = self->makeSystemPort(device);
			self->systemPorts.push_back({ arrival->syspath, port });
			Log::warning(logCategory, "port ", port->name(), " connected but not accessible");
			postPorts(PortsWereConnectedNotification, ConnectedPortsKey, { port });
		} else if (node) {
			Log::warning(logCategory, node, " did not appear within 2 s; ignored");
		}
		if (device)
			udev_device_unref(device);
	}
	self->awaitedNodes.erase(std::find(self->awaitedNodes.begin(), self->awaitedNodes.end(), arrival->syspath));
	return G_SOURCE_REMOVE;
}

void SerialPortManager::Private::deviceWasRemoved(const std::string &syspath)
{
	std::erase(awaitedNodes, syspath);
	auto it = std::find_if(systemPorts.begin(), systemPorts.end(), [&](const auto &e) { return e.syspath == syspath; });
	if (it == systemPorts.end())
		return;
	SerialPortPtr port = std::move(it->port);
	systemPorts.erase(it);
	Log::info(logCategory, "port ", port->name(), " disconnected");
	port->markRemovedFromSystem();
	postPorts(PortsWereDisconnectedNotification, DisconnectedPortsKey, { port });
}

/// Drops a port that hung up and posts its disconnection; the port has delivered its
/// removed event already.
void SerialPortManager::Private::forget(const SerialPortPtr &port)
{
	const auto systemCount = std::erase_if(systemPorts, [&](const auto &e) { return e.port == port; });
	const auto virtualCount = std::erase(virtualPorts, port);
	if (systemCount + virtualCount == 0)
		return;
	Log::info(logCategory, "port ", port->name(), " hung up, disconnected");
	postPorts(PortsWereDisconnectedNotification, DisconnectedPortsKey, { port });
}

void serialPortDidHangUp(const SerialPortPtr &port)
{
	if (sharedManager)
		sharedManager->d_->forget(port);
}

} // namespace KXSerial
