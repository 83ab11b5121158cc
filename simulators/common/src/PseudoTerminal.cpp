#include <KXSimulators/PseudoTerminal.h>

#include <KXBase/RunLoop.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

namespace KXSimulators {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto idleTickInterval = std::chrono::milliseconds(10);
constexpr auto pacedTickInterval = std::chrono::milliseconds(1);

[[noreturn]] void throwSystemError(const char *what)
{
	throw std::system_error(errno, std::generic_category(), what);
}

void makeRaw(int fd, const char *what)
{
	termios settings{};
	if (::tcgetattr(fd, &settings) != 0)
		throwSystemError(what);
	::cfmakeraw(&settings);
	if (::tcsetattr(fd, TCSANOW, &settings) != 0)
		throwSystemError(what);
}

} // namespace

class PseudoTerminal::Private
{
public:
	/// Bytes on their way to the port side. Unpaced chunks go out whole at `start`; paced ones
	/// a byte at a time, byte i when it has crossed the line at start + (i + 1) * byteTime.
	struct Chunk {
		Data bytes;
		std::size_t written = 0;
		Clock::time_point start;
		Clock::duration byteTime{};

		Clock::time_point nextDue() const
		{
			return byteTime == Clock::duration::zero() ? start
								   : start + byteTime * static_cast<long>(written + 1);
		}
	};

	~Private();
	void run();
	void wake();
	void closeDescriptorsLocked();
	/// Writes what is due; returns true when the master's buffer is full.
	bool writeDueLocked(Clock::time_point now);

	int master = -1;
	int innerSlave = -1;
	int wakeFd = -1;
	std::filesystem::path slavePath;
	std::thread peer;

	mutable std::mutex mutex;
	std::condition_variable unplugFinished;
	std::shared_ptr<const ReceiveHandler> receiveHandler;
	std::shared_ptr<const TickHandler> tickHandler;
	Clock::duration byteTime{};
	std::deque<Chunk> outgoing;
	/// When the last queued byte will have crossed the line.
	Clock::time_point lineFreeAt{};
	bool stopping = false;
	bool unplugRequested = false;
	bool unplugged = false;
};

PseudoTerminal::Private::~Private()
{
	closeDescriptorsLocked();
	if (wakeFd >= 0)
		::close(wakeFd);
}

void PseudoTerminal::Private::closeDescriptorsLocked()
{
	if (master >= 0)
		::close(master);
	if (innerSlave >= 0)
		::close(innerSlave);
	master = innerSlave = -1;
}

void PseudoTerminal::Private::wake()
{
	const std::uint64_t one = 1;
	[[maybe_unused]] const ssize_t ignored = ::write(wakeFd, &one, sizeof one);
}

bool PseudoTerminal::Private::writeDueLocked(Clock::time_point now)
{
	while (!outgoing.empty() && master >= 0) {
		Chunk &chunk = outgoing.front();
		if (chunk.nextDue() > now)
			return false;
		std::size_t count = chunk.bytes.size() - chunk.written;
		if (chunk.byteTime != Clock::duration::zero())
			count = 1;
		const ssize_t written = ::write(master, chunk.bytes.bytes() + chunk.written, count);
		if (written < 0) {
			if (errno == EINTR)
				continue;
			if (errno == EAGAIN)
				return true;
			outgoing.clear(); // the line is gone
			return false;
		}
		chunk.written += static_cast<std::size_t>(written);
		if (chunk.written == chunk.bytes.size())
			outgoing.pop_front();
	}
	return false;
}

/// The peer thread: reads what the port side writes, ticks the simulator, writes what is due.
void PseudoTerminal::Private::run()
{
	// Paced bytes are due every ~100 µs; the default 50 µs timer slack would blur that.
	::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
	Clock::time_point nextTick = Clock::now();
	bool masterFull = false;
	std::uint8_t buffer[4096];

	for (;;) {
		int masterFd = -1;
		Clock::time_point wakeAt = nextTick;
		{
			std::unique_lock lock(mutex);
			if (stopping)
				return;
			if (unplugRequested && !unplugged) {
				closeDescriptorsLocked();
				outgoing.clear();
				unplugged = true;
				unplugFinished.notify_all();
				KXBase::RunLoop::wakeUp();
			}
			masterFd = master;
			if (!outgoing.empty() && !masterFull)
				wakeAt = std::min(wakeAt, outgoing.front().nextDue());
		}

		pollfd fds[2] = { { wakeFd, POLLIN, 0 }, { masterFd, static_cast<short>(POLLIN | (masterFull ? POLLOUT : 0)), 0 } };
		const auto wait = std::max(Clock::duration::zero(), wakeAt - Clock::now());
		const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
		const timespec timeout{ static_cast<time_t>(seconds.count()),
					static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(wait - seconds).count()) };
		const int ready = ::ppoll(fds, masterFd >= 0 ? 2 : 1, &timeout, nullptr);
		if (ready < 0 && errno != EINTR)
			return;

		if (ready > 0 && (fds[0].revents & POLLIN)) {
			std::uint64_t count = 0;
			[[maybe_unused]] const ssize_t ignored = ::read(wakeFd, &count, sizeof count);
		}
		if (ready > 0 && masterFd >= 0 && (fds[1].revents & POLLIN)) {
			std::shared_ptr<const ReceiveHandler> handler;
			{
				std::lock_guard lock(mutex);
				handler = receiveHandler;
			}
			for (;;) {
				const ssize_t count = ::read(masterFd, buffer, sizeof buffer);
				if (count <= 0)
					break;
				if (handler && *handler)
					(*handler)(Data(buffer, static_cast<std::size_t>(count)));
				// The handler may have unplugged the line; the number may be reused already.
				std::lock_guard lock(mutex);
				if (master != masterFd)
					break;
			}
			// What the handler noted (a request log, say) may be what the main thread waits for.
			KXBase::RunLoop::wakeUp();
		}

		const Clock::time_point now = Clock::now();
		bool paced = false;
		if (now >= nextTick) {
			std::shared_ptr<const TickHandler> handler;
			{
				std::lock_guard lock(mutex);
				handler = tickHandler;
				paced = !outgoing.empty() && byteTime != Clock::duration::zero();
			}
			if (handler && *handler)
				(*handler)(now);
			nextTick = now + (paced ? pacedTickInterval : idleTickInterval);
		}
		std::lock_guard lock(mutex);
		masterFull = writeDueLocked(Clock::now());
	}
}

PseudoTerminal::PseudoTerminal() : d_(std::make_unique<Private>())
{
	d_->master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (d_->master < 0)
		throwSystemError("posix_openpt");
	if (::grantpt(d_->master) != 0 || ::unlockpt(d_->master) != 0)
		throwSystemError("unlockpt");
	start();
}

PseudoTerminal::PseudoTerminal(int existingMaster) : d_(std::make_unique<Private>())
{
	// A copy of our own, so that the owner's close and ours do not pull the line from each other.
	d_->master = ::fcntl(existingMaster, F_DUPFD_CLOEXEC, 0);
	if (d_->master < 0)
		throwSystemError("dup master");
	start();
}

void PseudoTerminal::start()
{
	char name[128];
	if (::ptsname_r(d_->master, name, sizeof name) != 0)
		throwSystemError("ptsname_r");
	d_->slavePath = name;
	makeRaw(d_->master, "master line settings");
	if (::fcntl(d_->master, F_SETFL, ::fcntl(d_->master, F_GETFL) | O_NONBLOCK) != 0)
		throwSystemError("fcntl");
	// Holding a slave open keeps the master free of EIO while the port side closes and
	// reopens, and puts the line in raw mode before the port opens it. Nothing reads it.
	d_->innerSlave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
	if (d_->innerSlave < 0)
		throwSystemError("open slave");
	makeRaw(d_->innerSlave, "slave line settings");
	d_->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	if (d_->wakeFd < 0)
		throwSystemError("eventfd");
	d_->peer = std::thread([this] { d_->run(); });
}

/// Stops the peer thread and closes the master (the port side sees a hang-up). Not on the
/// peer thread.
PseudoTerminal::~PseudoTerminal()
{
	{
		std::lock_guard lock(d_->mutex);
		d_->stopping = true;
	}
	d_->wake();
	d_->peer.join();
}

/// Any thread.
const std::filesystem::path &PseudoTerminal::slavePath() const
{
	return d_->slavePath;
}

/// Any thread; takes effect with the next bytes read.
void PseudoTerminal::setReceiveHandler(ReceiveHandler handler)
{
	auto shared = std::make_shared<const ReceiveHandler>(std::move(handler));
	std::lock_guard lock(d_->mutex);
	d_->receiveHandler = std::move(shared);
}

/// Any thread; takes effect with the next tick.
void PseudoTerminal::setTickHandler(TickHandler handler)
{
	auto shared = std::make_shared<const TickHandler>(std::move(handler));
	std::lock_guard lock(d_->mutex);
	d_->tickHandler = std::move(shared);
}

/// Any thread; applies to bytes queued afterwards.
void PseudoTerminal::setWireTiming(std::uint32_t baudRate, unsigned bitsPerByte)
{
	std::lock_guard lock(d_->mutex);
	if (baudRate == 0 || bitsPerByte == 0)
		d_->byteTime = Clock::duration::zero();
	else
		d_->byteTime = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
			static_cast<double>(bitsPerByte) / static_cast<double>(baudRate)));
}

/// Any thread. The bytes start out after the delay, counted from now, and not before the
/// bytes queued earlier have gone out. Dropped once unplugged.
void PseudoTerminal::write(const Data &data, std::chrono::microseconds delay)
{
	if (data.empty())
		return;
	{
		std::lock_guard lock(d_->mutex);
		if (d_->unplugged || d_->unplugRequested || d_->master < 0)
			return;
		Private::Chunk chunk{ data, 0, std::max(Clock::now() + delay, d_->lineFreeAt), d_->byteTime };
		d_->lineFreeAt = chunk.start + chunk.byteTime * static_cast<long>(data.size());
		d_->outgoing.push_back(std::move(chunk));
	}
	d_->wake();
}

/// Any thread, the peer thread included (from a handler). Returns once the master is closed.
void PseudoTerminal::unplug()
{
	std::unique_lock lock(d_->mutex);
	if (d_->unplugged)
		return;
	if (std::this_thread::get_id() == d_->peer.get_id()) {
		d_->closeDescriptorsLocked();
		d_->outgoing.clear();
		d_->unplugged = true;
		return;
	}
	d_->unplugRequested = true;
	lock.unlock();
	d_->wake();
	lock.lock();
	d_->unplugFinished.wait(lock, [&] { return d_->unplugged; });
}

/// Any thread.
bool PseudoTerminal::isUnplugged() const
{
	std::lock_guard lock(d_->mutex);
	return d_->unplugged;
}

} // namespace KXSimulators
