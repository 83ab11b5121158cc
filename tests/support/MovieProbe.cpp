/*
 * Runs a movie file through two GStreamer pipelines and gathers facts about it. The first pass
 * only demuxes: it tells whether the file yields samples at all and which profile their caps name.
 * The second decodes to BGRA for the size, frame count, timing, offset gaps and a middle picture,
 * and is skipped when the first gave nothing. Both passes share one helper, which pulls samples on
 * the calling thread.
 */
#include "MovieProbe.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstring>
#include <mutex>

namespace KXCameraKit::Testing {

namespace {

// GStreamer hands samples to the pulling thread with locks ThreadSanitizer cannot see; the
// decoder's thread takes this lock for every frame and the reader before reading one.
std::mutex handOff;

// The lock is released at once; that release, before the reader's next acquire, is what orders the
// frame's writes ahead of the reads.
GstPadProbeReturn publish(GstPad *, GstPadProbeInfo *, gpointer)
{
	std::lock_guard lock(handOff);
	return GST_PAD_PROBE_OK;
}

// Runs "filesrc ! <rest> ! appsink" over the file and hands each sample to the visitor.
template<typename Visitor>
bool eachSample(const std::filesystem::path &file, const char *rest, Visitor &&visit)
{
	GError *error = nullptr;
	std::string description = std::string("filesrc name=source ! ") + rest + " ! appsink name=sink sync=false";
	GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
	if (!pipeline) {
		g_clear_error(&error);
		return false;
	}
	GstElement *source = gst_bin_get_by_name(GST_BIN(pipeline), "source");
	// Set as a property, so a path with spaces or quotes needs no escaping in the pipeline text.
	g_object_set(source, "location", file.c_str(), nullptr);
	gst_object_unref(source);
	GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
	GstPad *pad = gst_element_get_static_pad(sink, "sink");
	gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, publish, nullptr, nullptr);
	gst_object_unref(pad);
	gst_element_set_state(pipeline, GST_STATE_PLAYING);
	bool any = false;
	// Null means end of stream or five seconds without a sample, so a stalled pipeline ends the
	// loop too.
	while (GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND)) {
		any = true;
		std::lock_guard lock(handOff);
		visit(sample);
		gst_sample_unref(sample);
	}
	gst_element_set_state(pipeline, GST_STATE_NULL);
	gst_object_unref(sink);
	gst_object_unref(pipeline);
	return any;
}

} // namespace

MovieProbe MovieProbe::read(const std::filesystem::path &file)
{
	gst_init(nullptr, nullptr);
	MovieProbe probe;
	probe.readable = eachSample(file, "qtdemux", [&](GstSample *sample) {
		if (!probe.profile.empty())
			return;
		if (const GstCaps *caps = gst_sample_get_caps(sample)) {
			const GstStructure *s = gst_caps_get_structure(caps, 0);
			if (const gchar *profile = gst_structure_get_string(s, "profile"))
				probe.profile = profile;
		}
	});
	if (!probe.readable)
		return probe;
	std::vector<PixelBufferPtr> frames;
	GstClockTime first = GST_CLOCK_TIME_NONE, end = 0;
	guint64 lastOffset = GST_BUFFER_OFFSET_NONE;
	eachSample(file, "qtdemux ! avdec_h264 ! videoconvert ! video/x-raw,format=BGRA", [&](GstSample *sample) {
		GstBuffer *buffer = gst_sample_get_buffer(sample);
		GstVideoInfo info;
		if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample)))
			return;
		probe.width = GST_VIDEO_INFO_WIDTH(&info);
		probe.height = GST_VIDEO_INFO_HEIGHT(&info);
		++probe.frames;
		if (GST_BUFFER_PTS_IS_VALID(buffer)) {
			if (first == GST_CLOCK_TIME_NONE)
				first = GST_BUFFER_PTS(buffer);
			// Three frames of 40 ms at 0, 40 and 80 ms give an end of 120 ms, hence a duration of
			// 0.12 s.
			end = std::max(end, GST_BUFFER_PTS(buffer) + (GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0));
		}
		if (GST_BUFFER_OFFSET(buffer) != GST_BUFFER_OFFSET_NONE) {
			// Counts jumps, not missing frames: offsets 0, 1, 4 make one gap.
			if (lastOffset != GST_BUFFER_OFFSET_NONE && GST_BUFFER_OFFSET(buffer) > lastOffset + 1)
				++probe.gaps;
			lastOffset = GST_BUFFER_OFFSET(buffer);
		}
		GstVideoFrame frame;
		if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ))
			return;
		const int w = probe.width, h = probe.height;
		// Copied row by row, since the mapped plane's stride may include padding and the copy is
		// tightly packed.
		std::vector<std::uint8_t> bytes(static_cast<std::size_t>(w) * h * 4);
		for (int y = 0; y < h; ++y)
			std::memcpy(bytes.data() + static_cast<std::size_t>(y) * w * 4,
				    static_cast<const std::uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)) +
					    static_cast<std::size_t>(y) * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0),
				    static_cast<std::size_t>(w) * 4);
		gst_video_frame_unmap(&frame);
		// Test movies are small: keeping every frame costs a few megabytes.
		frames.push_back(PixelBuffer::make(w, h, static_cast<std::size_t>(w) * 4, std::move(bytes)));
	});
	if (first != GST_CLOCK_TIME_NONE)
		probe.duration = static_cast<double>(end - first) / GST_SECOND;
	// With an even count this is the later of the two middle frames: index 2 of 4.
	if (!frames.empty())
		probe.middleFrame = frames[frames.size() / 2];
	return probe;
}

} // namespace KXCameraKit::Testing
