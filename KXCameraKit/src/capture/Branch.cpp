#include "Branch.h"

#include "GStreamer.h"
#include "PixelBufferPrivate.h"

#include <gst/video/video.h>
#include <gst/video/videooverlay.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace KXCameraKit::Capture {

GstElement *makeElement(const char *factory, std::optional<CaptureServiceError> &error)
{
	GstElement *element = gst_element_factory_make(factory, nullptr);
	if (!element && !error)
		error = CaptureServiceError(CaptureServiceError::Code::elementMissing, missingElementMessage(factory));
	return element;
}

/// Any thread.
GstElement *makeFlipElement(std::optional<CaptureServiceError> &error)
{
	GstElement *flip = makeElement("videoflip", error);
	// A new videoflip copies every frame until its direction changes, even while it is the
	// identity: set to another one and back, it passes frames through untouched until it flips.
	if (flip)
		g_object_set(flip, "video-direction", videoFlipDirection(PictureTransform::halfTurn), "video-direction",
			     videoFlipDirection(PictureTransform::identity), nullptr);
	return flip;
}

namespace {

// One lock for all sinks: a lock made with the sink would itself be handed over unseen. The
// source's thread takes it for every frame (publishFrames), and so do the branches' threads
// behind their queues, so whatever the source wrote into a frame is ordered before a branch
// reads it.
std::mutex sinkTargetMutex;

GstPadProbeReturn publishFrame(GstPad *, GstPadProbeInfo *, gpointer)
{
	// Taking and releasing the lock is the whole job: it sets the order between threads. The frame
	// itself passes unchanged.
	std::lock_guard lock(sinkTargetMutex);
	return GST_PAD_PROBE_OK;
}

void addPublishProbe(GstElement *element, const char *padName)
{
	GstPad *pad = gst_element_get_static_pad(element, padName);
	gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, publishFrame, nullptr, nullptr);
	gst_object_unref(pad);
}

} // namespace

GstElement *makeBranchQueue(const StreamFormat &format, unsigned frames)
{
	GstElement *queue = gst_element_factory_make("queue", nullptr);
	if (!queue)
		return nullptr;
	addPublishProbe(queue, "src");
	// The byte limit follows from the frame count: 1280x720 gives 3,686,400 bytes a frame, so 3
	// frames allow 11,059,200. It is capped at G_MAXUINT because the property is a guint. A time
	// limit of zero switches that limit off, leaving frames and bytes to bound the queue.
	g_object_set(queue, "leaky", 2 /* downstream: drop the oldest */, "max-size-buffers", frames, "max-size-bytes",
		     static_cast<guint>(std::min<std::size_t>(format.frameBytes() * frames, G_MAXUINT)), "max-size-time",
		     static_cast<guint64>(0), nullptr);
	return queue;
}

namespace {

// The sink's link to its target. GStreamer hands it to its streaming thread through its own
// futex-based locks, which ThreadSanitizer cannot see; this lock makes the hand-off visible and
// orders everything done to the target before the sink was made before its first frame.

struct SinkTarget {
	std::shared_ptr<FrameTarget> target;
	/// Held while a frame is handed to the target, so that a detach waits for it.
	std::mutex handing;

	std::shared_ptr<FrameTarget> get()
	{
		std::lock_guard lock(sinkTargetMutex);
		return target;
	}
};

constexpr const char *sinkTargetKey = "kx-frame-target";

constexpr const char *captureTimeField = "capture-steady-ns";

/// The buffer's presentation time on the steady clock: its running time, put on the pipeline's
/// clock by the element's base time, then on the steady clock by the two clocks' readings now.
GstStructure *captureInformation(GstElement *sink, GstBuffer *buffer)
{
	if (!GST_BUFFER_PTS_IS_VALID(buffer))
		return nullptr;
	GstClock *clock = gst_element_get_clock(sink);
	if (!clock)
		return nullptr;
	const GstClockTime clockNow = gst_clock_get_time(clock);
	gst_object_unref(clock);
	const auto steadyNow = std::chrono::duration_cast<std::chrono::nanoseconds>(
				       std::chrono::steady_clock::now().time_since_epoch())
				       .count();
	const auto presented = static_cast<std::int64_t>(gst_element_get_base_time(sink) + GST_BUFFER_PTS(buffer));
	const std::int64_t steady = steadyNow - (static_cast<std::int64_t>(clockNow) - presented);
	return gst_structure_new("kx-frame", captureTimeField, G_TYPE_INT64, steady, nullptr);
}

void handOff(GstElement *sink, GstBuffer *buffer, GstPad *pad, gpointer data)
{
	auto &link = *static_cast<SinkTarget *>(data);
	std::lock_guard handing(link.handing);
	auto target = link.get();
	if (!target)
		return;
	GstCaps *caps = gst_pad_get_current_caps(pad);
	GstSample *sample = gst_sample_new(buffer, caps, nullptr, captureInformation(sink, buffer));
	if (caps)
		gst_caps_unref(caps);
	target->handleSample(sample);
	gst_sample_unref(sample);
}

void deleteTarget(gpointer data, GClosure *) { delete static_cast<SinkTarget *>(data); }

} // namespace

void publishFrames(GstElement *element) { addPublishProbe(element, "sink"); }

void detachOutputs(GstElement *pipeline)
{
	GstIterator *elements = gst_bin_iterate_recurse(GST_BIN(pipeline));
	GValue item = G_VALUE_INIT;
	while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
		auto *element = GST_ELEMENT(g_value_get_object(&item));
		if (auto *link = static_cast<SinkTarget *>(g_object_get_data(G_OBJECT(element), sinkTargetKey))) {
			std::shared_ptr<FrameTarget> detached;
			{
				std::lock_guard lock(sinkTargetMutex);
				detached = std::move(link->target);
			}
			// Waits for a frame being handed over; the next finds no target.
			std::lock_guard handing(link->handing);
		} else if (GST_IS_VIDEO_OVERLAY(element)) {
			// Locked, so that the pipeline's own state changes, whenever they come, leave it closed.
			gst_element_set_locked_state(element, TRUE);
			gst_element_set_state(element, GST_STATE_NULL);
		}
		g_value_reset(&item);
	}
	g_value_unset(&item);
	gst_iterator_free(elements);
}

GstElement *makeFrameSink(std::shared_ptr<FrameTarget> target, const StreamFormat &)
{
	// A fakesink handing each frame over on its streaming thread, not an appsink: an appsink
	// keeps its first frame as the preroll until it stops, a 4K frame held for nothing.
	GstElement *filter = gst_element_factory_make("capsfilter", nullptr);
	GstElement *sink = gst_element_factory_make("fakesink", nullptr);
	if (!filter || !sink) {
		for (GstElement *element : { filter, sink })
			if (element)
				gst_object_unref(gst_object_ref_sink(element));
		return nullptr;
	}
	GstCaps *caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", nullptr);
	g_object_set(filter, "caps", caps, nullptr);
	gst_caps_unref(caps);
	g_object_set(sink, "sync", FALSE, "async", FALSE, "qos", FALSE, "enable-last-sample", FALSE, "signal-handoffs",
		     TRUE, nullptr);
	auto *link = new SinkTarget;
	{
		std::lock_guard lock(sinkTargetMutex);
		link->target = std::move(target);
	}
	g_signal_connect_data(sink, "handoff", G_CALLBACK(handOff), link, deleteTarget, GConnectFlags(0));
	g_object_set_data(G_OBJECT(sink), sinkTargetKey, link);
	GstElement *bin = gst_bin_new(nullptr);
	gst_bin_add_many(GST_BIN(bin), filter, sink, nullptr);
	gst_element_link(filter, sink);
	GstPad *pad = gst_element_get_static_pad(filter, "sink");
	gst_element_add_pad(bin, gst_ghost_pad_new("sink", pad));
	gst_object_unref(pad);
	return bin;
}

GstElement *makeBranchBin(const char *name, const std::vector<GstElement *> &elements,
			  std::optional<CaptureServiceError> &error)
{
	if (std::any_of(elements.begin(), elements.end(), [](GstElement *e) { return e == nullptr; })) {
		if (!error)
			error = CaptureServiceError(CaptureServiceError::Code::elementMissing,
						    std::string("an element of the ") + name + " branch is missing");
		for (GstElement *element : elements)
			if (element)
				gst_object_unref(gst_object_ref_sink(element));
		return nullptr;
	}
	// Unnamed, so that two branches of a kind (two video data outputs) fit one pipeline: a second
	// bin of the same name would not be added, and its output would get no frames.
	GstElement *bin = gst_bin_new(nullptr);
	for (GstElement *element : elements)
		gst_bin_add(GST_BIN(bin), element);
	for (std::size_t i = 1; i < elements.size(); ++i)
		gst_element_link(elements[i - 1], elements[i]);
	GstPad *pad = gst_element_get_static_pad(elements.front(), "sink");
	gst_element_add_pad(bin, gst_ghost_pad_new("sink", pad));
	gst_object_unref(pad);
	return bin;
}

bool mapBgraFrame(GstSample *sample, GstVideoFrame &frame)
{
	GstVideoInfo info;
	GstCaps *caps = gst_sample_get_caps(sample);
	GstBuffer *buffer = gst_sample_get_buffer(sample);
	if (!caps || !buffer || !gst_video_info_from_caps(&info, caps) || GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_BGRA)
		return false;
	return gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ);
}

PixelBufferPtr copyPicture(GstSample *sample, PictureTransform transform)
{
	GstVideoFrame frame;
	if (!mapBgraFrame(sample, frame))
		return nullptr;
	const int width = GST_VIDEO_FRAME_WIDTH(&frame);
	const int height = GST_VIDEO_FRAME_HEIGHT(&frame);
	const auto *source = static_cast<const std::uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
	const std::size_t sourceStride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
	auto picture = makePixelBuffer(width, height, [&](std::uint8_t *target, std::size_t stride) {
		const bool flipRows = transform == PictureTransform::halfTurn || transform == PictureTransform::verticalFlip;
		const bool mirrorRows = transform == PictureTransform::halfTurn || transform == PictureTransform::mirror;
		for (int y = 0; y < height; ++y) {
			const std::uint8_t *from = source + sourceStride * static_cast<std::size_t>(flipRows ? height - 1 - y : y);
			std::uint8_t *to = target + stride * static_cast<std::size_t>(y);
			if (!mirrorRows) {
				std::memcpy(to, from, static_cast<std::size_t>(width) * 4);
				continue;
			}
			const auto *in = reinterpret_cast<const std::uint32_t *>(from);
			auto *out = reinterpret_cast<std::uint32_t *>(to);
			for (int x = 0; x < width; ++x)
				out[x] = in[width - 1 - x];
		}
	});
	gst_video_frame_unmap(&frame);
	return picture;
}

PixelBufferPtr framePicture(GstSample *sample, PictureTransform transform)
{
	if (transform == PictureTransform::identity)
		if (auto picture = mapPixelBuffer(sample))
			return picture;
	return copyPicture(sample, transform);
}

FrameTiming frameTiming(GstBuffer *buffer)
{
	if (!buffer)
		return {};
	return { GST_BUFFER_PTS(buffer), GST_BUFFER_DURATION(buffer) };
}

std::chrono::nanoseconds presentationTime(GstSample *sample)
{
	const auto timing = frameTiming(gst_sample_get_buffer(sample));
	// Callers cannot tell a missing timestamp from a true zero here; frameTiming keeps the
	// difference.
	return std::chrono::nanoseconds(GST_CLOCK_TIME_IS_VALID(timing.pts) ? timing.pts : 0);
}

std::optional<std::chrono::steady_clock::time_point> captureTime(GstSample *sample)
{
	const GstStructure *information = gst_sample_get_info(sample);
	gint64 steady = 0;
	if (!information || !gst_structure_get_int64(information, captureTimeField, &steady))
		return std::nullopt;
	return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steady));
}

std::chrono::nanoseconds frameDuration(GstSample *sample)
{
	const auto timing = frameTiming(gst_sample_get_buffer(sample));
	return std::chrono::nanoseconds(GST_CLOCK_TIME_IS_VALID(timing.duration) ? timing.duration : 0);
}

} // namespace KXCameraKit::Capture
