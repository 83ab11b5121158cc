#include "StreamWatch.h"

#include <algorithm>

namespace KXCameraKit::Capture {

namespace {
constexpr auto checkInterval = std::chrono::milliseconds(50);
constexpr auto reportInterval = std::chrono::seconds(1);
constexpr auto shortestThreshold = std::chrono::milliseconds(500);
} // namespace

std::chrono::milliseconds StreamWatch::stallThreshold(double frameRate)
{
	const double rate = frameRate > 0 ? frameRate : 30;
	return std::max(shortestThreshold, std::chrono::milliseconds(static_cast<std::int64_t>(5000 / rate)));
}

StreamWatch::StreamWatch(GstPad *pad, double frameRate, Callbacks callbacks)
	: pad_(GST_PAD(gst_object_ref(pad))), threshold_(stallThreshold(frameRate)), callbacks_(std::move(callbacks)),
	  lastFrame_(Clock::now())
{
	probe_ = gst_pad_add_probe(pad_, GST_PAD_PROBE_TYPE_BUFFER, &StreamWatch::onBuffer, this, nullptr);
	thread_ = std::thread([this] { run(); });
}

StreamWatch::~StreamWatch()
{
	{
		std::lock_guard lock(mutex_);
		stop_ = true;
	}
	wake_.notify_all();
	thread_.join();
	gst_pad_remove_probe(pad_, probe_);
	gst_object_unref(pad_);
}

GstPadProbeReturn StreamWatch::onBuffer(GstPad *, GstPadProbeInfo *, gpointer self)
{
	auto *watch = static_cast<StreamWatch *>(self);
	std::lock_guard lock(watch->mutex_);
	watch->lastFrame_ = Clock::now();
	watch->frameSinceReport_ = true;
	return GST_PAD_PROBE_OK;
}

/// The watch's thread: looks at the last frame's time several times per stall threshold.
void StreamWatch::run()
{
	bool flowing = false;
	bool silenceReported = false;
	Clock::time_point lastReport;
	std::unique_lock lock(mutex_);
	while (!wake_.wait_for(lock, checkInterval, [this] { return stop_; })) {
		const auto now = Clock::now();
		const auto silence = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastFrame_);
		if (!flowing && frameSinceReport_ && silence < threshold_) {
			flowing = true;
			silenceReported = false;
			lock.unlock();
			callbacks_.flowing();
			lock.lock();
		} else if (silence >= threshold_ && (!silenceReported || now - lastReport >= reportInterval)) {
			flowing = false;
			silenceReported = true;
			frameSinceReport_ = false;
			lastReport = now;
			lock.unlock();
			callbacks_.silent(silence);
			lock.lock();
		}
	}
}

} // namespace KXCameraKit::Capture
