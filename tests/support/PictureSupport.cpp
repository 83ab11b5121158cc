/*
 * Compares pictures under mirroring and turning, and decodes movies into pictures that can be
 * compared this way. The comparison builds on itself: the closest flip is found by transforming
 * the reference in four ways and measuring each result against the picture. Decoding pulls BGRA
 * frames from a GStreamer pipeline, keeps the first and the last, and takes the profile from the
 * caps that reached the decoder.
 */
#include "PictureSupport.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace CameraTests {

using KXCameraKit::FlipOptions;
using KXCameraKit::PixelBuffer;
using KXCameraKit::PixelBufferPtr;

// Builds a new, tightly packed picture of four bytes per pixel; the source stays as it is.
PixelBufferPtr flipped(const PixelBuffer &picture, FlipOptions flips)
{
	const int width = picture.width(), height = picture.height();
	const bool mirror = flips.contains(FlipOptions::mirrored), turn = flips.contains(FlipOptions::upsideDown);
	std::vector<std::uint8_t> bytes(std::size_t(width) * height * 4);
	for (int y = 0; y < height; ++y) {
		const auto source = picture.row(turn ? height - 1 - y : y);
		std::uint8_t *target = bytes.data() + std::size_t(y) * width * 4;
		for (int x = 0; x < width; ++x) {
			// Mirrored at width 4, target column 0 reads source column 3 and column 3 reads column
			// 0.
			const int from = mirror ? width - 1 - x : x;
			for (int channel = 0; channel < 4; ++channel)
				target[x * 4 + channel] = source[from * 4 + channel];
		}
	}
	return PixelBuffer::make(width, height, std::size_t(width) * 4, std::move(bytes));
}

double difference(const PixelBuffer &a, const PixelBuffer &b)
{
	if (a.width() != b.width() || a.height() != b.height())
		return std::numeric_limits<double>::infinity();
	double sum = 0;
	long count = 0;
	// Every third row and column is sampled: a 6x6 picture gives 4 points and 12 channel values.
	// The fourth channel, alpha in BGRA, does not count.
	for (int y = 0; y < a.height(); y += 3) {
		const auto rowA = a.row(y), rowB = b.row(y);
		for (int x = 0; x < a.width(); x += 3) {
			for (int channel = 0; channel < 3; ++channel)
				sum += std::abs(int(rowA[x * 4 + channel]) - int(rowB[x * 4 + channel]));
			count += 3;
		}
	}
	return sum / double(count);
}

FlipOptions closestFlip(const PixelBuffer &picture, const PixelBuffer &reference)
{
	// The index is the raw value of the flips, so the position of the smallest entry is itself the
	// answer.
	std::array<double, 4> differences{};
	for (FlipOptions::RawValue raw = 0; raw < 4; ++raw)
		differences[raw] = difference(picture, *flipped(reference, FlipOptions(raw)));
	const auto best = std::min_element(differences.begin(), differences.end());
	// The loop variable must stay a reference, because the best entry is told apart by its
	// address. Differences 4, 9, 20, 20 return flips 0, as none of the others is below 8; with 7
	// in place of 9 the result is -1.
	for (const double &other : differences) {
		if (&other != &*best && other < 2 * *best)
			return FlipOptions(-1);
	}
	return FlipOptions(best - differences.begin());
}

namespace {

// Keeps the mapped stride, padding included, and copies the bytes out, as the mapping ends before
// the picture is returned. Null when the caps are not video or the buffer cannot be mapped.
PixelBufferPtr pictureOf(GstSample *sample)
{
	GstVideoInfo info;
	if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample)))
		return nullptr;
	GstBuffer *buffer = gst_sample_get_buffer(sample);
	GstVideoFrame frame;
	if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ))
		return nullptr;
	const int width = GST_VIDEO_INFO_WIDTH(&info), height = GST_VIDEO_INFO_HEIGHT(&info);
	const auto stride = std::size_t(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
	const auto *data = static_cast<const std::uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
	std::vector<std::uint8_t> bytes(data, data + stride * height);
	gst_video_frame_unmap(&frame);
	return PixelBuffer::make(width, height, stride, std::move(bytes));
}

/// The caps on the element's sink pad: for the decoder, the stream as the demuxer describes it.
std::string sinkCapsText(GstElement *element)
{
	// Stays empty when the pad has no caps yet, which is the case until the stream has been
	// negotiated.
	std::string text;
	GstPad *pad = gst_element_get_static_pad(element, "sink");
	if (GstCaps *caps = gst_pad_get_current_caps(pad)) {
		gchar *description = gst_caps_to_string(caps);
		text = description;
		g_free(description);
		gst_caps_unref(caps);
	}
	gst_object_unref(pad);
	return text;
}

} // namespace

DecodedMovie decodeMovie(const std::filesystem::path &path)
{
	gst_init(nullptr, nullptr);
	DecodedMovie movie;
	GError *error = nullptr;
	// The path goes into a quoted string of the pipeline text, so quotes and backslashes in it
	// must be escaped.
	gchar *location = g_strescape(path.c_str(), nullptr);
	// One decoding thread: libav's own thread pool hands frames over in ways ThreadSanitizer
	// cannot follow.
	const std::string description = std::string("filesrc location=\"") + location +
					"\" ! qtdemux ! avdec_h264 name=decode max-threads=1 ! videoconvert ! "
					"video/x-raw,format=BGRA ! appsink name=sink sync=false";
	g_free(location);
	GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
	if (!pipeline) {
		movie.error = error ? error->message : "no pipeline";
		g_clear_error(&error);
		return movie;
	}
	GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
	GstElement *decode = gst_bin_get_by_name(GST_BIN(pipeline), "decode");
	gst_element_set_state(pipeline, GST_STATE_PLAYING);
	GstClockTime first = GST_CLOCK_TIME_NONE, last = 0, lastDuration = 0;
	// Ends on null, which means end of stream, an error or ten seconds without a frame; the bus
	// tells afterwards whether there was an error.
	while (GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
		GstBuffer *buffer = gst_sample_get_buffer(sample);
		const GstClockTime pts = GST_BUFFER_PTS(buffer);
		// By the first decoded frame the decoder's sink pad has its caps, so they can be read
		// here.
		if (movie.frameCount == 0) {
			movie.firstFrame = pictureOf(sample);
			movie.streamCaps = sinkCapsText(decode);
			first = pts;
		}
		last = pts;
		lastDuration = GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0;
		movie.lastFrame = pictureOf(sample);
		++movie.frameCount;
		gst_sample_unref(sample);
	}
	// Must come before the change to the NULL state, which flushes the pipeline's bus and would
	// drop the error.
	GstBus *bus = gst_element_get_bus(pipeline);
	if (GstMessage *message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
		gst_message_parse_error(message, &error, nullptr);
		movie.error = error ? error->message : "error";
		g_clear_error(&error);
		gst_message_unref(message);
	}
	gst_object_unref(bus);
	gst_element_set_state(pipeline, GST_STATE_NULL);
	gst_object_unref(decode);
	gst_object_unref(sink);
	gst_object_unref(pipeline);
	if (movie.frameCount > 0) {
		movie.readable = movie.error.empty();
		// The last frame's own length is added: frames at 0, 40 and 80 ms, each 40 ms long, last
		// 120 ms.
		movie.duration = std::chrono::nanoseconds(last - first + lastDuration);
		const auto at = movie.streamCaps.find("profile=(string)");
		if (at != std::string::npos) {
			const auto start = at + std::string_view("profile=(string)").size();
			// The value runs to the next comma or semicolon. When neither follows, the count is
			// still larger than what is left, and substr stops at the end of the text.
			movie.profile = movie.streamCaps.substr(start, movie.streamCaps.find_first_of(",;", start) - start);
		}
	}
	return movie;
}

} // namespace CameraTests
