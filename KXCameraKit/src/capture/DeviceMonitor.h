#pragma once

#include <KXCameraKit/CaptureDevice.h>

#include <memory>
#include <string>
#include <vector>

namespace KXCameraKit::Capture {

/// The process's list of cameras: GStreamer's device monitor (class Video/Source) with each
/// camera listed once, the /dev/video* nodes (probed again every second) where the monitor finds
/// no V4L2 camera, and the virtual cameras. Announces arrivals and removals after its start on
/// the default notification center. Lives for the process. Any thread.
class DeviceMonitor
{
public:
	static DeviceMonitor &shared();

	/// Starts monitoring once; a monitor that cannot start leaves the real list empty.
	void start();
	/// Real cameras, then virtual ones. Starts monitoring.
	std::vector<CaptureDevicePtr> devices();
	CaptureDevicePtr addVirtualCamera(std::string name, std::vector<CaptureDeviceFormat> formats);
	void removeVirtualCamera(const CaptureDevicePtr &device);
	/// Lists a camera made outside the monitor (a station's) after the real ones and announces
	/// it; nullptr is ignored.
	void addListedCamera(CaptureDevicePtr device);
	/// Unlists a camera listed after the real ones (virtual or made outside) and announces it.
	void removeListedCamera(const CaptureDevicePtr &device);

private:
	DeviceMonitor();
	void startOnce();
	/// Lists the /dev/video* nodes and keeps the list current.
	void startProbing();
	class Private;
	std::unique_ptr<Private> d_;
};

} // namespace KXCameraKit::Capture
