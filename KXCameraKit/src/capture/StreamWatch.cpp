/*
 * Tells its owner when buffers stop and resume on a pad. The pad probe records arrival times and
 * recent gaps on the streaming thread; a second thread wakes every 50 ms, compares the current
 * silence with a threshold that adapts to pace and exposure, and calls back. One mutex guards what
 * the two threads share.
 */
#include "StreamWatch.h"

#include <algorithm>

namespace KXCameraKit::Capture {

namespace {
constexpr auto checkInterval = std::chrono::milliseconds(50);
constexpr auto reportInterval = std::chrono::seconds(1);
constexpr auto shortestThreshold = std::chrono::milliseconds(500);
// Before the camera's own pace is known: a node may advertise far more than it delivers.
constexpr auto unmeasuredThreshold = std::chrono::milliseconds(2000);
} // namespace

std::chrono::milliseconds StreamWatch::stallThreshold(double frameRate, std::chrono::milliseconds measuredInterval,
						      std::chrono::milliseconds exposure)
{
	const double rate = frameRate > 0 ? frameRate : 30;
	const auto advertised = std::chrono::milliseconds(static_cast<std::int64_t>(5000 / rate));
	const auto floor = measuredInterval.count() > 0 ? shortestThreshold : unmeasuredThreshold;
	// At 30 frames per second with a measured gap of 33 ms and no exposure, the candidates are
	// 500, 166, 99 and 0, so 500 wins; unmeasured, the floor makes it 2000. At one frame per
	// second the advertised term gives 5000.
	return std::max({ floor, advertised, measuredInterval * 3, exposure * 3 });
}

StreamWatch::StreamWatch(GstPad *pad, double frameRate, std::chrono::milliseconds knownInterval, Callbacks callbacks)
	: pad_(GST_PAD(gst_object_ref(pad))), frameRate_(frameRate), knownInterval_(knownInterval),
	  callbacks_(std::move(callbacks)), lastFrame_(Clock::now())
{
	probe_ = gst_pad_add_probe(pad_, GST_PAD_PROBE_TYPE_BUFFER, &StreamWatch::onBuffer, this, nullptr);
	// Started last, when what it reads is set. lastFrame_ begins at construction, so a pad that
	// never delivers is reported as silent too.
	thread_ = std::thread([this] { run(); });
}

StreamWatch::~StreamWatch()
{
	{
		std::lock_guard lock(mutex_);
		stop_ = true;
	}
	wake_.notify_all();
	// Waits for a running callback to return, so the watch must not be destroyed from within one.
	thread_.join();
	gst_pad_remove_probe(pad_, probe_);
	gst_object_unref(pad_);
}

GstPadProbeReturn StreamWatch::onBuffer(GstPad *, GstPadProbeInfo *, gpointer self)
{
	auto *watch = static_cast<StreamWatch *>(self);
	const auto now = Clock::now();
	std::lock_guard lock(watch->mutex_);
	// The interval that ends a reported silence is the stall's, not the camera's pace.
	if (watch->anyFrame_ && watch->frameSinceReport_) {
		watch->intervals_[watch->intervalCount_ % watch->intervals_.size()] = now - watch->lastFrame_;
		++watch->intervalCount_;
	}
	watch->anyFrame_ = true;
	watch->lastFrame_ = now;
	watch->frameSinceReport_ = true;
	return GST_PAD_PROBE_OK;
}

std::chrono::milliseconds StreamWatch::longestInterval()
{
	std::lock_guard lock(mutex_);
	return longestIntervalLocked();
}

std::chrono::milliseconds StreamWatch::longestIntervalLocked() const
{
	const std::size_t count = std::min(intervalCount_, intervals_.size());
	Clock::duration longest{};
	for (std::size_t i = 0; i < count; ++i)
		longest = std::max(longest, intervals_[i]);
	// Rounded up, so that a gap under a millisecond does not become 0, which stands for
	// unmeasured.
	return std::chrono::ceil<std::chrono::milliseconds>(longest);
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
		const auto measured = longestIntervalLocked();
		// Called with the mutex held, unlike the other two callbacks, so it must not call
		// longestInterval().
		const auto exposure = callbacks_.exposure ? callbacks_.exposure() : std::chrono::milliseconds{};
		const auto threshold = stallThreshold(frameRate_, measured.count() > 0 ? measured : knownInterval_, exposure);
		if (!flowing && frameSinceReport_ && silence < threshold) {
			flowing = true;
			silenceReported = false;
			// Released so that a slow callback does not hold up the probe and with it the stream.
			lock.unlock();
			callbacks_.flowing();
			lock.lock();
		} else if (silence >= threshold && (!silenceReported || now - lastReport >= reportInterval)) {
			flowing = false;
			silenceReported = true;
			// Keeps flowing from being reported until a new frame arrives; meanwhile the silence
			// is repeated about once a second.
			frameSinceReport_ = false;
			lastReport = now;
			lock.unlock();
			callbacks_.silent(silence);
			lock.lock();
		}
	}
}

} // namespace KXCameraKit::Capture
