#include "VirtualExposure.h"

#include <algorithm>
#include <cmath>

namespace KXCameraKit::Capture {

namespace {

struct ProbeState {
	std::shared_ptr<VirtualExposure> exposure;
	/// The time stamp of the last frame let through, streaming thread only.
	GstClockTime lastDelivered = GST_CLOCK_TIME_NONE;
	std::uint64_t noiseState = 0x9e3779b97f4a7c15ull;
};

// xorshift64*: cheap and good enough for sensor noise.
std::uint32_t nextNoise(std::uint64_t &state)
{
	state ^= state >> 12;
	state ^= state << 25;
	state ^= state >> 27;
	return static_cast<std::uint32_t>((state * 0x2545f4914f6cdd1dull) >> 32);
}

void expose(GstBuffer *buffer, double scale, double noiseAmplitude, std::uint64_t &noiseState)
{
	GstMapInfo map;
	if (!gst_buffer_map(buffer, &map, GST_MAP_READWRITE))
		return;
	// The picture is BGRA: alpha stays, the colours are scaled and get noise.
	std::uint8_t lookup[256];
	for (int level = 0; level < 256; ++level)
		lookup[level] = static_cast<std::uint8_t>(std::clamp(std::lround(level * scale), 0l, 255l));
	const int amplitude = static_cast<int>(std::lround(noiseAmplitude));
	for (gsize i = 0; i + 3 < map.size; i += 4) {
		for (gsize channel = 0; channel < 3; ++channel) {
			int level = lookup[map.data[i + channel]];
			if (amplitude > 0)
				level += static_cast<int>(nextNoise(noiseState) % (2 * amplitude + 1)) - amplitude;
			map.data[i + channel] = static_cast<std::uint8_t>(std::clamp(level, 0, 255));
		}
	}
	gst_buffer_unmap(buffer, &map);
}

GstPadProbeReturn onBuffer(GstPad *, GstPadProbeInfo *info, gpointer data)
{
	auto &state = *static_cast<ProbeState *>(data);
	const std::int32_t exposure = state.exposure->exposure.load(std::memory_order_relaxed);
	const std::int32_t gain = state.exposure->gain.load(std::memory_order_relaxed);
	GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
	const GstClockTime exposureTime = static_cast<GstClockTime>(exposure) * 100 * GST_USECOND;
	const GstClockTime stamp = GST_BUFFER_PTS(buffer);
	// A long exposure: one frame per exposure time, the others never leave the sensor. At the
	// default exposure the frames pass as the format's rate makes them, whatever that rate.
	if (exposure != VirtualExposure::defaultExposure && GST_CLOCK_TIME_IS_VALID(stamp) &&
	    GST_CLOCK_TIME_IS_VALID(state.lastDelivered) && stamp > state.lastDelivered &&
	    stamp - state.lastDelivered + GST_MSECOND < exposureTime)
		return GST_PAD_PROBE_DROP;
	state.lastDelivered = stamp;
	if (exposure == VirtualExposure::defaultExposure && gain == VirtualExposure::defaultGain)
		return GST_PAD_PROBE_OK;
	const double scale = static_cast<double>(exposure) / VirtualExposure::defaultExposure * std::pow(10.0, gain / 20.0);
	buffer = gst_buffer_make_writable(buffer);
	expose(buffer, scale, gain * 1.5, state.noiseState);
	GST_PAD_PROBE_INFO_DATA(info) = buffer;
	return GST_PAD_PROBE_OK;
}

} // namespace

void VirtualExposure::attach(GstElement *source, const std::shared_ptr<VirtualExposure> &exposure)
{
	GstPad *pad = gst_element_get_static_pad(source, "src");
	if (!pad)
		return;
	gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onBuffer, new ProbeState{ exposure },
			  [](gpointer data) { delete static_cast<ProbeState *>(data); });
	gst_object_unref(pad);
}

} // namespace KXCameraKit::Capture
