#include "Recorder.h"

#include "../Log.h"

#include <KXCameraKit/CaptureMovieFileOutput.h>

#include <gst/app/gstappsrc.h>

#include <algorithm>

namespace KXCameraKit::Capture {

namespace {

constexpr const char *logCategory = "Recorder";
// Frames the encoder may fall behind before new ones are dropped.
constexpr unsigned queuedFrames = 2;
// How long finalizing may take before the recording is given up.
constexpr auto finalizeTimeout = std::chrono::seconds(20);
constexpr GstClockTime pollInterval = 20 * GST_MSECOND;
// What a crash can lose of a recording.
constexpr std::chrono::milliseconds fragmentDuration{ 1000 };

CaptureServiceError errorOf(GError *error, const std::string &debug)
{
	using Code = CaptureServiceError::Code;
	std::string message = error ? error->message : "unknown error";
	if (error && error->domain == GST_RESOURCE_ERROR) {
		if (error->code == GST_RESOURCE_ERROR_NO_SPACE_LEFT)
			return { Code::noSpaceLeft, message };
		if (error->code == GST_RESOURCE_ERROR_OPEN_WRITE || error->code == GST_RESOURCE_ERROR_OPEN_READ_WRITE ||
		    error->code == GST_RESOURCE_ERROR_WRITE || error->code == GST_RESOURCE_ERROR_NOT_FOUND)
			return { Code::outputNotWritable, message };
	}
	if (!debug.empty())
		message += " (" + debug + ")";
	return { Code::streamFailed, message };
}

/// The session's frame, mapped for reading while the recording holds it.
struct HeldFrame {
	GstBuffer *buffer;
	GstMapInfo map;
};

void releaseHeldFrame(gpointer data)
{
	auto *held = static_cast<HeldFrame *>(data);
	gst_buffer_unmap(held->buffer, &held->map);
	gst_buffer_unref(held->buffer);
	delete held;
}

/// True when holding the frame cannot starve its source: it comes from no pool, or from one
/// that makes another buffer whenever its free ones run out. A camera's fixed set of buffers
/// (a V4L2 node's mapped ones) is not to be held by a recording that may fall behind.
bool poolGrowsOnDemand(GstBuffer *buffer)
{
	GstBufferPool *pool = buffer->pool;
	if (!pool)
		return true;
	GstStructure *config = gst_buffer_pool_get_config(pool);
	guint maximum = 1;
	const bool known = gst_buffer_pool_config_get_params(config, nullptr, nullptr, nullptr, &maximum);
	gst_structure_free(config);
	return known && maximum == 0;
}

/// The frame for the recording's own pipeline: the same pixels, read-only, where holding them
/// costs the session nothing (its pool makes more); otherwise a copy, so the session's frame
/// never waits in the encoder's queue. Either way a buffer of the recording's own, whose time
/// stamps it may set. Nothing when the frame cannot be read.
GstBuffer *recordingFrame(GstBuffer *buffer)
{
	if (!poolGrowsOnDemand(buffer))
		return gst_buffer_copy_deep(buffer);
	auto *held = new HeldFrame{ gst_buffer_ref(buffer), {} };
	if (!gst_buffer_map(held->buffer, &held->map, GST_MAP_READ)) {
		gst_buffer_unref(held->buffer);
		delete held;
		return nullptr;
	}
	GstBuffer *frame = gst_buffer_new();
	gst_buffer_append_memory(frame, gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, held->map.data, held->map.size,
							       0, held->map.size, held, releaseHeldFrame));
	// The video meta carries the source's strides and plane offsets.
	gst_buffer_copy_into(frame, buffer,
			     static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_META), 0,
			     static_cast<gsize>(-1));
	return frame;
}

} // namespace

Recorder::EncoderSettings Recorder::encoderSettings(VideoDimensions dimensions)
{
	const auto area = static_cast<std::int64_t>(dimensions.width) * dimensions.height;
	if (area > 1920 * 1080)
		return { "ultrafast", 20000, 2 };
	if (area > 1280 * 720)
		return { "superfast", 8000, 1 };
	return { "veryfast", 4000, 1 };
}

Recorder::Recorder(KXBase::URL fileURL, StreamFormat format, PictureTransform transform, Callbacks callbacks)
	: fileURL_(std::move(fileURL)), format_(format), transform_(transform), callbacks_(std::move(callbacks))
{
}

Recorder::~Recorder()
{
	if (appsrc_)
		gst_object_unref(appsrc_);
}

std::shared_ptr<Recorder> Recorder::start(KXBase::URL fileURL, StreamFormat format, PictureTransform transform,
					  Callbacks callbacks)
{
	std::shared_ptr<Recorder> recorder(new Recorder(std::move(fileURL), format, transform, std::move(callbacks)));
	// Held until threadID_ is set. run() takes the same mutex first, so no callback can call
	// wait() before the recorder thread can be recognised.
	std::lock_guard lock(recorder->mutex_);
	std::thread thread([recorder] { recorder->run(); });
	recorder->threadID_ = thread.get_id();
	// Joined through wait(): the thread holds the recorder until it has reported the end.
	thread.detach();
	return recorder;
}

GstElement *Recorder::build(std::optional<CaptureServiceError> &error)
{
	GstElement *source = makeElement("appsrc", error);
	GstElement *convert = makeElement("videoconvert", error);
	GstElement *i420 = makeElement("capsfilter", error);
	GstElement *flip = makeFlipElement(error);
	GstElement *encoder = makeElement("x264enc", error);
	GstElement *muxer = makeElement("qtmux", error);
	GstElement *sink = makeElement("filesink", error);
	GstElement *elements[] = { source, convert, i420, flip, encoder, muxer, sink };
	if (error) {
		for (GstElement *element : elements)
			if (element)
				gst_object_unref(gst_object_ref_sink(element));
		return nullptr;
	}
	int numerator = 30, denominator = 1;
	gst_util_double_to_fraction(format_.frameRate, &numerator, &denominator);
	GstCaps *caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width", G_TYPE_INT,
					    format_.dimensions.width, "height", G_TYPE_INT, format_.dimensions.height,
					    "framerate", GST_TYPE_FRACTION, numerator, denominator, nullptr);
	g_object_set(source, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "block", FALSE, "max-bytes",
		     static_cast<guint64>(format_.frameBytes() * queuedFrames), nullptr);
	gst_caps_unref(caps);
	const auto settings = encoderSettings(format_.dimensions);
	g_object_set(convert, "n-threads", settings.convertThreads, nullptr);
	// Without it BGRA negotiates High 4:4:4, which most players cannot decode.
	GstCaps *yuv = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", nullptr);
	g_object_set(i420, "caps", yuv, nullptr);
	gst_caps_unref(yuv);
	// After the conversion: a 4:2:0 frame is less than half the bytes to move.
	g_object_set(flip, "video-direction", videoFlipDirection(transform_), nullptr);
	gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
	gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", settings.speedPreset);
	g_object_set(encoder, "bitrate", settings.bitrateKbps, nullptr);
	// Fragments of a second while recording, so a recording cut off without end-of-stream
	// plays up to its last complete fragment, and one ordinary index written at the end.
	// An index reserved up front for the longest recording cost 16 MB in every file.
	g_object_set(muxer, "fragment-duration", static_cast<guint>(fragmentDuration.count()), nullptr);
	gst_util_set_object_arg(G_OBJECT(muxer), "fragment-mode", "first-moov-then-finalise");
	// Unbuffered: every fragment is in the file as soon as it is complete.
	g_object_set(sink, "location", fileURL_.path().c_str(), "sync", FALSE, "async", FALSE, nullptr);
	gst_util_set_object_arg(G_OBJECT(sink), "buffer-mode", "unbuffered");

	GstElement *pipeline = gst_pipeline_new("recording");
	for (GstElement *element : elements)
		gst_bin_add(GST_BIN(pipeline), element);
	if (!gst_element_link_many(source, convert, i420, flip, encoder, muxer, sink, nullptr)) {
		error = CaptureServiceError(CaptureServiceError::Code::formatUnsupported, "the recording pipeline does not link");
		gst_object_unref(pipeline);
		return nullptr;
	}
	appsrc_ = GST_ELEMENT(gst_object_ref(source));
	return pipeline;
}

void Recorder::run()
{
	std::optional<CaptureServiceError> error;
	GstElement *pipeline = nullptr;
	{
		std::lock_guard lock(mutex_);
		if (!finishRequested_)
			pipeline = build(error);
		else
			error = finishError_;
	}
	bool startReported = false;
	if (pipeline) {
		GstBus *bus = gst_element_get_bus(pipeline);
		if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
			Log::error(logCategory, "the recording does not start");
		std::optional<std::chrono::steady_clock::time_point> deadline;
		for (bool ended = false; !ended;) {
			GstMessage *message = gst_bus_timed_pop_filtered(
				bus, pollInterval, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
			if (message) {
				if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
					GError *gError = nullptr;
					gchar *debug = nullptr;
					gst_message_parse_error(message, &gError, &debug);
					error = errorOf(gError, debug ? debug : "");
					Log::error(logCategory, "the recording failed: ", error->description());
					g_clear_error(&gError);
					g_free(debug);
				}
				gst_message_unref(message);
				ended = true;
			}
			bool sendEndOfStream = false;
			bool reportStart = false;
			{
				std::lock_guard lock(mutex_);
				if (!ended && finishRequested_ && !endOfStreamSent_) {
					endOfStreamSent_ = sendEndOfStream = true;
					deadline = std::chrono::steady_clock::now() + finalizeTimeout;
				}
				reportStart = !startReported && frames_ > 0 && !ended;
				if (reportStart)
					startReported = true;
				if (ended) {
					endOfStreamSent_ = true;
					recording_ = false;
					if (!error)
						error = finishError_;
				}
			}
			if (sendEndOfStream)
				gst_app_src_end_of_stream(GST_APP_SRC(appsrc_));
			if (reportStart && callbacks_.started)
				callbacks_.started();
			if (!ended && deadline && std::chrono::steady_clock::now() > *deadline) {
				error = CaptureServiceError(CaptureServiceError::Code::streamFailed, "finalizing the file timed out");
				ended = true;
			}
		}
		gst_element_set_state(pipeline, GST_STATE_NULL);
		gst_object_unref(bus);
		gst_object_unref(pipeline);
	}
	bool reportStart;
	{
		std::lock_guard lock(mutex_);
		recording_ = false;
		endOfStreamSent_ = true;
		reportStart = !startReported && frames_ > 0;
		// Stopped before its first frame: the file is empty or unplayable, never a recording.
		if (!error && frames_ == 0)
			error = CaptureServiceError(CaptureServiceError::Code::nothingRecorded,
						    "the recording ended before its first frame");
	}
	// Every recording that wrote a frame was started before it finished.
	if (reportStart && callbacks_.started)
		callbacks_.started();
	if (callbacks_.finished)
		callbacks_.finished(error);
	callbacks_ = {};
	{
		std::lock_guard lock(mutex_);
		done_ = true;
	}
	changed_.notify_all();
}

void Recorder::push(GstSample *sample)
{
	GstBuffer *buffer = gst_sample_get_buffer(sample);
	const auto timing = frameTiming(buffer);
	std::lock_guard lock(mutex_);
	if (!appsrc_ || endOfStreamSent_ || finishRequested_)
		return;
	if (gst_app_src_get_current_level_bytes(GST_APP_SRC(appsrc_)) + gst_buffer_get_size(buffer) >
	    format_.frameBytes() * queuedFrames) {
		++dropped_;
		return;
	}
	GstBuffer *frame = recordingFrame(buffer);
	if (!frame) {
		++dropped_;
		return;
	}
	const GstClockTime duration = GST_CLOCK_TIME_IS_VALID(timing.duration)
					      ? timing.duration
					      : static_cast<GstClockTime>(GST_SECOND / format_.frameRate);
	// Some PipeWire producers send frames without time stamps, or stamp only the first: arrival
	// times serve for those.
	const bool stamped = GST_CLOCK_TIME_IS_VALID(timing.pts);
	const GstClockTime arrival = gst_util_get_timestamp();
	const GstClockTime pts = stamped ? timing.pts : arrival;
	if (firstPts_ == GST_CLOCK_TIME_NONE)
		firstPts_ = pts;
	// A rebuilt session pipeline starts its clock again, and a switch between time stamps and
	// arrival times changes the clock (arrival times count from the machine's start): continue
	// the file's time line from the frame before by the time that passed between their arrivals
	// (a stall's gap stays in the file), and never before the frame before has ended.
	if (lastInputPts_ != GST_CLOCK_TIME_NONE && (pts <= lastInputPts_ || stamped != lastInputStamped_))
		offset_ = std::max(nextPts_, lastOutputPts_ + (arrival - lastArrival_)) + firstPts_ - pts;
	lastInputPts_ = pts;
	lastInputStamped_ = stamped;
	lastArrival_ = arrival;
	const GstClockTime outputPts = pts - firstPts_ + offset_;
	lastOutputPts_ = outputPts;
	GST_BUFFER_PTS(frame) = outputPts;
	GST_BUFFER_DTS(frame) = GST_CLOCK_TIME_NONE;
	GST_BUFFER_DURATION(frame) = duration;
	nextPts_ = outputPts + duration;
	if (gst_app_src_push_buffer(GST_APP_SRC(appsrc_), frame) == GST_FLOW_OK)
		++frames_;
	const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(CaptureMovieFileOutput::maxRecordedDuration);
	if (nextPts_ >= static_cast<GstClockTime>(limit.count()) && !finishRequested_) {
		finishRequested_ = true;
		finishError_ = CaptureServiceError(CaptureServiceError::Code::maximumDurationReached,
						   "the recording reached its longest duration");
	}
}

// The first request wins; the error of a later one is dropped. Returns without waiting for the
// file.
void Recorder::finish(std::optional<CaptureServiceError> error)
{
	std::lock_guard lock(mutex_);
	if (finishRequested_)
		return;
	finishRequested_ = true;
	finishError_ = std::move(error);
}

void Recorder::wait()
{
	std::unique_lock lock(mutex_);
	// A callback that waited here would block the very thread that sets done_ after the callbacks
	// return.
	if (std::this_thread::get_id() == threadID_)
		return;
	changed_.wait(lock, [this] { return done_; });
}

bool Recorder::isRecording() const
{
	std::lock_guard lock(mutex_);
	return recording_;
}

std::chrono::nanoseconds Recorder::recordedDuration() const
{
	std::lock_guard lock(mutex_);
	// The end of the last frame on the file's time line, not elapsed clock time.
	return std::chrono::nanoseconds(nextPts_);
}

std::uint64_t Recorder::recordedFrames() const
{
	std::lock_guard lock(mutex_);
	return frames_;
}

std::uint64_t Recorder::droppedFrames() const
{
	std::lock_guard lock(mutex_);
	return dropped_;
}

} // namespace KXCameraKit::Capture
