#pragma once

#include <KXCameraKit/PixelBuffer.h>

#include <filesystem>
#include <string>
#include <vector>

namespace KXCameraKit::Testing {

/// What a movie file holds, read back with GStreamer's demuxer and decoder.
struct MovieProbe {
	bool readable = false;
	/// The H.264 profile the demuxer reports, e.g. "high" or "constrained-baseline".
	std::string profile;
	int width = 0;
	int height = 0;
	/// Decoded frames and the time from the first frame's start to the last one's end.
	int frames = 0;
	double duration = 0;
	/// Frames whose buffer offset skips ahead of the one before.
	int gaps = 0;
	/// The middle frame, decoded to BGRA.
	PixelBufferPtr middleFrame;

	static MovieProbe read(const std::filesystem::path &file);
};

} // namespace KXCameraKit::Testing
