#pragma once

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace KXCameraKit::Capture {

/// Watches one pipeline's frames at a pad: reports the first frame, silence (no frame for five
/// frame intervals, at least half a second) as it starts and then once a second while it lasts,
/// and the first frame after it. The reports run on the watch's own thread; they must not
/// destroy the watch.
class StreamWatch
{
public:
	struct Callbacks {
		std::function<void(std::chrono::milliseconds silence)> silent;
		std::function<void()> flowing;
	};

	/// The silence after which a stream at that frame rate counts as stalled.
	static std::chrono::milliseconds stallThreshold(double frameRate);

	/// Starts watching the buffers through the pad (a reference is taken); the time before the
	/// first frame counts as silence too. Any thread.
	StreamWatch(GstPad *pad, double frameRate, Callbacks callbacks);
	/// Stops the thread and removes the probe; the pad's streaming must have stopped.
	~StreamWatch();
	StreamWatch(const StreamWatch &) = delete;
	StreamWatch &operator=(const StreamWatch &) = delete;

private:
	static GstPadProbeReturn onBuffer(GstPad *, GstPadProbeInfo *, gpointer self);
	void run();

	using Clock = std::chrono::steady_clock;
	GstPad *pad_;
	gulong probe_ = 0;
	const std::chrono::milliseconds threshold_;
	const Callbacks callbacks_;

	std::mutex mutex_;
	std::condition_variable wake_;
	bool stop_ = false;
	Clock::time_point lastFrame_;
	/// A frame came since the last report of silence (or since the start).
	bool frameSinceReport_ = false;
	std::thread thread_;
};

} // namespace KXCameraKit::Capture
