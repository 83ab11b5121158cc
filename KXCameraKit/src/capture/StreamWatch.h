#pragma once

#include <gst/gst.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace KXCameraKit::Capture {

/// Watches one pipeline's frames at a pad: reports the first frame, silence as it starts and then
/// once a second while it lasts, and the first frame after it. Silence is measured against the
/// intervals the camera really keeps, not the rate it advertises: a slow or long-exposing camera
/// is not stalled between its frames. The reports run on the watch's own thread; they must not
/// destroy the watch.
class StreamWatch
{
public:
	struct Callbacks {
		std::function<void(std::chrono::milliseconds silence)> silent;
		std::function<void()> flowing;
		/// The exposure in force, read on the watch's thread at every look; empty when the
		/// camera's exposure is not known here.
		std::function<std::chrono::milliseconds()> exposure;
	};

	/// The silence after which a stream counts as stalled: five intervals of the advertised frame
	/// rate, three of the longest interval measured (zero: none yet), three exposures (zero:
	/// unknown), at least half a second; and while no interval has been measured, at least two
	/// seconds. The exposure counts at once: a camera set to expose longer sends its next frame
	/// late before any interval shows it.
	static std::chrono::milliseconds stallThreshold(double frameRate, std::chrono::milliseconds measuredInterval,
							std::chrono::milliseconds exposure = {});

	/// Starts watching the buffers through the pad (a reference is taken); the time before the
	/// first frame counts as silence too. knownInterval is the longest interval measured on the
	/// camera before (zero: none), which holds until this watch has measured its own. Any thread.
	StreamWatch(GstPad *pad, double frameRate, std::chrono::milliseconds knownInterval, Callbacks callbacks);
	/// Stops the thread and removes the probe; the pad's streaming must have stopped.
	~StreamWatch();
	StreamWatch(const StreamWatch &) = delete;
	StreamWatch &operator=(const StreamWatch &) = delete;

	/// The longest of the recent intervals between frames, silences reported as such left out;
	/// zero before two frames. Any thread.
	std::chrono::milliseconds longestInterval();

private:
	static GstPadProbeReturn onBuffer(GstPad *, GstPadProbeInfo *, gpointer self);
	void run();
	std::chrono::milliseconds longestIntervalLocked() const;

	using Clock = std::chrono::steady_clock;
	GstPad *pad_;
	gulong probe_ = 0;
	const double frameRate_;
	const std::chrono::milliseconds knownInterval_;
	const Callbacks callbacks_;

	std::mutex mutex_;
	std::condition_variable wake_;
	bool stop_ = false;
	Clock::time_point lastFrame_;
	/// A frame came since the last report of silence (or since the start).
	bool frameSinceReport_ = false;
	bool anyFrame_ = false;
	/// The last intervals between frames, oldest overwritten first.
	std::array<Clock::duration, 16> intervals_{};
	std::size_t intervalCount_ = 0;
	std::thread thread_;
};

} // namespace KXCameraKit::Capture
