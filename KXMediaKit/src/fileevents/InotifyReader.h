#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace KXMediaKit {

/// The thread that drains the process's inotify descriptor. It does nothing but read: every
/// buffer goes to onBuffer, so a burst of events never waits behind a directory walk and the
/// kernel queue stays short. It also watches /proc/self/mountinfo and wakes up at a deadline.
class InotifyReader
{
public:
	using Clock = std::chrono::steady_clock;

	struct Callbacks {
		/// Reader thread: bytes of whole inotify records, in the order read.
		std::function<void(std::vector<std::byte>)> onBuffer;
		/// Reader thread: the mount table changed.
		std::function<void()> onMountsChanged;
		/// Reader thread: the deadline given to wakeAt() passed.
		std::function<void()> onDeadline;
	};

	/// Starts the thread on a non-blocking inotify descriptor, which it does not own.
	InotifyReader(int inotifyFd, Callbacks callbacks);
	/// Stops and joins the thread.
	~InotifyReader();
	InotifyReader(const InotifyReader &) = delete;
	InotifyReader &operator=(const InotifyReader &) = delete;

	/// Reads the descriptor until it is empty, then calls the marker on the reader thread, after
	/// every onBuffer of what was queued in the kernel before this call. Any thread.
	void drain(std::function<void()> marker);
	/// Calls onDeadline once the time passes (the earliest of the deadlines asked for). Any thread.
	void wakeAt(Clock::time_point deadline);

	/// Test hooks: the thread stops reading the descriptor (returns once it has), reads it
	/// to the end dropping what it finds, and reads again.
	void pauseForTesting();
	void discardQueuedForTesting();
	void resumeForTesting();

private:
	void run();
	std::size_t readAll();
	void wake();

	int inotifyFd_;
	Callbacks callbacks_;
	int wakeFd_ = -1;
	int mountsFd_ = -1;
	// Reader thread only.
	std::vector<std::byte> readBuffer_;

	std::mutex mutex_;
	std::condition_variable pausedChanged_;
	std::vector<std::function<void()>> markers_;
	Clock::time_point deadline_ = Clock::time_point::max();
	bool stopping_ = false;
	bool pauseRequested_ = false;
	bool paused_ = false;

	std::thread thread_;
};

} // namespace KXMediaKit
