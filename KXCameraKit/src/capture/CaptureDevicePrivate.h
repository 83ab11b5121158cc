#pragma once

#include "DeviceFormats.h"
#include "VirtualExposure.h"

#include <KXCameraKit/CaptureDevice.h>

#include <gst/gst.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace KXCameraKit {

/// A device's identity, formats, configuration lock, and how to make its source element.
class CaptureDevice::Private
{
public:
	enum class Kind {
		/// videotestsrc with a fixed picture.
		virtualCamera,
		/// v4l2src on a device node (found by probing /dev/video*, or listed by the V4L2 provider).
		v4l2Node,
		/// A GStreamer device of another provider, which makes its own source element.
		gstDevice,
		/// A simulated station's camera socket (StationSource.h).
		stationFeed,
	};
	/// What a listener of the device learns.
	enum class Event {
		activeFormatChanged,
		disconnected
	};
	using Listener = std::function<void(Event)>;

	Private(Kind kind, std::string uniqueID, std::string localizedName, std::vector<CaptureDeviceFormat> formats,
		CaptureDeviceFormat activeFormat);
	~Private();

	/// The source of a pipeline: a bin with one src pad delivering BGRA in the format, or nullptr
	/// and the reason. Any thread.
	GstElement *makeSource(const CaptureDeviceFormat &format, std::optional<CaptureServiceError> &error) const;
	/// Opens the device once (READY state) and closes it again. Nothing when it works. Any thread.
	std::optional<CaptureServiceError> probe() const;

	/// Any thread; listeners run on the thread of the change, outside every lock.
	int addListener(Listener listener);
	void removeListener(int token);
	void markDisconnected();
	bool connected() const;
	/// Disconnected, or a V4L2 node that is no longer there (its removal may not be announced
	/// yet). Any thread.
	bool vanished() const;
	CaptureDeviceFormat activeFormat() const;
	/// The rate a source in the format runs at: the chosen one for the active format, else the
	/// format's fastest.
	double frameRateFor(const CaptureDeviceFormat &format) const;

	const Kind kind;
	const std::string uniqueID;
	const std::string localizedName;
	/// For v4l2Node; the socket's path for stationFeed.
	std::string devicePath;
	/// For gstDevice (a reference).
	GstDevice *gstDevice = nullptr;
	/// For virtualCamera: the exposure and gain its picture follows.
	const std::shared_ptr<Capture::VirtualExposure> virtualExposure;

	mutable std::mutex mutex;
	std::vector<CaptureDeviceFormat> formats;
	CaptureDeviceFormat active;
	/// The frame rate chosen with the active format; 0 for its fastest.
	double activeRate = 0;
	bool isConnected = true;
	int lockCount = 0;
	bool activeChangedWhileLocked = false;
	std::map<int, Listener> listeners;
	int nextListener = 1;

	void notify(Event event);
};

} // namespace KXCameraKit
