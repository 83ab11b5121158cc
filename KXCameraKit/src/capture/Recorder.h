#pragma once

#include "Branch.h"

#include <KXCameraKit/CaptureServiceError.h>

#include <KXBase/URL.h>

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace KXCameraKit::Capture {

/// One recording: its own pipeline (appsrc, conversion to I420, flip, x264enc, qtmux, filesink)
/// and its own thread, which builds it, reports the start, finalizes the file after
/// end-of-stream and reports the end. Isolated from the session, so a failing recording never
/// stops the preview. Shared: the thread keeps it alive until it has reported the end.
class Recorder : public std::enable_shared_from_this<Recorder>
{
public:
	struct Callbacks {
		/// The first frame reached the encoder. Recorder thread.
		std::function<void()> started;
		/// The file is closed; error empty when it ended as asked. Recorder thread, once.
		std::function<void(const std::optional<CaptureServiceError> &)> finished;
	};

	/// The pipeline's settings for a stream size: speed preset and bit rate, so 4K at 30 frames
	/// per second keeps up on two cores.
	struct EncoderSettings {
		const char *speedPreset;
		unsigned bitrateKbps;
		unsigned convertThreads;
	};
	static EncoderSettings encoderSettings(VideoDimensions dimensions);

	/// Starts the thread; the callbacks say how it went. Any thread.
	static std::shared_ptr<Recorder> start(KXBase::URL fileURL, StreamFormat format, PictureTransform transform,
					       Callbacks callbacks);
	~Recorder();

	/// Hands a frame (by reference where its pool makes more, else copied) to the encoder unless it is behind, which counts a drop. Streaming thread.
	void push(GstSample *sample);
	/// Ends the recording: end-of-stream, finalize, report with the error. Once; any thread.
	void finish(std::optional<CaptureServiceError> error);
	/// Waits until the end has been reported, unless called from the recorder thread itself.
	void wait();
	/// True from start until the thread begins reporting the end.
	bool isRecording() const;
	std::chrono::nanoseconds recordedDuration() const;
	std::uint64_t recordedFrames() const;
	std::uint64_t droppedFrames() const;
	const KXBase::URL &fileURL() const { return fileURL_; }

private:
	Recorder(KXBase::URL fileURL, StreamFormat format, PictureTransform transform, Callbacks callbacks);
	void run();
	GstElement *build(std::optional<CaptureServiceError> &error);

	const KXBase::URL fileURL_;
	const StreamFormat format_;
	const PictureTransform transform_;
	Callbacks callbacks_;

	mutable std::mutex mutex_;
	std::condition_variable changed_;
	GstElement *appsrc_ = nullptr;
	bool finishRequested_ = false;
	bool endOfStreamSent_ = false;
	std::optional<CaptureServiceError> finishError_;
	bool recording_ = true;
	bool done_ = false;
	std::thread::id threadID_;
	std::uint64_t frames_ = 0;
	std::uint64_t dropped_ = 0;
	GstClockTime firstPts_ = GST_CLOCK_TIME_NONE;
	GstClockTime lastInputPts_ = GST_CLOCK_TIME_NONE;
	bool lastInputStamped_ = false;
	GstClockTime lastArrival_ = 0;
	GstClockTime lastOutputPts_ = 0;
	GstClockTime offset_ = 0;
	GstClockTime nextPts_ = 0;
};

} // namespace KXCameraKit::Capture
