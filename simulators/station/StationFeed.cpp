/*
 * Streams rendered frames over a Unix socket with one accepting thread, one rendering thread and
 * one sending thread per client. The acceptor adds a client to the list and wakes the renderer,
 * which puts each new frame, shared, into every client's slot; the client's own thread takes it
 * from there and sends it. The feed's mutex guards the list and the stopping and frozen flags,
 * while each client's mutex guards its slot. Where both are held, the feed's is taken first.
 * Shutdown ends the acceptor and renderer before it touches the clients.
 */
#include "StationFeed.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace KXSimulators {

namespace {

constexpr std::size_t headerSize = 32;

// Writes the least significant byte first whatever the host's byte order: 320 is 0x140 and becomes
// 40 01 00 00.
void putWord(std::uint8_t *at, std::uint32_t value)
{
	for (int i = 0; i < 4; ++i)
		at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void putLong(std::uint8_t *at, std::uint64_t value)
{
	for (int i = 0; i < 8; ++i)
		at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Reads errno, so call it before anything else that may overwrite errno.
std::system_error systemError(const char *what) { return std::system_error(errno, std::generic_category(), what); }

/// Writes everything or fails; never raises SIGPIPE.
bool sendAll(int fd, const std::uint8_t *data, std::size_t size)
{
	while (size > 0) {
		// A stream socket may take only part of the data, so the loop goes on from the first
		// unsent byte.
		const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
		if (sent < 0 && errno == EINTR)
			continue;
		if (sent <= 0)
			return false;
		data += sent;
		size -= static_cast<std::size_t>(sent);
	}
	return true;
}

struct Client {
	int fd = -1;
	std::mutex mutex;
	std::condition_variable wake;
	// A single slot, not a queue: a newer frame replaces one not yet taken, so a slow client skips
	// frames instead of lagging further behind. Shared ownership lets all clients send the same
	// pixels and keeps a replaced frame alive while someone still sends it.
	std::shared_ptr<const StationFrame> next;
	bool stopping = false;
	// Atomic because serve sets it without a lock while other threads read it.
	std::atomic<bool> finished{ false };
	std::thread thread;
};

} // namespace

class StationFeed::Private
{
public:
	void acceptLoop();
	void renderLoop();
	void serve(Client &client);
	/// Joins the threads of clients that hung up.
	void reapFinished();

	int width = 0, height = 0;
	double frameRate = 30;
	Render render;
	std::function<double()> exposure;
	std::filesystem::path directory, socketPath;
	int listenFd = -1;
	int wakeRead = -1, wakeWrite = -1;

	mutable std::mutex mutex;
	std::condition_variable clientsChanged;
	// A list because each client's thread keeps a reference to its element, which must not move
	// when others are added or spliced out.
	std::list<Client> clients;
	bool stopping = false;
	bool frozen = false;
	std::thread acceptor, renderer;
};

StationFeed::StationFeed(int width, int height, double frameRate, Render render, std::function<double()> exposure)
	: d_(std::make_unique<Private>())
{
	d_->exposure = std::move(exposure);
	d_->width = width;
	d_->height = height;
	d_->frameRate = frameRate;
	d_->render = std::move(render);

	const char *runtime = std::getenv("XDG_RUNTIME_DIR");
	std::filesystem::path base = runtime && *runtime ? std::filesystem::path(runtime) : std::filesystem::temp_directory_path();
	std::string pattern = (base / "kxsim-station-XXXXXX").string();
	// mkdtemp makes the directory 0700: no other user can reach the socket.
	if (!::mkdtemp(pattern.data()))
		throw systemError("cannot create the station's socket directory");
	d_->directory = pattern;
	d_->socketPath = d_->directory / "camera";

	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	const std::string path = d_->socketPath.string();
	// Equal length is refused too, as the terminating zero needs a byte. The directory is removed
	// here because the destructor does not run when the constructor throws.
	if (path.size() >= sizeof address.sun_path) {
		std::filesystem::remove(d_->directory);
		throw std::system_error(ENAMETOOLONG, std::generic_category(), "the station's socket path is too long");
	}
	std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
	d_->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	int pipeFds[2];
	if (d_->listenFd < 0 || ::bind(d_->listenFd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
	    ::listen(d_->listenFd, 8) != 0 || ::pipe2(pipeFds, O_CLOEXEC) != 0) {
		// Captured first, since close and remove_all could change errno.
		const auto error = systemError("cannot listen on the station's socket");
		if (d_->listenFd >= 0)
			::close(d_->listenFd);
		std::filesystem::remove_all(d_->directory);
		throw error;
	}
	d_->wakeRead = pipeFds[0];
	d_->wakeWrite = pipeFds[1];
	// The threads start last because they use the fields set above without further checks.
	d_->acceptor = std::thread([this] { d_->acceptLoop(); });
	d_->renderer = std::thread([this] { d_->renderLoop(); });
}

StationFeed::~StationFeed()
{
	{
		std::lock_guard lock(d_->mutex);
		d_->stopping = true;
	}
	d_->clientsChanged.notify_all();
	const char byte = 0;
	// Nobody reads this byte, so the pipe stays readable and the acceptor sees it even if it was
	// not in poll at that moment.
	[[maybe_unused]] const ssize_t ignored = ::write(d_->wakeWrite, &byte, 1);
	d_->acceptor.join();
	d_->renderer.join();
	// The two threads that use the list have been joined, so it can be walked without the feed's
	// mutex.
	for (Client &client : d_->clients) {
		{
			std::lock_guard lock(client.mutex);
			client.stopping = true;
		}
		client.wake.notify_all();
		// Unblocks a send to a client that reads nothing.
		::shutdown(client.fd, SHUT_RDWR);
		client.thread.join();
		::close(client.fd);
	}
	::close(d_->listenFd);
	::close(d_->wakeRead);
	::close(d_->wakeWrite);
	std::error_code ignoredError;
	std::filesystem::remove_all(d_->directory, ignoredError);
}

const std::filesystem::path &StationFeed::socketPath() const { return d_->socketPath; }

int StationFeed::clients() const
{
	std::lock_guard lock(d_->mutex);
	int count = 0;
	for (const Client &client : d_->clients)
		count += client.finished ? 0 : 1;
	return count;
}

/// Any thread.
void StationFeed::setFrozen(bool frozen)
{
	{
		std::lock_guard lock(d_->mutex);
		d_->frozen = frozen;
	}
	d_->clientsChanged.notify_all();
}

void StationFeed::Private::acceptLoop()
{
	for (;;) {
		pollfd fds[2] = { { listenFd, POLLIN, 0 }, { wakeRead, POLLIN, 0 } };
		if (::poll(fds, 2, -1) < 0 && errno != EINTR)
			return;
		if (fds[1].revents)
			return;
		if (!(fds[0].revents & POLLIN))
			continue;
		const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0)
			continue;
		// Must come before the lock below, because it takes the same non-recursive mutex.
		reapFinished();
		std::lock_guard lock(mutex);
		Client &client = clients.emplace_back();
		client.fd = fd;
		client.thread = std::thread([this, &client] { serve(client); });
		clientsChanged.notify_all();
	}
}

void StationFeed::Private::reapFinished()
{
	// Finished clients are moved here under the lock and joined outside it, so a join cannot hold
	// up the renderer.
	std::list<Client> finished;
	{
		std::lock_guard lock(mutex);
		for (auto it = clients.begin(); it != clients.end();) {
			// Taken before the splice, after which the iterator belongs to the other list.
			auto next = std::next(it);
			if (it->finished)
				finished.splice(finished.end(), clients, it);
			it = next;
		}
	}
	for (Client &client : finished) {
		client.thread.join();
		::close(client.fd);
	}
}

void StationFeed::Private::serve(Client &client)
{
	std::uint8_t hello[headerSize]{};
	std::memcpy(hello, "KXSTATN1", 8);
	putWord(hello + 8, static_cast<std::uint32_t>(width));
	putWord(hello + 12, static_cast<std::uint32_t>(height));
	// The rate goes out as a fraction over the 1000 written next, rounded to the nearest: 29.97
	// becomes 29970/1000.
	putWord(hello + 16, static_cast<std::uint32_t>(frameRate * 1000 + 0.5));
	putWord(hello + 20, 1000);
	std::memcpy(hello + 24, "BGRA", 4);
	bool open = sendAll(client.fd, hello, sizeof hello);
	while (open) {
		std::shared_ptr<const StationFrame> frame;
		{
			std::unique_lock lock(client.mutex);
			client.wake.wait(lock, [&] { return client.stopping || client.next; });
			if (client.stopping)
				break;
			// The move empties the slot, so the next wait sleeps until the renderer fills it
			// again.
			frame = std::move(client.next);
		}
		std::uint8_t header[headerSize]{};
		std::memcpy(header, "KXFRAME1", 8);
		putLong(header + 8, frame->sequence);
		putLong(header + 16, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
									frame->time.time_since_epoch())
									.count()));
		putWord(header + 24, static_cast<std::uint32_t>(frame->pixels.size()));
		open = sendAll(client.fd, header, sizeof header) &&
		       sendAll(client.fd, frame->pixels.data(), frame->pixels.size());
	}
	client.finished = true;
}

void StationFeed::Private::renderLoop()
{
	using Clock = std::chrono::steady_clock;
	auto due = Clock::now();
	std::unique_lock lock(mutex);
	for (;;) {
		clientsChanged.wait(lock, [&] {
			return stopping || (!frozen && std::any_of(clients.begin(), clients.end(),
								   [](const Client &c) { return !c.finished; }));
		});
		if (stopping)
			return;
		// Rendering runs unlocked, so connecting, counting clients and freezing need not wait for
		// a frame.
		lock.unlock();
		// Frames are due at fixed times from the first; more than a frame behind (after an idle
		// time or a stall) the schedule starts again now, so no burst of missed frames follows.
		if (const auto now = Clock::now(); now - due > std::chrono::duration<double>(1 / frameRate))
			due = now;
		const auto frame = std::make_shared<const StationFrame>(render());
		// A frame takes at least its exposure, as on a sensor.
		const auto interval = std::chrono::duration_cast<Clock::duration>(
			std::chrono::duration<double>(std::max(1 / frameRate, exposure())));
		lock.lock();
		for (Client &client : clients) {
			{
				std::lock_guard clientLock(client.mutex);
				client.next = frame;
			}
			client.wake.notify_one();
		}
		// Counted from the due time and not from now, so rendering time does not stretch the
		// period: at 30 frames per second, 10 ms of rendering leaves about 23 ms to wait.
		due += interval;
		// Only stopping ends this wait early; a new client or a freeze also notifies, but must not
		// bring the next frame forward.
		if (clientsChanged.wait_until(lock, due, [&] { return stopping; }))
			return;
	}
}

} // namespace KXSimulators
