#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace KXCameraKit::Capture {

/// The exposure time and gain of a virtual camera, which its picture follows: brightness with
/// both (the default exposure at no gain leaves the picture and its rate as they are), noise with
/// the gain, and an exposure set longer than the frame interval delivers one frame per exposure. Any thread: the
/// values are read for every frame on the streaming thread.
struct VirtualExposure {
	/// In units of 100 µs, as V4L2 counts it.
	static constexpr std::int32_t defaultExposure = 333, minimumExposure = 1, maximumExposure = 100000;
	/// In dB.
	static constexpr std::int32_t defaultGain = 0, minimumGain = 0, maximumGain = 24;

	std::atomic<std::int32_t> exposure{ defaultExposure };
	std::atomic<std::int32_t> gain{ defaultGain };

	/// Makes the source's frames follow the values. The probe holds this object.
	static void attach(GstElement *source, const std::shared_ptr<VirtualExposure> &exposure);
};

} // namespace KXCameraKit::Capture
