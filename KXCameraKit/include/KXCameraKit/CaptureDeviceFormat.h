#pragma once

#include <KXCameraKit/Export.h>
#include <KXCameraKit/MediaType.h>

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

namespace KXCameraKit {

/// The size of a picture in pixels.
struct VideoDimensions {
	std::int32_t width = 0;
	std::int32_t height = 0;
	auto operator<=>(const VideoDimensions &) const = default;
};

/// A range of frame rates a format can run at, in frames per second.
struct FrameRateRange {
	double minFrameRate = 0;
	double maxFrameRate = 0;
	bool operator==(const FrameRateRange &) const = default;
};

/// One way a device can deliver pictures: media type, size, frame rates and the encoding on the
/// wire ("BGRA", "YUY2", "NV12", "MJPG", ...). A value type; any thread.
class KXCAMERAKIT_EXPORT CaptureDeviceFormat
{
public:
	CaptureDeviceFormat(MediaType mediaType, VideoDimensions dimensions, std::vector<FrameRateRange> frameRateRanges,
			    std::string encoding);

	MediaType mediaType() const { return mediaType_; }
	/// The picture size; meaningful for video and muxed formats.
	VideoDimensions videoDimensions() const { return dimensions_; }
	const std::vector<FrameRateRange> &videoSupportedFrameRateRanges() const { return frameRateRanges_; }
	/// The highest rate of any range, or 0 when there is none.
	double maxFrameRate() const;
	const std::string &encoding() const { return encoding_; }
	/// For logs and the command-line tool, with every rate offered: "1920x1080 BGRA 30 fps",
	/// "640x480 YUY2 30, 15 fps", "1280x720 NV12 1-60 fps".
	std::string description() const;

	bool operator==(const CaptureDeviceFormat &) const = default;

private:
	MediaType mediaType_;
	VideoDimensions dimensions_;
	std::vector<FrameRateRange> frameRateRanges_;
	std::string encoding_;
};

} // namespace KXCameraKit
