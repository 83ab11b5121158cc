#pragma once

#include <KXCameraKit/CaptureDeviceFormat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace KXCameraKit::Capture {

/// A V4L2 capture node found without udev.
struct VideoNode {
	std::string path;
	std::string card;
	std::string busInfo;
	std::vector<CaptureDeviceFormat> formats;
};

/// The video capture nodes among directory/video*, asked with VIDIOC_QUERYCAP and the format
/// enumeration ioctls; nodes that are not capture devices (metadata nodes, encoders) are left
/// out. For containers without a udev database, where GStreamer's V4L2 provider finds nothing.
/// Any thread.
std::vector<VideoNode> probeVideoNodes(const std::filesystem::path &directory = "/dev");

/// The name of a V4L2 pixel format as the layer spells encodings ("YUY2", "MJPG", ...), or empty.
std::string encodingOfFourcc(std::uint32_t fourcc);

} // namespace KXCameraKit::Capture
