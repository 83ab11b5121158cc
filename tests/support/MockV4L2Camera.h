#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace KXCameraKit::Testing {

/// V4L2 cameras in a umockdev testbed: a /dev/videoN node with udev properties, and an ioctl
/// handler that answers the capability, format, size, interval, input, parameter and control
/// requests the way a UVC driver does. Every camera has a UVC camera's usual controls at their
/// defaults when plugged in (brightness, auto_exposure, exposure_time_absolute, gain,
/// white_balance_automatic, white_balance_temperature); a value governed by an automatic mode
/// that is on refuses writes with EACCES. Streaming is out of reach (the preload does not wrap mmap or
/// poll). The process must run under umockdev's preload. Main thread.
class MockV4L2Cameras
{
public:
	struct Mode {
		std::uint32_t fourcc;
		std::uint32_t width;
		std::uint32_t height;
		/// Frames per second, the fastest first.
		std::vector<std::uint32_t> rates;
	};
	struct Camera {
		std::string card;
		std::string busInfo;
		std::vector<Mode> modes;
		/// Tagged by udev as a V4L2 capture device (GStreamer's provider lists only those).
		bool udevProperties = true;
	};

	/// Sets up the testbed (UMOCKDEV_DIR for this process) and the handler thread.
	MockV4L2Cameras();
	~MockV4L2Cameras();
	MockV4L2Cameras(const MockV4L2Cameras &) = delete;
	MockV4L2Cameras &operator=(const MockV4L2Cameras &) = delete;

	/// Whether the process runs under the preload.
	static bool isAvailable();

	/// Plugs the camera in as /dev/video<index> with an "add" uevent; returns its sysfs path.
	std::string plugIn(int index, const Camera &camera);
	/// Sends "remove" and takes the device out of sysfs and /dev.
	void pullOut(const std::string &syspath);
	/// From now on VIDIOC_S_FMT on every camera answers EBUSY, as when another program streams.
	void setBusy(bool busy);
	/// The value the plugged-in camera holds for the control (a V4L2_CID_...).
	std::int64_t controlValue(const std::string &syspath, std::uint32_t id) const;

private:
	class Private;
	std::unique_ptr<Private> d_;
};

} // namespace KXCameraKit::Testing
