#include <KXSerial/SerialPort.h>

#include "Log.h"
#include "PacketMatcher.h"
#include "SerialPortManagerLink.h"
#include "WireTrace.h"

#include <KXBase/MainQueue.h>
#include <KXBase/NotificationCenter.h>

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace KXSerial {

namespace {

constexpr std::string_view logCategory = "SerialPort";

/// How long a write may wait for room in the output buffer before it counts as failed.
constexpr int writeStallMilliseconds = 1000;

/// The major numbers of Unix 98 pseudo-terminal slaves (UNIX98_PTY_SLAVE_MAJOR and up).
constexpr unsigned ptySlaveFirstMajor = 136;
constexpr unsigned ptySlaveLastMajor = 143;

std::optional<speed_t> speedFor(std::uint32_t baudRate)
{
	switch (baudRate) {
	case 50: return B50;
	case 75: return B75;
	case 110: return B110;
	case 134: return B134;
	case 150: return B150;
	case 200: return B200;
	case 300: return B300;
	case 600: return B600;
	case 1200: return B1200;
	case 1800: return B1800;
	case 2400: return B2400;
	case 4800: return B4800;
	case 9600: return B9600;
	case 19200: return B19200;
	case 38400: return B38400;
	case 57600: return B57600;
	case 115200: return B115200;
	case 230400: return B230400;
	case 460800: return B460800;
	case 500000: return B500000;
	case 576000: return B576000;
	case 921600: return B921600;
	case 1000000: return B1000000;
	case 1152000: return B1152000;
	case 1500000: return B1500000;
	case 2000000: return B2000000;
	case 2500000: return B2500000;
	case 3000000: return B3000000;
	case 3500000: return B3500000;
	case 4000000: return B4000000;
	default: return std::nullopt;
	}
}

std::string portName(const std::filesystem::path &path)
{
	const auto parent = path.parent_path().filename();
	if (parent == "pts")
		return "pts/" + path.filename().string();
	return path.filename().string();
}

SerialPortError systemError(SerialPortError::Code code, int error, std::string message)
{
	return SerialPortError{ code, error, std::move(message) + ": " + std::strerror(error) };
}

/// The longest time-out a request may ask for; beyond it the microsecond clock would overflow.
constexpr double longestTimeoutSeconds = 86400.0 * 365;

/// Writes all bytes to a nonblocking descriptor, waiting a bounded time when the output
/// buffer is full. Every chunk the driver takes goes to the wire trace.
bool writeAll(int fd, const Data &data, std::string_view portName)
{
	const std::uint8_t *bytes = data.bytes();
	std::size_t remaining = data.size();
	while (remaining > 0) {
		const ssize_t written = ::write(fd, bytes, remaining);
		if (written > 0) {
			traceWire(portName, WireDirection::Written, { bytes, static_cast<std::size_t>(written) });
			bytes += written;
			remaining -= static_cast<std::size_t>(written);
			continue;
		}
		if (written < 0 && errno == EINTR)
			continue;
		if (written < 0 && errno == EAGAIN) {
			pollfd waiter{ fd, POLLOUT, 0 };
			const int ready = ::poll(&waiter, 1, writeStallMilliseconds);
			if (ready > 0 && (waiter.revents & POLLOUT))
				continue;
			if (ready < 0 && errno == EINTR)
				continue;
			errno = ready == 0 ? ETIMEDOUT : EIO;
		}
		return false;
	}
	return true;
}

/// The GSource that drives an open port: it watches the descriptor and carries the
/// deadline of the pending request as its ready time.
///
/// It may recurse, because GLib blocks a source that may not for the length of each dispatch by
/// taking its descriptor out of the poll and putting it back, and each of those wakes the
/// context: a spare turn of the loop per exchange. What blocking is for, keeping a delegate's
/// nested loop from dispatching the port again, the port does itself (holdInNestedLoop()).
struct PortSource {
	GSource source;
	std::weak_ptr<SerialPort> *port;
	/// Null while held in a nested loop.
	gpointer fdTag;
	/// Main thread only.
	bool dispatching;
};

constexpr GIOCondition portConditions = static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR);

} // namespace

class SerialPort::Private
{
public:
	Private(SerialPort &owner, std::filesystem::path devicePath, std::optional<std::uint16_t> vendor,
		std::optional<std::uint16_t> product)
		: q(owner), path(std::move(devicePath)), name(portName(path)), vendorID(vendor), productID(product)
	{
	}

	/// One outcome of matching, delivered once the lock is released.
	struct Event {
		enum class Kind {
			Packet,
			Response,
			Timeout
		} kind;
		Data data;
		PacketDescriptorPtr descriptor;
		SerialRequestPtr request;
	};

	std::optional<SerialPortError> applySettingsLocked(int descriptor);
	bool closeDeviceLocked();
	void startNextRequestLocked();
	void armDeadlineLocked();
	void rearmPassedDeadlineLocked();
	void setReadyTimeLocked(gint64 readyTime);
	void holdInNestedLoop(PortSource *held);
	void releaseAfterNestedLoop(PortSource *held);
	void dropRequestsLocked();
	std::vector<SerialRequestPtr> takeRequestsLocked();
	void deliverUnanswered(const std::vector<SerialRequestPtr> &unanswered);
	void matchLocked(const Data &received, std::vector<Event> &events);
	void handleSourceReady();
	void deliver(const Data &received, std::vector<Event> &events, std::uint64_t readSession,
		     std::uint64_t generation);
	void deliverOpenedEvent(std::optional<std::uint64_t> ofSession);
	void deliverRemoval();
	void reportLater(SerialPortError error);
	void reportOpenFailure(SerialPortError error);

	template<typename Call>
	void notify(Call &&call)
	{
		std::shared_ptr<SerialPortDelegate> receiver;
		{
			std::lock_guard lock(mutex);
			receiver = delegate.lock();
		}
		if (receiver)
			call(*receiver);
	}

	template<typename Call>
	void notifyLater(Call call)
	{
		KXBase::MainQueue::async([port = q.weak_from_this(), call = std::move(call)]() mutable {
			if (auto self = port.lock())
				self->d_->notify(call);
		});
	}

	static gboolean dispatchSource(GSource *source, GSourceFunc, gpointer);
	static void finalizeSource(GSource *source);
	static GSourceFuncs sourceFuncs;

	SerialPort &q;
	const std::filesystem::path path;
	const std::string name;
	const std::optional<std::uint16_t> vendorID;
	const std::optional<std::uint16_t> productID;

	/// Guards everything below: writers and request producers come from any thread.
	mutable std::mutex mutex;
	int fd = -1;
	bool isPseudoTerminal = false;
	PortSource *source = nullptr;
	std::uint32_t baudRate = 9600;
	int stopBits = 1;
	Parity parity = Parity::None;
	std::weak_ptr<SerialPortDelegate> delegate;
	std::vector<PacketMatcher> listeners;
	std::deque<SerialRequestPtr> queuedRequests;
	SerialRequestPtr pendingRequest;
	std::optional<PacketMatcher> responseMatcher;
	/// Monotonic time (µs) at which the pending request times out.
	gint64 deadline = 0;
	/// The source's ready time (-1 for none); never after the pending request's deadline.
	gint64 armedTime = -1;
	/// The source is out of the poll, and its ready time unset, while a delegate runs a nested
	/// loop; armedTime takes effect when it is released.
	bool sourceHeld = false;
	/// Bumped whenever requests are dropped, so outcomes matched before are not delivered.
	std::uint64_t requestGeneration = 0;
	/// Bumped at every open and close, so packets of an earlier session are not delivered.
	std::uint64_t session = 0;
	/// The last session that opened, and the last one whose opened event was delivered.
	std::uint64_t openedSession = 0;
	std::uint64_t deliveredOpenedSession = 0;
};

GSourceFuncs SerialPort::Private::sourceFuncs = { nullptr, nullptr, &SerialPort::Private::dispatchSource,
						  &SerialPort::Private::finalizeSource, nullptr, nullptr };

gboolean SerialPort::Private::dispatchSource(GSource *source, GSourceFunc, gpointer)
{
	auto *portSource = reinterpret_cast<PortSource *>(source);
	auto port = portSource->port->lock();
	if (!port)
		return G_SOURCE_REMOVE;
	if (portSource->dispatching) {
		port->d_->holdInNestedLoop(portSource);
		return G_SOURCE_CONTINUE;
	}
	portSource->dispatching = true;
	port->d_->handleSourceReady();
	portSource->dispatching = false;
	port->d_->releaseAfterNestedLoop(portSource);
	return G_SOURCE_CONTINUE;
}

void SerialPort::Private::finalizeSource(GSource *source)
{
	auto *portSource = reinterpret_cast<PortSource *>(source);
	delete portSource->port;
	portSource->port = nullptr;
}

/// Puts the line in raw mode with the port's settings and checks what the driver kept.
std::optional<SerialPortError> SerialPort::Private::applySettingsLocked(int descriptor)
{
	const auto speed = speedFor(baudRate);
	if (!speed)
		return SerialPortError{ SerialPortError::Code::SettingsRejected, EINVAL,
					name + ": unsupported baud rate " + std::to_string(baudRate) };

	termios settings{};
	if (::tcgetattr(descriptor, &settings) != 0)
		return systemError(SerialPortError::Code::SettingsRejected, errno, name + ": cannot read line settings");
	::cfmakeraw(&settings);
	settings.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
	settings.c_cflag |= CS8 | CLOCAL | CREAD;
	if (stopBits == 2)
		settings.c_cflag |= CSTOPB;
	if (parity != Parity::None) {
		settings.c_cflag |= PARENB;
		if (parity == Parity::Odd)
			settings.c_cflag |= PARODD;
		settings.c_iflag |= INPCK;
	}
	settings.c_iflag &= ~(IXON | IXOFF | IXANY);
	// VMIN 1: with O_NONBLOCK an empty line then reads as EAGAIN; with VMIN 0 it would read
	// as 0 bytes, which is indistinguishable from the end of file of a vanished device.
	settings.c_cc[VMIN] = 1;
	settings.c_cc[VTIME] = 0;
	::cfsetispeed(&settings, *speed);
	::cfsetospeed(&settings, *speed);
	if (::tcsetattr(descriptor, TCSANOW, &settings) != 0)
		return systemError(SerialPortError::Code::SettingsRejected, errno, name + ": cannot set line settings");

	// tcsetattr succeeds when it applied any part of the request, so read the line back.
	termios applied{};
	if (::tcgetattr(descriptor, &applied) != 0)
		return systemError(SerialPortError::Code::SettingsRejected, errno, name + ": cannot read line settings");
	std::string dropped;
	if (::cfgetospeed(&applied) != *speed || ::cfgetispeed(&applied) != *speed)
		dropped += " baud rate";
	if ((applied.c_cflag & CSIZE) != CS8)
		dropped += " data bits";
	if ((applied.c_cflag & CSTOPB) != (settings.c_cflag & CSTOPB))
		dropped += " stop bits";
	if (applied.c_lflag & (ICANON | ECHO | ISIG))
		dropped += " raw mode";
	// A pseudo-terminal has no parity: the kernel clears it, and nothing on the line needs it.
	if ((applied.c_cflag & (PARENB | PARODD)) != (settings.c_cflag & (PARENB | PARODD))) {
		if (isPseudoTerminal)
			Log::info(logCategory, name, ": parity is not applicable to a pseudo-terminal");
		else
			dropped += " parity";
	}
	if (!dropped.empty())
		return SerialPortError{ SerialPortError::Code::SettingsRejected, 0,
					name + ": the driver did not accept the line settings (" + dropped.substr(1) + ")" };
	return std::nullopt;
}

/// Drops the queued and the pending request without events.
void SerialPort::Private::dropRequestsLocked()
{
	queuedRequests.clear();
	pendingRequest.reset();
	responseMatcher.reset();
	++requestGeneration;
	armDeadlineLocked();
}

/// The pending request and the queued ones, in the order they would have been written; the
/// port no longer holds them.
std::vector<SerialRequestPtr> SerialPort::Private::takeRequestsLocked()
{
	std::vector<SerialRequestPtr> taken;
	taken.reserve(queuedRequests.size() + 1);
	if (pendingRequest)
		taken.push_back(std::move(pendingRequest));
	for (auto &request : queuedRequests)
		taken.push_back(std::move(request));
	dropRequestsLocked();
	return taken;
}

/// A device that went away answers nothing: each request it still owed an answer ends in its
/// time-out now, so whoever waits for it hears of the end. Main thread, lock released.
void SerialPort::Private::deliverUnanswered(const std::vector<SerialRequestPtr> &unanswered)
{
	for (const auto &request : unanswered)
		notify([&](SerialPortDelegate &receiver) { receiver.serialPortRequestDidTimeout(q, request); });
}

/// Closes the descriptor if open; false if it was closed already.
bool SerialPort::Private::closeDeviceLocked()
{
	if (fd < 0)
		return false;
	++session;
	dropRequestsLocked();
	if (source) {
		g_source_destroy(&source->source);
		g_source_unref(&source->source);
		source = nullptr;
	}
	// The exclusive flag belongs to the tty, which can outlive this descriptor (another
	// process, or a simulator, may hold it open), so clear it before letting go.
	::ioctl(fd, TIOCNXCL);
	::close(fd);
	fd = -1;
	return true;
}

/// Makes the source wake by the pending request's deadline. Each change of the ready time
/// wakes the main context, so it changes only when it must: a ready time left over from an
/// earlier request, or an earlier one, stays, costing one spare turn that re-arms or clears it.
void SerialPort::Private::armDeadlineLocked()
{
	if (!source || !pendingRequest || (armedTime >= 0 && armedTime <= deadline))
		return;
	setReadyTimeLocked(deadline);
}

/// After a dispatch: a ready time that has passed is moved to the pending request's deadline,
/// or cleared, so the source is not dispatched again and again.
void SerialPort::Private::rearmPassedDeadlineLocked()
{
	if (!source || armedTime < 0 || armedTime > g_get_monotonic_time())
		return;
	setReadyTimeLocked(pendingRequest ? deadline : -1);
}

/// Sets the source's ready time, or while it is held the one it gets back on release. Any
/// thread, with the lock.
void SerialPort::Private::setReadyTimeLocked(gint64 readyTime)
{
	armedTime = readyTime;
	if (!sourceHeld)
		g_source_set_ready_time(&source->source, armedTime);
}

/// A delegate runs a nested loop from within a dispatch, and the port is ready again: takes
/// the source out of that loop until the dispatch ends, so that the delegate hears nothing of
/// the port meanwhile and the events of one turn stay in order. Main thread.
void SerialPort::Private::holdInNestedLoop(PortSource *held)
{
	std::lock_guard lock(mutex);
	if (source != held || sourceHeld)
		return;
	sourceHeld = true;
	g_source_remove_unix_fd(&held->source, held->fdTag);
	held->fdTag = nullptr;
	g_source_set_ready_time(&held->source, -1);
}

/// The dispatch that a nested loop ran in has ended: the source watches the descriptor and
/// the deadline again. Main thread.
void SerialPort::Private::releaseAfterNestedLoop(PortSource *held)
{
	std::lock_guard lock(mutex);
	if (source != held || !sourceHeld)
		return;
	sourceHeld = false;
	held->fdTag = g_source_add_unix_fd(&held->source, fd, portConditions);
	g_source_set_ready_time(&held->source, armedTime);
}

/// Writes the next queued request if none is pending. Its clock starts once its bytes are out.
void SerialPort::Private::startNextRequestLocked()
{
	if (pendingRequest || queuedRequests.empty() || fd < 0)
		return;
	pendingRequest = std::move(queuedRequests.front());
	queuedRequests.pop_front();
	if (pendingRequest->responseDescriptor())
		responseMatcher.emplace(pendingRequest->responseDescriptor());
	else
		responseMatcher.reset();
	if (writeAll(fd, pendingRequest->data(), name)) {
		const double timeout = std::clamp(pendingRequest->timeoutInterval(), 0.0, longestTimeoutSeconds);
		deadline = g_get_monotonic_time() + static_cast<gint64>(timeout * G_USEC_PER_SEC);
	} else {
		// Unwritten, it cannot be answered: let it time out at once.
		Log::warning(logCategory, name, ": writing a request failed: ", std::strerror(errno));
		deadline = g_get_monotonic_time();
	}
	armDeadlineLocked();
}

/// Feeds the bytes one at a time to every listener and to the pending request's matcher.
void SerialPort::Private::matchLocked(const Data &received, std::vector<Event> &events)
{
	for (const std::uint8_t byte : received.span()) {
		for (auto &listener : listeners) {
			if (auto packet = listener.feed(byte))
				events.push_back({ Event::Kind::Packet, std::move(*packet), listener.descriptor(), nullptr });
		}
		if (pendingRequest && responseMatcher) {
			if (auto answer = responseMatcher->feed(byte)) {
				events.push_back({ Event::Kind::Response, std::move(*answer), nullptr,
						   std::move(pendingRequest) });
				pendingRequest.reset();
				responseMatcher.reset();
			}
		}
	}
}

/// The descriptor is readable or hung up, or the pending request's deadline passed. Reads
/// first, so that an answer that came in with the deadline still counts. Main thread.
void SerialPort::Private::handleSourceReady()
{
	// Whatever this turn brings comes after the opened event of the session.
	deliverOpenedEvent(std::nullopt);

	Data received;
	std::vector<Event> events;
	std::uint64_t readSession = 0;
	std::uint64_t generation = 0;
	bool hungUp = false;
	{
		std::lock_guard lock(mutex);
		if (fd < 0)
			return;
		// No descriptor is watched while a nested loop run by the opened event holds the source.
		const GIOCondition condition =
			source->fdTag ? g_source_query_unix_fd(&source->source, source->fdTag) : GIOCondition{};
		std::uint8_t buffer[4096];
		for (;;) {
			const ssize_t count = ::read(fd, buffer, sizeof buffer);
			if (count > 0) {
				const std::span<const std::uint8_t> chunk(buffer, static_cast<std::size_t>(count));
				traceWire(name, WireDirection::Read, chunk);
				received.append(chunk);
				// A short read took all there was; what comes later wakes the source again.
				if (static_cast<std::size_t>(count) < sizeof buffer)
					break;
				continue;
			}
			if (count < 0 && errno == EINTR)
				continue;
			if (count < 0 && errno == EAGAIN)
				break;
			// End of file or an I/O error on a tty: the device behind it is gone. A pty whose
			// master closed reads EIO, which is the ordinary unplug, not worth a warning.
			if (count < 0 && errno != EIO)
				Log::warning(logCategory, name, ": read failed: ", std::strerror(errno));
			hungUp = true;
			break;
		}
		if (condition & (G_IO_HUP | G_IO_ERR | G_IO_NVAL))
			hungUp = true;

		matchLocked(received, events);
		if (pendingRequest && g_get_monotonic_time() >= deadline) {
			events.push_back({ Event::Kind::Timeout, {}, nullptr, std::move(pendingRequest) });
			pendingRequest.reset();
			responseMatcher.reset();
		}
		if (!hungUp)
			startNextRequestLocked();
		rearmPassedDeadlineLocked();
		armDeadlineLocked();
		readSession = session;
		generation = requestGeneration;
	}
	deliver(received, events, readSession, generation);
	if (hungUp)
		deliverRemoval();
}

/// Delivers what one turn of reading produced, in order. A delegate may close (and reopen)
/// the port, stop listening or drop the requests while this runs; what no longer applies is
/// not delivered.
void SerialPort::Private::deliver(const Data &received, std::vector<Event> &events, std::uint64_t readSession,
				  std::uint64_t generation)
{
	if (!received.empty())
		notify([&](SerialPortDelegate &receiver) { receiver.serialPortDidReceiveData(q, received); });
	for (auto &event : events) {
		{
			std::lock_guard lock(mutex);
			const bool applies =
				event.kind == Event::Kind::Packet
					? session == readSession &&
						  std::any_of(listeners.begin(), listeners.end(),
							      [&](const PacketMatcher &listener) {
								      return listener.descriptor() == event.descriptor;
							      })
					: requestGeneration == generation;
			if (!applies)
				continue;
		}
		switch (event.kind) {
		case Event::Kind::Packet:
			notify([&](SerialPortDelegate &receiver) {
				receiver.serialPortDidReceivePacket(q, event.data, event.descriptor);
			});
			break;
		case Event::Kind::Response:
			notify([&](SerialPortDelegate &receiver) {
				receiver.serialPortDidReceiveResponse(q, event.data, event.request);
			});
			break;
		case Event::Kind::Timeout:
			notify([&](SerialPortDelegate &receiver) { receiver.serialPortRequestDidTimeout(q, event.request); });
			break;
		}
	}
}

/// Delivers the opened event of the given session (of the last one opened when none is given)
/// unless it was delivered. It normally comes from the main queue right after open(); data or
/// a removal that the loop sees first brings it forward, so that it comes first. Main thread.
void SerialPort::Private::deliverOpenedEvent(std::optional<std::uint64_t> ofSession)
{
	{
		std::lock_guard lock(mutex);
		const std::uint64_t wanted = ofSession.value_or(openedSession);
		if (wanted <= deliveredOpenedSession)
			return;
		deliveredOpenedSession = wanted;
	}
	notify([&](SerialPortDelegate &receiver) { receiver.serialPortWasOpened(q); });
}

/// The device went away under an open port: close, tell the delegate, end the requests it
/// still owed, tell the manager.
void SerialPort::Private::deliverRemoval()
{
	Log::info(logCategory, name, ": hang-up, treating the port as removed");
	std::vector<SerialRequestPtr> unanswered;
	{
		std::lock_guard lock(mutex);
		unanswered = takeRequestsLocked();
		closeDeviceLocked();
	}
	notify([&](SerialPortDelegate &receiver) { receiver.serialPortWasRemovedFromSystem(q); });
	deliverUnanswered(unanswered);
	serialPortDidHangUp(q.shared_from_this());
}

void SerialPort::Private::reportLater(SerialPortError error)
{
	Log::error(logCategory, error.message);
	notifyLater([error = std::move(error), this](SerialPortDelegate &receiver) {
		receiver.serialPortDidEncounterError(q, error);
	});
}

/// An open that failed: the error event, then the notification, on a later turn of the loop.
void SerialPort::Private::reportOpenFailure(SerialPortError error)
{
	Log::error(logCategory, error.message);
	KXBase::MainQueue::async([port = q.weak_from_this(), error = std::move(error)] {
		auto self = port.lock();
		if (!self)
			return;
		self->d_->notify([&](SerialPortDelegate &receiver) { receiver.serialPortDidEncounterError(*self, error); });
		KXBase::Notification::UserInfo userInfo;
		userInfo.emplace(OpenErrorKey, error);
		KXBase::NotificationCenter::defaultCenter().post(OpenDidFailNotification, self, std::move(userInfo));
	});
}

SerialPort::SerialPort(std::filesystem::path path, std::optional<std::uint16_t> vendorID,
		       std::optional<std::uint16_t> productID)
	: d_(std::make_unique<Private>(*this, std::move(path), vendorID, productID))
{
}

/// A closed port on a device node. Any thread.
std::shared_ptr<SerialPort> SerialPort::make(std::filesystem::path path, std::optional<std::uint16_t> vendorID,
					     std::optional<std::uint16_t> productID)
{
	return std::shared_ptr<SerialPort>(new SerialPort(std::move(path), vendorID, productID));
}

/// Closes the descriptor without events.
SerialPort::~SerialPort()
{
	std::lock_guard lock(d_->mutex);
	d_->closeDeviceLocked();
}

std::string SerialPort::name() const
{
	return d_->name;
}

const std::filesystem::path &SerialPort::path() const
{
	return d_->path;
}

std::optional<std::uint16_t> SerialPort::usbVendorID() const
{
	return d_->vendorID;
}

std::optional<std::uint16_t> SerialPort::usbProductID() const
{
	return d_->productID;
}

/// Whether the descriptor is open. Any thread.
bool SerialPort::isOpen() const
{
	std::lock_guard lock(d_->mutex);
	return d_->fd >= 0;
}

/// Opens the node: raw 8-bit line with the port's settings, no flow control, exclusive
/// (flock and TIOCEXCL), input and output flushed. The outcome shows in isOpen() at once;
/// the opened or error event follows on a later turn of the main loop. Opening an open
/// port does nothing. Main thread.
void SerialPort::open()
{
	KX_ASSERT_MAIN_THREAD();
	std::unique_lock lock(d_->mutex);
	if (d_->fd >= 0)
		return;

	const std::string &name = d_->name;
	const int descriptor = ::open(d_->path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
	if (descriptor < 0) {
		const int error = errno;
		lock.unlock();
		if (error == EACCES || error == EPERM)
			d_->reportOpenFailure(systemError(SerialPortError::Code::PermissionDenied, error,
							  name + ": permission denied; the user needs read and write access to " +
								  d_->path.string() + " (usually membership of the dialout group)"));
		else if (error == EBUSY)
			d_->reportOpenFailure(systemError(SerialPortError::Code::PortBusy, error,
							  name + ": port busy, another program has it open"));
		else
			d_->reportOpenFailure(systemError(SerialPortError::Code::OpenFailed, error, name + ": cannot open"));
		return;
	}

	auto fail = [&](SerialPortError error) {
		::close(descriptor);
		lock.unlock();
		d_->reportOpenFailure(std::move(error));
	};
	// flock refuses a second holder even to root, which TIOCEXCL lets through.
	if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
		const int error = errno;
		if (error == EWOULDBLOCK)
			fail(systemError(SerialPortError::Code::PortBusy, error,
					 name + ": port busy, another program has it open"));
		else
			fail(systemError(SerialPortError::Code::OpenFailed, error, name + ": cannot lock"));
		return;
	}
	if (::ioctl(descriptor, TIOCEXCL) != 0) {
		fail(systemError(SerialPortError::Code::OpenFailed, errno, name + ": not a terminal"));
		return;
	}
	struct stat status {};
	d_->isPseudoTerminal = ::fstat(descriptor, &status) == 0 && major(status.st_rdev) >= ptySlaveFirstMajor &&
			       major(status.st_rdev) <= ptySlaveLastMajor;
	if (auto error = d_->applySettingsLocked(descriptor)) {
		::ioctl(descriptor, TIOCNXCL);
		fail(std::move(*error));
		return;
	}
	// Stale bytes from before the open must not pass for answers.
	::tcflush(descriptor, TCIOFLUSH);

	d_->fd = descriptor;
	const std::uint64_t session = ++d_->session;
	d_->openedSession = session;
	for (auto &listener : d_->listeners)
		listener.reset();
	auto *source = reinterpret_cast<PortSource *>(g_source_new(&Private::sourceFuncs, sizeof(PortSource)));
	source->port = new std::weak_ptr<SerialPort>(weak_from_this());
	source->fdTag = g_source_add_unix_fd(&source->source, descriptor, portConditions);
	source->dispatching = false;
	g_source_set_name(&source->source, "KXSerial.SerialPort");
	g_source_set_can_recurse(&source->source, TRUE);
	g_source_attach(&source->source, g_main_context_default());
	d_->source = source;
	d_->armedTime = -1;
	d_->sourceHeld = false;
	lock.unlock();

	Log::info(logCategory, name, ": opened");
	KXBase::MainQueue::async([port = weak_from_this(), session] {
		if (auto self = port.lock())
			self->d_->deliverOpenedEvent(session);
	});
}

/// Drops the queued requests (no events) and closes; the closed event follows on a later turn
/// of the main loop. Closing a closed port does nothing. Main thread.
void SerialPort::close()
{
	KX_ASSERT_MAIN_THREAD();
	{
		std::lock_guard lock(d_->mutex);
		if (!d_->closeDeviceLocked())
			return;
	}
	Log::info(logCategory, d_->name, ": closed");
	d_->notifyLater([this](SerialPortDelegate &receiver) { receiver.serialPortWasClosed(*this); });
}

std::uint32_t SerialPort::baudRate() const
{
	std::lock_guard lock(d_->mutex);
	return d_->baudRate;
}

int SerialPort::numberOfStopBits() const
{
	std::lock_guard lock(d_->mutex);
	return d_->stopBits;
}

Parity SerialPort::parity() const
{
	std::lock_guard lock(d_->mutex);
	return d_->parity;
}

namespace {

/// Stores a setting and, on an open port, applies the line settings again; a refusal is
/// reported as an error event.
template<typename Private, typename Value>
void changeSetting(Private &d, Value &field, Value value)
{
	std::unique_lock lock(d.mutex);
	field = value;
	if (d.fd < 0)
		return;
	auto error = d.applySettingsLocked(d.fd);
	lock.unlock();
	if (error)
		d.reportLater(std::move(*error));
}

} // namespace

/// Any thread; re-applied at once on an open port.
void SerialPort::setBaudRate(std::uint32_t baudRate)
{
	changeSetting(*d_, d_->baudRate, baudRate);
}

/// 1 or 2; any other value counts as 1. Any thread; re-applied at once on an open port.
void SerialPort::setNumberOfStopBits(int stopBits)
{
	changeSetting(*d_, d_->stopBits, stopBits == 2 ? 2 : 1);
}

/// Any thread; re-applied at once on an open port.
void SerialPort::setParity(Parity parity)
{
	changeSetting(*d_, d_->parity, parity);
}

std::weak_ptr<SerialPortDelegate> SerialPort::delegate() const
{
	std::lock_guard lock(d_->mutex);
	return d_->delegate;
}

/// The receiver of the port's events, held weakly. Any thread.
void SerialPort::setDelegate(std::weak_ptr<SerialPortDelegate> delegate)
{
	std::lock_guard lock(d_->mutex);
	d_->delegate = std::move(delegate);
}

/// Writes the bytes now, past any queued request. Any thread.
bool SerialPort::send(const Data &data)
{
	std::unique_lock lock(d_->mutex);
	if (d_->fd < 0)
		return false;
	if (writeAll(d_->fd, data, d_->name))
		return true;
	const int error = errno;
	lock.unlock();
	d_->reportLater(systemError(SerialPortError::Code::WriteFailed, error, d_->name + ": write failed"));
	return false;
}

/// Queues a request; it is written when the requests before it have ended. Any thread.
bool SerialPort::send(SerialRequestPtr request)
{
	std::lock_guard lock(d_->mutex);
	if (d_->fd < 0 || !request)
		return false;
	d_->queuedRequests.push_back(std::move(request));
	d_->startNextRequestLocked();
	return true;
}

/// Any thread.
void SerialPort::cancelAllQueuedRequests()
{
	std::lock_guard lock(d_->mutex);
	d_->dropRequestsLocked();
}

/// Starts framing received bytes with this descriptor, from an empty buffer; a descriptor
/// already listened to is left as it is. Any thread.
void SerialPort::startListening(PacketDescriptorPtr descriptor)
{
	if (!descriptor)
		return;
	std::lock_guard lock(d_->mutex);
	for (const auto &listener : d_->listeners) {
		if (listener.descriptor() == descriptor)
			return;
	}
	d_->listeners.emplace_back(std::move(descriptor));
}

/// Any thread.
void SerialPort::stopListening(const PacketDescriptorPtr &descriptor)
{
	std::lock_guard lock(d_->mutex);
	std::erase_if(d_->listeners, [&](const PacketMatcher &listener) { return listener.descriptor() == descriptor; });
}

/// The descriptors listened to, in the order they were added. Any thread.
std::vector<PacketDescriptorPtr> SerialPort::packetDescriptors() const
{
	std::lock_guard lock(d_->mutex);
	std::vector<PacketDescriptorPtr> descriptors;
	descriptors.reserve(d_->listeners.size());
	for (const auto &listener : d_->listeners)
		descriptors.push_back(listener.descriptor());
	return descriptors;
}

/// The device node is gone: closes without a closed event, delivers the removed event now and
/// then a time-out event for each request still pending or queued. Main thread.
void SerialPort::markRemovedFromSystem()
{
	KX_ASSERT_MAIN_THREAD();
	d_->deliverOpenedEvent(std::nullopt);
	std::vector<SerialRequestPtr> unanswered;
	{
		std::lock_guard lock(d_->mutex);
		unanswered = d_->takeRequestsLocked();
		d_->closeDeviceLocked();
	}
	d_->notify([this](SerialPortDelegate &receiver) { receiver.serialPortWasRemovedFromSystem(*this); });
	d_->deliverUnanswered(unanswered);
}

} // namespace KXSerial
