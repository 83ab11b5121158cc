/*
 * Finds capture nodes by asking the devices themselves: the directory's entries are filtered by
 * name and sorted, then each is opened, queried for its capabilities and, if it can stream video,
 * for its formats. The enumeration nests three deep, pixel formats, then frame sizes, then frame
 * intervals, all through the one descriptor, which must stay open until the formats are complete.
 * A node that fails a step is passed over and the rest are still tried.
 */
#include "VideoNodeProbe.h"

#include "../Log.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace KXCameraKit::Capture {

namespace {

constexpr const char *logCategory = "VideoNodeProbe";

// Repeats the call while a signal interrupts it; any other failure comes back as -1 with errno as
// the driver left it.
int xioctl(int fd, unsigned long request, void *argument)
{
	int result;
	do
		result = ioctl(fd, request, argument);
	while (result == -1 && errno == EINTR);
	return result;
}

// Driver strings are fixed-size arrays that need not be terminated.
std::string fixedString(const __u8 *bytes, std::size_t size)
{
	const auto *text = reinterpret_cast<const char *>(bytes);
	return std::string(text, strnlen(text, size));
}

// V4L2 gives seconds per frame, so each rate is the fraction inverted: an interval of 1/30 becomes
// 30 frames per second. The result has the highest rate first and is empty when the driver lists
// no intervals.
std::vector<FrameRateRange> frameRates(int fd, std::uint32_t fourcc, std::uint32_t width, std::uint32_t height)
{
	std::vector<FrameRateRange> rates;
	v4l2_frmivalenum interval{};
	interval.pixel_format = fourcc;
	interval.width = width;
	interval.height = height;
	// The driver ends the list by failing the call; the bound of 64 ends it for a driver that
	// never does.
	for (interval.index = 0; interval.index < 64 && xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) == 0;
	     ++interval.index) {
		if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
			if (interval.discrete.numerator == 0)
				continue;
			const double rate = static_cast<double>(interval.discrete.denominator) / interval.discrete.numerator;
			rates.push_back({ rate, rate });
		} else {
			const auto &s = interval.stepwise;
			if (s.min.numerator == 0 || s.max.numerator == 0)
				break;
			// The longest interval gives the lowest rate: intervals from 1/60 to 1/5 become the
			// range 5 to 60. This one entry covers the whole range, so the loop ends here.
			rates.push_back({ static_cast<double>(s.max.denominator) / s.max.numerator,
					  static_cast<double>(s.min.denominator) / s.min.numerator });
			break;
		}
	}
	std::sort(rates.begin(), rates.end(), [](const auto &a, const auto &b) { return a.maxFrameRate > b.maxFrameRate; });
	return rates;
}

std::vector<CaptureDeviceFormat> formatsOf(int fd)
{
	std::vector<CaptureDeviceFormat> formats;
	v4l2_fmtdesc description{};
	description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	for (description.index = 0; description.index < 64 && xioctl(fd, VIDIOC_ENUM_FMT, &description) == 0;
	     ++description.index) {
		const std::string encoding = encodingOfFourcc(description.pixelformat);
		if (encoding.empty())
			continue;
		v4l2_frmsizeenum size{};
		size.pixel_format = description.pixelformat;
		for (size.index = 0; size.index < 64 && xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
			// Only discrete sizes are listed; a format that describes its sizes as a range adds
			// nothing.
			if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE)
				break;
			const auto width = size.discrete.width, height = size.discrete.height;
			if (width == 0 || height == 0 || width > 16384 || height > 16384)
				continue;
			formats.emplace_back(MediaType::video,
					     VideoDimensions{ static_cast<std::int32_t>(width), static_cast<std::int32_t>(height) },
					     frameRates(fd, description.pixelformat, width, height), encoding);
		}
	}
	// Largest picture first, then the faster one: 1920x1080 (2073600 pixels) precedes 1280x720
	// (921600) whatever their rates. Full ties keep the driver's order.
	std::stable_sort(formats.begin(), formats.end(), [](const auto &a, const auto &b) {
		const auto areaA = std::int64_t(a.videoDimensions().width) * a.videoDimensions().height;
		const auto areaB = std::int64_t(b.videoDimensions().width) * b.videoDimensions().height;
		return areaA != areaB ? areaA > areaB : a.maxFrameRate() > b.maxFrameRate();
	});
	return formats;
}

} // namespace

std::string encodingOfFourcc(std::uint32_t fourcc)
{
	switch (fourcc) {
	case V4L2_PIX_FMT_YUYV: return "YUY2";
	case V4L2_PIX_FMT_UYVY: return "UYVY";
	case V4L2_PIX_FMT_NV12: return "NV12";
	case V4L2_PIX_FMT_YUV420: return "I420";
	case V4L2_PIX_FMT_RGB24: return "RGB";
	case V4L2_PIX_FMT_BGR24: return "BGR";
	case V4L2_PIX_FMT_GREY: return "GRAY8";
	case V4L2_PIX_FMT_MJPEG:
	case V4L2_PIX_FMT_JPEG: return "MJPG";
	default: return {};
	}
}

std::vector<VideoNode> probeVideoNodes(const std::filesystem::path &directory)
{
	std::vector<VideoNode> nodes;
	std::error_code error;
	std::vector<std::filesystem::path> paths;
	// With the error code passed, a directory that cannot be opened yields no entries instead of
	// an exception.
	for (const auto &entry : std::filesystem::directory_iterator(directory, error))
		if (entry.path().filename().string().starts_with("video"))
			paths.push_back(entry.path());
	// Directory order is unspecified, so sorting makes the result repeatable. The order is by
	// text: video10 comes before video2.
	std::sort(paths.begin(), paths.end());
	for (const auto &path : paths) {
		const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
		if (fd < 0)
			continue;
		v4l2_capability capability{};
		if (xioctl(fd, VIDIOC_QUERYCAP, &capability) == 0) {
			// The capabilities field describes the whole physical device, device_caps this node
			// alone. Without the distinction a camera's metadata node would pass for a capture
			// node.
			const auto caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps
											   : capability.capabilities;
			if ((caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING)) {
				VideoNode node{ path.string(), fixedString(capability.card, sizeof capability.card),
						fixedString(capability.bus_info, sizeof capability.bus_info), formatsOf(fd) };
				if (!node.formats.empty())
					nodes.push_back(std::move(node));
				else
					Log::info(logCategory, "no usable format on ", path.string());
			}
		}
		::close(fd);
	}
	return nodes;
}

} // namespace KXCameraKit::Capture
