#include "DeviceMonitor.h"

#include "../Log.h"
#include "CaptureDevicePrivate.h"
#include "GStreamer.h"
#include "VideoNodeProbe.h"

#include <KXBase/NotificationCenter.h>

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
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
	if (type.find("ibcamera") != std::string::npos)
		return 2;
	return 3;
}

std::string property(GstDevice *device, const char *key)
{
	std::string value;
	if (GstStructure *properties = gst_device_get_properties(device)) {
		if (const gchar *text = gst_structure_get_string(properties, key))
			value = text;
		gst_structure_free(properties);
	}
	return value;
}

// The key by which two providers' entries are the same camera: the bus, else the node path.
std::string identityOf(GstDevice *device)
{
	for (const char *key : {"v4l2.device.bus_info", "api.v4l2.cap.bus_info"})
		if (auto value = property(device, key); !value.empty())
			return "bus:" + value;
	for (const char *key : {"device.path", "api.v4l2.path"})
		if (auto value = property(device, key); !value.empty())
			return "path:" + value;
	if (auto value = property(device, "object.path"); value.starts_with("v4l2:"))
		return "path:" + value.substr(5);
	gchar *name = gst_device_get_display_name(device);
	std::string identity = std::string("name:") + (name ? name : "");
	g_free(name);
	return identity;
}

struct Entry {
	CaptureDevicePtr device;
	GstDevice *source = nullptr; // not referenced: compared only
	int rank = 3;
};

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

	CaptureDevicePtr makeDevice(GstDevice *device, const std::string &identity);
	void addGstDevice(GstDevice *device, bool announce);
	void removeGstDevice(GstDevice *device);
	void addProbedNodes();
	void pumpBus(GstBus *bus);
};

CaptureDevicePtr DeviceMonitor::Private::makeDevice(GstDevice *device, const std::string &identity)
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
	const bool v4l2 = providerRank(device) == 0 && !property(device, "device.path").empty();
	auto d = std::make_unique<CaptureDevice::Private>(
		v4l2 ? CaptureDevice::Private::Kind::v4l2Node : CaptureDevice::Private::Kind::gstDevice, identity,
		displayName, formats, *active);
	if (v4l2)
		d->devicePath = property(device, "device.path");
	else
		d->gstDevice = GST_DEVICE(gst_object_ref(device));
	return std::make_shared<CaptureDevice>(std::move(d));
}

void DeviceMonitor::Private::addGstDevice(GstDevice *device, bool announce)
{
	const std::string identity = identityOf(device);
	const int rank = providerRank(device);
	CaptureDevicePtr replaced;
	CaptureDevicePtr added;
	{
		std::lock_guard lock(mutex);
		auto it = std::find_if(cameras.begin(), cameras.end(),
				       [&](const Entry &entry) { return entry.device->uniqueID() == identity; });
		if (it != cameras.end() && it->rank <= rank)
			return;
		auto made = makeDevice(device, identity);
		if (!made)
			return;
		if (it != cameras.end()) {
			// A better provider for a listed camera: same identity, so nobody sees a change.
			replaced = it->device;
			*it = Entry{made, device, rank};
		} else {
			cameras.push_back(Entry{made, device, rank});
			added = made;
		}
	}
	if (added && announce)
		KXBase::NotificationCenter::defaultCenter().post(CaptureDevice::wasConnectedNotification, added);
}

void DeviceMonitor::Private::removeGstDevice(GstDevice *device)
{
	CaptureDevicePtr removed;
	{
		std::lock_guard lock(mutex);
		auto it = std::find_if(cameras.begin(), cameras.end(),
				       [&](const Entry &entry) { return entry.source == device; });
		if (it == cameras.end())
			return;
		removed = it->device;
		cameras.erase(it);
	}
	removed->internals().markDisconnected();
	KXBase::NotificationCenter::defaultCenter().post(CaptureDevice::wasDisconnectedNotification, removed);
}

void DeviceMonitor::Private::addProbedNodes()
{
	for (auto &node : probeVideoNodes()) {
		const std::string identity = node.busInfo.empty() ? "path:" + node.path : "bus:" + node.busInfo;
		std::lock_guard lock(mutex);
		if (std::any_of(cameras.begin(), cameras.end(),
				[&](const Entry &entry) { return entry.device->uniqueID() == identity; }))
			continue;
		auto active = preferredFormat(node.formats);
		if (!active)
			continue;
		auto d = std::make_unique<CaptureDevice::Private>(CaptureDevice::Private::Kind::v4l2Node, identity,
								  node.card.empty() ? node.path : node.card, node.formats,
								  *active);
		d->devicePath = node.path;
		cameras.push_back(Entry{std::make_shared<CaptureDevice>(std::move(d)), nullptr, 0});
	}
}

void DeviceMonitor::Private::pumpBus(GstBus *bus)
{
	for (;;) {
		GstMessage *message = gst_bus_timed_pop_filtered(
			bus, GST_CLOCK_TIME_NONE,
			static_cast<GstMessageType>(GST_MESSAGE_DEVICE_ADDED | GST_MESSAGE_DEVICE_REMOVED));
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
		d_->addProbedNodes();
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
		d_->addProbedNodes();
	std::thread([this, bus] { d_->pumpBus(bus); }).detach();
}

std::vector<CaptureDevicePtr> DeviceMonitor::devices()
{
	start();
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
		format = CaptureDeviceFormat(MediaType::video, format.videoDimensions(), {{rate, rate}}, "BGRA");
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
	KXBase::NotificationCenter::defaultCenter().post(CaptureDevice::wasConnectedNotification, device);
	return device;
}

void DeviceMonitor::removeVirtualCamera(const CaptureDevicePtr &device)
{
	if (!device || !device->isVirtual())
		return;
	{
		std::lock_guard lock(d_->mutex);
		auto it = std::find(d_->virtuals.begin(), d_->virtuals.end(), device);
		if (it == d_->virtuals.end())
			return;
		d_->virtuals.erase(it);
	}
	device->internals().markDisconnected();
	KXBase::NotificationCenter::defaultCenter().post(CaptureDevice::wasDisconnectedNotification, device);
}

} // namespace KXCameraKit::Capture
