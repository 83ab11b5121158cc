/*
 * Builds the GStreamer source bin for a camera and keeps the settings that bin is made from:
 * active format, chosen frame rate, connection state and configuration lock count. A change runs
 * through lockForConfiguration, a setter, then unlockForConfiguration, and listeners hear of it at
 * the last unlock. makeSource is given a format and looks up its rate through frameRateFor. One
 * mutex per device guards the changing state and is released before any listener runs. Listing
 * devices and adding virtual cameras is passed on to the shared DeviceMonitor.
 */
#include "CaptureDevicePrivate.h"

#include "Branch.h"
#include "DeviceMonitor.h"
#include "GStreamer.h"
#include "StationSource.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>
#include <utility>

namespace KXCameraKit {

CaptureDevice::Private::Private(Kind kind, std::string uniqueID, std::string localizedName,
				std::vector<CaptureDeviceFormat> formats, CaptureDeviceFormat activeFormat)
	: kind(kind), uniqueID(std::move(uniqueID)), localizedName(std::move(localizedName)),
	  virtualExposure(kind == Kind::virtualCamera ? std::make_shared<Capture::VirtualExposure>() : nullptr),
	  formats(std::move(formats)), active(std::move(activeFormat))
{
}

CaptureDevice::Private::~Private()
{
	if (gstDevice)
		gst_object_unref(gstDevice);
}

GstElement *CaptureDevice::Private::makeSource(const CaptureDeviceFormat &format,
					       std::optional<CaptureServiceError> &error) const
{
	if (!Capture::ensureGStreamer()) {
		error = CaptureServiceError(CaptureServiceError::Code::elementMissing, "GStreamer cannot start");
		return nullptr;
	}
	// Holds nullptr for an element that could not be made, so one check after the switch covers
	// every kind and releases the rest in one place.
	std::vector<GstElement *> chain;
	GstElement *source = nullptr;
	switch (kind) {
	case Kind::virtualCamera:
		source = Capture::makeElement("videotestsrc", error);
		if (source) {
			// Live, so frames come at the pace of the clock instead of as fast as the pipeline
			// takes them.
			g_object_set(source, "is-live", TRUE, nullptr);
			// Colour bars with different rows below them: every flip shows, also in the coarse
			// blocks that survive video coding, and unlike the classic SMPTE bars (which carry a
			// noise patch) every frame is the same.
			gst_util_set_object_arg(G_OBJECT(source), "pattern", "smpte-rp-219");
			Capture::VirtualExposure::attach(source, virtualExposure);
		}
		break;
	case Kind::v4l2Node:
		source = Capture::makeElement("v4l2src", error);
		if (source)
			g_object_set(source, "device", devicePath.c_str(), nullptr);
		break;
	case Kind::stationFeed:
		source = Capture::makeStationSource(devicePath, error);
		break;
	case Kind::gstDevice:
		source = gst_device_create_element(gstDevice, nullptr);
		if (!source)
			error = CaptureServiceError(CaptureServiceError::Code::deviceNotAvailable,
						    "the device made no source element");
		break;
	}
	chain.push_back(source);
	// Sits directly behind the source, so size, encoding and rate are fixed there, before anything
	// is decoded or converted.
	GstElement *wire = Capture::makeElement("capsfilter", error);
	chain.push_back(wire);
	if (wire) {
		GstCaps *caps = Capture::capsForFormat(format, frameRateFor(format));
		g_object_set(wire, "caps", caps, nullptr);
		gst_caps_unref(caps);
	}
	// Both deliver BGRA already.
	if (kind != Kind::virtualCamera && kind != Kind::stationFeed) {
		if (format.encoding() == "MJPG")
			chain.push_back(Capture::makeElement("jpegdec", error));
		GstElement *convert = Capture::makeElement("videoconvert", error);
		// A second thread only above 1920 x 1080 = 2073600 pixels: 3840 x 2160 = 8294400 gets it,
		// 1080p itself does not. The cast keeps the product out of int range limits.
		if (convert && static_cast<std::int64_t>(format.videoDimensions().width) * format.videoDimensions().height >
				       1920 * 1080)
			g_object_set(convert, "n-threads", 2u, nullptr);
		chain.push_back(convert);
		GstElement *bgra = Capture::makeElement("capsfilter", error);
		if (bgra) {
			GstCaps *caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", nullptr);
			g_object_set(bgra, "caps", caps, nullptr);
			gst_caps_unref(caps);
		}
		chain.push_back(bgra);
	}
	const bool complete = std::all_of(chain.begin(), chain.end(), [](GstElement *e) { return e != nullptr; });
	if (!complete) {
		// New elements carry a floating reference and no bin has taken it yet; sinking it first
		// turns it into an owned one that the unref can drop.
		for (GstElement *element : chain)
			if (element)
				gst_object_unref(gst_object_ref_sink(element));
		return nullptr;
	}
	GstElement *bin = gst_bin_new("source");
	// All elements go in before any is linked, as GStreamer links only elements that share a
	// parent. The bin takes over their floating references.
	for (GstElement *element : chain)
		gst_bin_add(GST_BIN(bin), element);
	for (std::size_t i = 1; i < chain.size(); ++i)
		gst_element_link(chain[i - 1], chain[i]);
	// The ghost pad makes the last element's output the bin's own. It keeps its own hold on the
	// target, so the reference taken here is dropped.
	GstPad *pad = gst_element_get_static_pad(chain.back(), "src");
	gst_element_add_pad(bin, gst_ghost_pad_new("src", pad));
	gst_object_unref(pad);
	return bin;
}

std::optional<CaptureServiceError> CaptureDevice::Private::probe() const
{
	if (!connected())
		return CaptureServiceError(CaptureServiceError::Code::deviceNotAvailable,
					   "the device \"" + localizedName + "\" is not connected");
	std::optional<CaptureServiceError> error;
	GstElement *source = makeSource(activeFormat(), error);
	if (!source)
		return error;
	// Takes ownership of the floating bin, so that it lives through both state changes and the
	// last unref frees it.
	gst_object_ref_sink(source);
	std::optional<CaptureServiceError> result;
	// READY is enough to open the device without starting any frames.
	if (gst_element_set_state(source, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
		result = CaptureServiceError(CaptureServiceError::Code::deviceNotAvailable,
					     "the device \"" + localizedName + "\" cannot be opened");
	// Back to NULL before anyone opens the node again, or it is still busy.
	gst_element_set_state(source, GST_STATE_NULL);
	gst_object_unref(source);
	return result;
}

int CaptureDevice::Private::addListener(Listener listener)
{
	// Tokens count up from 1 and are not reused, so an old token cannot remove a later listener.
	std::lock_guard lock(mutex);
	const int token = nextListener++;
	listeners.emplace(token, std::move(listener));
	return token;
}

void CaptureDevice::Private::removeListener(int token)
{
	// A notify already under way works from its own copy, so the listener may still be called
	// after this returns.
	std::lock_guard lock(mutex);
	listeners.erase(token);
}

void CaptureDevice::Private::notify(Event event)
{
	// Listeners run from a copy with the mutex free, so they may call back into the device or
	// remove themselves; the mutex is not recursive and would deadlock otherwise.
	std::vector<Listener> copy;
	{
		std::lock_guard lock(mutex);
		for (const auto &[token, listener] : listeners)
			copy.push_back(listener);
	}
	for (const auto &listener : copy)
		listener(event);
}

void CaptureDevice::Private::markDisconnected()
{
	{
		// Test and change happen under one lock, so of several callers only the one that finds the
		// device connected notifies.
		std::lock_guard lock(mutex);
		if (!isConnected)
			return;
		isConnected = false;
	}
	notify(Event::disconnected);
}

bool CaptureDevice::Private::connected() const
{
	std::lock_guard lock(mutex);
	return isConnected;
}

bool CaptureDevice::Private::vanished() const
{
	// The error code overload does not throw; a failed lookup returns false and so counts as
	// vanished.
	std::error_code ignored;
	return !connected() || ((kind == Kind::v4l2Node || kind == Kind::stationFeed) &&
				!std::filesystem::exists(devicePath, ignored));
}

CaptureDeviceFormat CaptureDevice::Private::activeFormat() const
{
	std::lock_guard lock(mutex);
	return active;
}

double CaptureDevice::Private::frameRateFor(const CaptureDeviceFormat &format) const
{
	// With 15 chosen for the active format, that format gives 15, while another one with a top
	// rate of 30 gives 30.
	std::lock_guard lock(mutex);
	return format == active && activeRate > 0 ? activeRate : format.maxFrameRate();
}

CaptureDevice::CaptureDevice(std::unique_ptr<Private> d) : d_(std::move(d)) {}
CaptureDevice::~CaptureDevice() = default;

std::vector<CaptureDevicePtr> CaptureDevice::devices() { return Capture::DeviceMonitor::shared().devices(); }

CaptureDevicePtr CaptureDevice::device(const std::string &uniqueID)
{
	for (auto &device : devices())
		if (device->uniqueID() == uniqueID)
			return device;
	return nullptr;
}

void CaptureDevice::startMonitoring() { Capture::DeviceMonitor::shared().start(); }

std::vector<CaptureDeviceFormat> CaptureDevice::defaultVirtualCameraFormats()
{
	std::vector<CaptureDeviceFormat> formats;
	for (VideoDimensions size : { VideoDimensions{ 1280, 720 }, VideoDimensions{ 1920, 1080 }, VideoDimensions{ 3840, 2160 } })
		formats.emplace_back(MediaType::video, size, std::vector<FrameRateRange>{ { 30, 30 } }, "BGRA");
	return formats;
}

CaptureDevicePtr CaptureDevice::addVirtualCamera(std::string localizedName, std::vector<CaptureDeviceFormat> formats)
{
	return Capture::DeviceMonitor::shared().addVirtualCamera(std::move(localizedName), std::move(formats));
}

void CaptureDevice::removeVirtualCamera(const CaptureDevicePtr &device)
{
	Capture::DeviceMonitor::shared().removeVirtualCamera(device);
}

const std::string &CaptureDevice::uniqueID() const { return d_->uniqueID; }
const std::string &CaptureDevice::localizedName() const { return d_->localizedName; }
bool CaptureDevice::hasMediaType(MediaType mediaType) const { return mediaType == MediaType::video; }
bool CaptureDevice::isConnected() const { return d_->connected(); }
bool CaptureDevice::isVirtual() const { return d_->kind == Private::Kind::virtualCamera; }

std::vector<CaptureDeviceFormat> CaptureDevice::formats() const
{
	std::lock_guard lock(d_->mutex);
	return d_->formats;
}

CaptureDeviceFormat CaptureDevice::activeFormat() const { return d_->activeFormat(); }

bool CaptureDevice::setActiveFormat(const CaptureDeviceFormat &format)
{
	std::lock_guard lock(d_->mutex);
	// Refused unless the configuration lock is held and the format is one the device lists.
	if (d_->lockCount == 0 || std::find(d_->formats.begin(), d_->formats.end(), format) == d_->formats.end())
		return false;
	// Setting the same format again keeps the chosen rate. A different one resets it to 0, the
	// format's fastest, since the old rate may lie outside the new ranges.
	if (!(d_->active == format)) {
		d_->active = format;
		d_->activeRate = 0;
		d_->activeChangedWhileLocked = true;
	}
	return true;
}

double CaptureDevice::activeFrameRate() const { return d_->frameRateFor(d_->activeFormat()); }

bool CaptureDevice::setActiveFrameRate(double frameRate)
{
	std::lock_guard lock(d_->mutex);
	// Written as a negation so that NaN is refused along with zero and negative rates.
	if (d_->lockCount == 0 || !(frameRate > 0))
		return false;
	const auto &ranges = d_->active.videoSupportedFrameRateRanges();
	// Rates arrive as fractions: 29.97 is 30000/1001, so a hair's difference is the same rate.
	const bool supported = std::any_of(ranges.begin(), ranges.end(), [&](const FrameRateRange &range) {
		// A range of 30 to 30 accepts 29.99 to 30.01, so 29.97 is refused there but fits a range
		// of 30000/1001.
		return frameRate >= range.minFrameRate - 0.01 && frameRate <= range.maxFrameRate + 0.01;
	});
	if (!supported)
		return false;
	// Compares with the rate in effect: asking for 30 when 30 is already the format's fastest
	// leaves activeRate at 0 and records no change.
	const double current = d_->activeRate > 0 ? d_->activeRate : d_->active.maxFrameRate();
	if (std::abs(current - frameRate) > 1e-9) {
		d_->activeRate = frameRate;
		d_->activeChangedWhileLocked = true;
	}
	return true;
}

std::optional<CaptureServiceError> CaptureDevice::lockForConfiguration()
{
	std::lock_guard lock(d_->mutex);
	if (!d_->isConnected)
		return CaptureServiceError(CaptureServiceError::Code::deviceNotAvailable,
					   "the device \"" + d_->localizedName + "\" is not connected");
	// A count, not exclusive ownership: several holders may configure at once, and each needs its
	// own unlock.
	++d_->lockCount;
	return std::nullopt;
}

void CaptureDevice::unlockForConfiguration()
{
	bool changed = false;
	{
		std::lock_guard lock(d_->mutex);
		if (d_->lockCount == 0)
			return;
		// After two locks and a change, the first unlock leaves the count at 1 and stays silent;
		// the second reaches 0, clears the flag and notifies once. An unmatched unlock does
		// nothing.
		if (--d_->lockCount == 0)
			changed = std::exchange(d_->activeChangedWhileLocked, false);
	}
	if (changed)
		d_->notify(Private::Event::activeFormatChanged);
}

bool CaptureDevice::isLockedForConfiguration() const
{
	std::lock_guard lock(d_->mutex);
	return d_->lockCount > 0;
}

bool CaptureDevice::operator==(const CaptureDevice &other) const { return uniqueID() == other.uniqueID(); }

} // namespace KXCameraKit
