#pragma once

#include <KXCameraKit/FlipOptions.h>
#include <KXCameraKit/PixelBuffer.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace CameraTests {

/// The picture as the flips show it: mirrored exchanges columns, upsideDown rows.
KXCameraKit::PixelBufferPtr flipped(const KXCameraKit::PixelBuffer &picture, KXCameraKit::FlipOptions flips);

/// The mean absolute difference of the colour channels over a grid of sample points (0 for
/// equal pictures, 255 at most); infinity when the sizes differ.
double difference(const KXCameraKit::PixelBuffer &a, const KXCameraKit::PixelBuffer &b);

/// The flips (0 to 3) whose transform of the reference the picture is closest to, or raw value
/// -1 when no flip is closer by half than every other.
KXCameraKit::FlipOptions closestFlip(const KXCameraKit::PixelBuffer &picture, const KXCameraKit::PixelBuffer &reference);

/// What a movie file holds, decoded with GStreamer's demuxer and decoder.
struct DecodedMovie {
	bool readable = false;
	std::string error;
	/// The caps of the demuxed video stream ("video/x-h264, ..., profile=(string)...").
	std::string streamCaps;
	std::string profile;
	int frameCount = 0;
	std::chrono::nanoseconds duration{ 0 };
	KXCameraKit::PixelBufferPtr firstFrame;
	KXCameraKit::PixelBufferPtr lastFrame;
};

DecodedMovie decodeMovie(const std::filesystem::path &path);

} // namespace CameraTests
