#include "InotifyReader.h"

#include "Log.h"

#include <sys/eventfd.h>
#include <sys/inotify.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace KXMediaKit {

namespace {

constexpr std::string_view logCategory = "InotifyReader";

// Large enough for a few thousand records per read, so a burst costs few system calls.
constexpr std::size_t readSize = 256 * 1024;
constexpr auto gatherTime = std::chrono::milliseconds(1);

} // namespace

/// Any thread. Opens the wake-up descriptor and the mount table, then starts the thread.
InotifyReader::InotifyReader(int inotifyFd, Callbacks callbacks)
	: inotifyFd_(inotifyFd), callbacks_(std::move(callbacks)), readBuffer_(readSize)
{
	wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (wakeFd_ < 0)
		Log::error(logCategory, "eventfd failed: ", std::strerror(errno));
	mountsFd_ = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
	if (mountsFd_ < 0)
		Log::warning(logCategory, "cannot follow /proc/self/mountinfo: ", std::strerror(errno));
	thread_ = std::thread([this] { run(); });
}

/// Any thread but the reader's.
InotifyReader::~InotifyReader()
{
	{
		std::lock_guard lock(mutex_);
		stopping_ = true;
	}
	wake();
	thread_.join();
	if (wakeFd_ >= 0)
		close(wakeFd_);
	if (mountsFd_ >= 0)
		close(mountsFd_);
}

/// Any thread.
void InotifyReader::drain(std::function<void()> marker)
{
	{
		std::lock_guard lock(mutex_);
		markers_.push_back(std::move(marker));
	}
	wake();
}

/// Any thread.
void InotifyReader::wakeAt(Clock::time_point deadline)
{
	{
		std::lock_guard lock(mutex_);
		if (deadline >= deadline_)
			return;
		deadline_ = deadline;
	}
	wake();
}

/// Any thread but the reader's; returns once the reader has stopped reading.
void InotifyReader::pauseForTesting()
{
	std::unique_lock lock(mutex_);
	pauseRequested_ = true;
	lock.unlock();
	wake();
	lock.lock();
	pausedChanged_.wait(lock, [this] { return paused_; });
}

/// Any thread, while paused.
void InotifyReader::discardQueuedForTesting()
{
	std::vector<std::byte> buffer(readSize);
	while (read(inotifyFd_, buffer.data(), buffer.size()) > 0) {
	}
}

/// Any thread.
void InotifyReader::resumeForTesting()
{
	{
		std::lock_guard lock(mutex_);
		pauseRequested_ = false;
		paused_ = false;
	}
	wake();
}

void InotifyReader::wake()
{
	std::uint64_t one = 1;
	if (wakeFd_ >= 0 && write(wakeFd_, &one, sizeof one) < 0 && errno != EAGAIN)
		Log::error(logCategory, "cannot wake the reader: ", std::strerror(errno));
}

/// Reader thread: one read() after another until the descriptor is empty.
std::size_t InotifyReader::readAll()
{
	std::size_t total = 0;
	// One buffer for the reads; what is handed on is a copy of its size, so a queue of small
	// reads does not hold 256 KiB each.
	for (;;) {
		ssize_t count = read(inotifyFd_, readBuffer_.data(), readBuffer_.size());
		if (count < 0) {
			if (errno == EINTR)
				continue;
			if (errno != EAGAIN)
				Log::error(logCategory, "read failed: ", std::strerror(errno));
			return total;
		}
		if (count == 0)
			return total;
		total += std::size_t(count);
		callbacks_.onBuffer(std::vector<std::byte>(readBuffer_.begin(), readBuffer_.begin() + count));
	}
}

void InotifyReader::run()
{
	for (;;) {
		bool paused;
		int timeout = -1;
		{
			std::lock_guard lock(mutex_);
			if (stopping_)
				return;
			if (pauseRequested_ && !paused_) {
				paused_ = true;
				pausedChanged_.notify_all();
			}
			paused = paused_;
			if (deadline_ != Clock::time_point::max()) {
				auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
				timeout = int(std::clamp<long long>(left, 0, 60'000));
			}
		}

		pollfd fds[3] = {
			{ paused ? -1 : inotifyFd_, POLLIN, 0 },
			{ wakeFd_, POLLIN, 0 },
			{ mountsFd_, POLLPRI, 0 },
		};
		int ready = poll(fds, 3, timeout);
		if (ready < 0 && errno != EINTR) {
			Log::error(logCategory, "poll failed: ", std::strerror(errno));
			return;
		}

		if (fds[1].revents & POLLIN) {
			std::uint64_t count;
			[[maybe_unused]] auto ignored = read(wakeFd_, &count, sizeof count);
		}

		std::vector<std::function<void()>> markers;
		bool deadlinePassed = false;
		{
			std::lock_guard lock(mutex_);
			if (stopping_)
				return;
			paused = paused_ || pauseRequested_;
			if (!paused)
				markers.swap(markers_);
			if (deadline_ != Clock::time_point::max() && Clock::now() >= deadline_) {
				deadline_ = Clock::time_point::max();
				deadlinePassed = true;
			}
		}
		// Markers need everything queued before them read first; plain readiness reads too.
		std::size_t bytes = 0;
		if (!paused && ((fds[0].revents & POLLIN) || !markers.empty()))
			bytes = readAll();
		for (auto &marker : markers)
			marker();
		if (fds[2].revents & (POLLPRI | POLLERR)) {
			// The table is re-read by whoever handles the change; seeking back re-arms the poll.
			lseek(mountsFd_, 0, SEEK_SET);
			char scratch[4096];
			while (read(mountsFd_, scratch, sizeof scratch) > 0) {
			}
			callbacks_.onMountsChanged();
		}
		if (deadlinePassed)
			callbacks_.onDeadline();
		// A steady trickle would cost three thread wake-ups per event (reader, collector, main):
		// let the next ones gather for a moment. The first event of a quiet period is not delayed,
		// and the kernel queue holds far more than arrives meanwhile.
		if (bytes > 0 && bytes < readSize / 4 && markers.empty())
			std::this_thread::sleep_for(gatherTime);
	}
}

} // namespace KXMediaKit
