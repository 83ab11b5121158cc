#include "DeviceMonitor.h"

#include "../Log.h"
#include "CaptureDevicePrivate.h"
#include "GStreamer.h"
#include "StationSource.h"
#include "VideoNodeProbe.h"

#include <KXBase/NotificationCenter.h>
#include <KXCameraKit/StationCamera.h>

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace KXCameraKit::Capture {

namespace {

constexpr const char *logCategory = "DeviceMonitor";

// Which provider's entry is kept when several list the same camera: V4L2 opens the node
// directly, PipeWire goes through its daemon, libcamera lists the same UVC cameras again.
int providerRank(GstDevice *device)
{
	const std::string type = G_OBJECT_TYPE_NAME(device);
	if (type.find("V4l2") != std::string::npos || type.find("V4L2") != std::string::npos)
		return 0;
	if (type.find("PipeWire") != std::string::npos || type.find("Pipewire") != std::string::npos)
		return 1;
	// Leaving out the first letter matches both Libcamera and libcamera.
	if (type.find("ibcamera") != std::string::npos)
		return 2;
	return 3;
}

// The node path of a V4L2 camera, whichever provider lists it, or empty.
std::string nodePathOf(GstDevice *device)
{
	for (const char *key : { "device.path", "api.v4l2.path" })
		if (auto value = deviceProperty(device, key); !value.empty())
			return value;
	if (auto value = deviceProperty(device, "object.path"); value.starts_with("v4l2:"))
		return value.substr(5);
	return {};
}

// A camera's identity, stable across a replug: the bus it is plugged into, else the PipeWire
// node's name (PipeWire names a V4L2 camera's node after its bus path), else the node path,
// else the display name. Never the object serial, which changes with every publication; cameras
// that share an identity are numbered in order of appearance (uniqueIDLocked()).
std::string identityOf(GstDevice *device)
{
	for (const char *key : { "v4l2.device.bus_info", "api.v4l2.cap.bus_info" })
		if (auto value = deviceProperty(device, key); !value.empty())
			return "bus:" + value;
	if (auto value = deviceProperty(device, "node.name"); !value.empty())
		return "node:" + value;
	if (auto value = nodePathOf(device); !value.empty())
		return "path:" + value;
	gchar *name = gst_device_get_display_name(device);
	std::string identity = std::string("name:") + (name ? name : "");
	g_free(name);
	return identity;
}

// What two providers' entries share when they are the same capture node: the node path, else
// the PipeWire object (two nodes may share a name, and a provider may post one node twice),
// else the identity.
std::string nodeKeyOf(GstDevice *device, const std::string &identity)
{
	if (const auto path = nodePathOf(device); !path.empty())
		return "path:" + path;
	for (const char *key : { "object.serial", "object.id" })
		if (auto value = deviceProperty(device, key); !value.empty())
			return std::string(key) + ":" + value;
	return identity;
}

struct Entry {
	CaptureDevicePtr device;
	GstDevice *source = nullptr; // not referenced: compared only; nullptr for probed nodes
	int rank = 3;
	/// The identity before disambiguation: several capture nodes of one camera share it.
	std::string identity;
	/// The capture node (nodeKeyOf), shared by the entries of several providers.
	std::string nodeKey;
};

// How often /dev/video* is probed again when no provider reports V4L2 cameras.
constexpr auto probeInterval = std::chrono::seconds(1);

} // namespace

class DeviceMonitor::Private
{
public:
	std::once_flag startOnce;
	std::mutex mutex;
	GstDeviceMonitor *monitor = nullptr;
	std::vector<Entry> cameras;
	std::vector<CaptureDevicePtr> virtuals;
	int nextVirtual = 1;

	CaptureDevicePtr makeDevice(GstDevice *device, const std::string &uniqueID);
	/// The identity itself for the first capture node of a camera (or the first of the nodes that
	/// share a name), numbered from 2 for the others, in order of appearance.
	std::string uniqueIDLocked(const std::string &identity) const;
	void addGstDevice(GstDevice *device, bool announce);
	void removeGstDevice(GstDevice *device);
	void probeNodes(bool announce);
	void pumpBus(GstBus *bus);
	void announce(const std::vector<CaptureDevicePtr> &added, const std::vector<CaptureDevicePtr> &removed);
};

CaptureDevicePtr DeviceMonitor::Private::makeDevice(GstDevice *device, const std::string &uniqueID)
{
	GstCaps *caps = gst_device_get_caps(device);
	auto formats = formatsFromCaps(caps);
	if (caps)
		gst_caps_unref(caps);
	auto active = preferredFormat(formats);
	if (!active)
		return nullptr;
	gchar *name = gst_device_get_display_name(device);
	const std::string displayName = name ? name : "Camera";
	g_free(name);
	const bool v4l2 = providerRank(device) == 0 && !deviceProperty(device, "device.path").empty();
	auto d = std::make_unique<CaptureDevice::Private>(
		v4l2 ? CaptureDevice::Private::Kind::v4l2Node : CaptureDevice::Private::Kind::gstDevice, uniqueID,
		displayName, formats, *active);
	if (v4l2)
		d->devicePath = deviceProperty(device, "device.path");
	else
		d->gstDevice = GST_DEVICE(gst_object_ref(device));
	return std::make_shared<CaptureDevice>(std::move(d));
}

std::string DeviceMonitor::Private::uniqueIDLocked(const std::string &identity) const
{
	// The lowest number free: a camera that comes back while its twin stays takes its own again.
	for (int number = 1;; ++number) {
		const std::string candidate = number == 1 ? identity : identity + "#" + std::to_string(number);
		if (std::none_of(cameras.begin(), cameras.end(),
				 [&](const Entry &entry) { return entry.device->uniqueID() == candidate; }))
			return candidate;
	}
}

void DeviceMonitor::Private::addGstDevice(GstDevice *device, bool announce)
{
	const std::string identity = identityOf(device);
	const std::string nodeKey = nodeKeyOf(device, identity);
	const int rank = providerRank(device);
	CaptureDevicePtr added;
	{
		std::lock_guard lock(mutex);
		// The same node from another provider, or posted again by the same one.
		auto it = std::find_if(cameras.begin(), cameras.end(),
				       [&](const Entry &entry) { return entry.nodeKey == nodeKey; });
		if (it != cameras.end() && it->rank <= rank)
			return;
		auto made = makeDevice(device, it != cameras.end() ? it->device->uniqueID() : uniqueIDLocked(identity));
		if (!made)
			return;
		if (it != cameras.end()) {
			// A better provider for a listed camera: same identity, so nobody sees a change.
			*it = Entry{ made, device, rank, it->identity, nodeKey };
		} else {
			cameras.push_back(Entry{ made, device, rank, identity, nodeKey });
			added = made;
		}
	}
	if (added && announce)
		this->announce({ added }, {});
}

void DeviceMonitor::Private::removeGstDevice(GstDevice *device)
{
	const std::string nodeKey = nodeKeyOf(device, identityOf(device));
	const int rank = providerRank(device);
	CaptureDevicePtr removed;
	{
		std::lock_guard lock(mutex);
		auto it = std::find_if(cameras.begin(), cameras.end(),
				       [&](const Entry &entry) { return entry.source == device; });
		// A provider that posted a node twice may remove it through the second object.
		if (it == cameras.end())
			it = std::find_if(cameras.begin(), cameras.end(), [&](const Entry &entry) {
				return entry.source && entry.nodeKey == nodeKey && entry.rank == rank;
			});
		if (it == cameras.end())
			return;
		removed = it->device;
		cameras.erase(it);
	}
	announce({}, { removed });
}

void DeviceMonitor::Private::announce(const std::vector<CaptureDevicePtr> &added,
				      const std::vector<CaptureDevicePtr> &removed)
{
	auto &center = KXBase::NotificationCenter::defaultCenter();
	for (const auto &device : removed) {
		device->internals().markDisconnected();
		center.post(CaptureDevice::wasDisconnectedNotification, device);
	}
	for (const auto &device : added)
		center.post(CaptureDevice::wasConnectedNotification, device);
}

void DeviceMonitor::Private::probeNodes(bool announceChanges)
{
	const auto nodes = probeVideoNodes();
	std::vector<CaptureDevicePtr> added, removed;
	{
		std::lock_guard lock(mutex);
		// Probed nodes that are gone; a node that answers again later is a new connection.
		std::erase_if(cameras, [&](const Entry &entry) {
			const bool gone = !entry.source && std::none_of(nodes.begin(), nodes.end(), [&](const VideoNode &node) {
				return "path:" + node.path == entry.nodeKey;
			});
			if (gone)
				removed.push_back(entry.device);
			return gone;
		});
		for (const auto &node : nodes) {
			const std::string nodeKey = "path:" + node.path;
			if (std::any_of(cameras.begin(), cameras.end(),
					[&](const Entry &entry) { return entry.nodeKey == nodeKey; }))
				continue;
			auto active = preferredFormat(node.formats);
			if (!active)
				continue;
			const std::string identity = node.busInfo.empty() ? nodeKey : "bus:" + node.busInfo;
			auto d = std::make_unique<CaptureDevice::Private>(CaptureDevice::Private::Kind::v4l2Node,
									  uniqueIDLocked(identity),
									  node.card.empty() ? node.path : node.card,
									  node.formats, *active);
			d->devicePath = node.path;
			auto device = std::make_shared<CaptureDevice>(std::move(d));
			cameras.push_back(Entry{ device, nullptr, 0, identity, nodeKey });
			added.push_back(device);
		}
	}
	if (announceChanges)
		announce(added, removed);
}

void DeviceMonitor::Private::pumpBus(GstBus *bus)
{
	for (;;) {
		GstMessage *message = gst_bus_timed_pop_filtered(
			bus, GST_CLOCK_TIME_NONE,
			static_cast<GstMessageType>(GST_MESSAGE_DEVICE_ADDED | GST_MESSAGE_DEVICE_REMOVED));
		// The wait has no timeout, so a null message carries no news and the loop just waits
		// again.
		if (!message)
			continue;
		GstDevice *device = nullptr;
		if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_DEVICE_ADDED) {
			gst_message_parse_device_added(message, &device);
			addGstDevice(device, true);
		} else {
			gst_message_parse_device_removed(message, &device);
			removeGstDevice(device);
		}
		// Parsing returned a new reference. It can go now, because makeDevice takes its own where
		// the camera needs the GstDevice later.
		if (device)
			gst_object_unref(device);
		gst_message_unref(message);
	}
}

DeviceMonitor &DeviceMonitor::shared()
{
	// Never destroyed: its bus thread and GStreamer's monitor live for the process.
	static auto *monitor = new DeviceMonitor;
	return *monitor;
}

DeviceMonitor::DeviceMonitor() : d_(std::make_unique<Private>()) {}

void DeviceMonitor::start()
{
	// Concurrent first callers wait here until the initial list is complete.
	std::call_once(d_->startOnce, [this] {
		startOnce();
		if (std::getenv(CaptureDevice::virtualCameraVariable))
			CaptureDevice::addVirtualCamera();
		if (const char *station = std::getenv(stationCameraVariable))
			addStationCamera(station);
	});
}

void DeviceMonitor::startOnce()
{
	if (!ensureGStreamer())
		return;
	GstDeviceMonitor *monitor = gst_device_monitor_new();
	gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
	// Hidden providers too (PipeWire hides V4L2): the de-duplication picks the entry to keep.
	gst_device_monitor_set_show_all_devices(monitor, TRUE);
	GstBus *bus = gst_device_monitor_get_bus(monitor);
	if (!gst_device_monitor_start(monitor)) {
		Log::info(logCategory, "the device monitor cannot start; only /dev/video* nodes are listed");
		gst_object_unref(bus);
		gst_object_unref(monitor);
		startProbing();
		return;
	}
	// The adds the monitor posts for devices present at its start are not connections: the
	// initial list is taken here and the bus is flushed of them before the pump starts.
	gst_bus_set_flushing(bus, TRUE);
	GList *devices = gst_device_monitor_get_devices(monitor);
	for (GList *item = devices; item; item = item->next)
		d_->addGstDevice(GST_DEVICE(item->data), false);
	g_list_free_full(devices, gst_object_unref);
	gst_bus_set_flushing(bus, FALSE);
	bool anyV4l2;
	{
		std::lock_guard lock(d_->mutex);
		d_->monitor = monitor;
		anyV4l2 = std::any_of(d_->cameras.begin(), d_->cameras.end(),
				      [](const Entry &entry) { return entry.rank == 0; });
	}
	// Debian's V4L2 provider lists only nodes that udev tagged with a V4L2 version.
	if (!anyV4l2)
		startProbing();
	std::thread([this, bus] { d_->pumpBus(bus); }).detach();
}

void DeviceMonitor::startProbing()
{
	d_->probeNodes(false);
	// Nodes come and go without a message from anyone: look again now and then.
	std::thread([this] {
		for (;;) {
			std::this_thread::sleep_for(probeInterval);
			d_->probeNodes(true);
		}
	}).detach();
}

std::vector<CaptureDevicePtr> DeviceMonitor::devices()
{
	start();
	// Taken after start(), whose work locks the same mutex. The caller gets a copy that later
	// changes do not touch, real cameras before virtual ones.
	std::lock_guard lock(d_->mutex);
	std::vector<CaptureDevicePtr> list;
	for (const auto &entry : d_->cameras)
		list.push_back(entry.device);
	list.insert(list.end(), d_->virtuals.begin(), d_->virtuals.end());
	return list;
}

CaptureDevicePtr DeviceMonitor::addVirtualCamera(std::string name, std::vector<CaptureDeviceFormat> formats)
{
	if (formats.empty())
		formats = CaptureDevice::defaultVirtualCameraFormats();
	for (auto &format : formats) {
		const double rate = format.maxFrameRate() > 0 ? format.maxFrameRate() : 30;
		format = CaptureDeviceFormat(MediaType::video, format.videoDimensions(), { { rate, rate } }, "BGRA");
	}
	CaptureDevicePtr device;
	{
		std::lock_guard lock(d_->mutex);
		const std::string id = "virtual:" + std::to_string(d_->nextVirtual++);
		auto first = formats.front();
		device = std::make_shared<CaptureDevice>(std::make_unique<CaptureDevice::Private>(
			CaptureDevice::Private::Kind::virtualCamera, id, std::move(name), std::move(formats), first));
		d_->virtuals.push_back(device);
	}
	d_->announce({ device }, {});
	return device;
}

void DeviceMonitor::addListedCamera(CaptureDevicePtr device)
{
	if (!device)
		return;
	{
		std::lock_guard lock(d_->mutex);
		d_->virtuals.push_back(device);
	}
	d_->announce({ device }, {});
}

void DeviceMonitor::removeVirtualCamera(const CaptureDevicePtr &device)
{
	if (!device || !device->isVirtual())
		return;
	removeListedCamera(device);
}

void DeviceMonitor::removeListedCamera(const CaptureDevicePtr &device)
{
	{
		std::lock_guard lock(d_->mutex);
		auto it = std::find(d_->virtuals.begin(), d_->virtuals.end(), device);
		if (it == d_->virtuals.end())
			return;
		d_->virtuals.erase(it);
	}
	d_->announce({}, { device });
}

} // namespace KXCameraKit::Capture
