/*
 * Tests the serial port from both ends of a pseudo-terminal. The peer plays the device: its
 * receive handler runs apart from the main thread, cuts the input into lines and answers them by a
 * rule, so its records are guarded by a mutex. The port's delegate events reach a recorder while
 * the run loop turns, and the tests compare that log with what the peer saw. A fixture joins the
 * two and gives the port its line settings. Since events come from the loop, a test has to turn it
 * before it can expect one, and turns it a little longer to show that nothing else follows.
 */
#include <KXSerial/SerialPort.h>

#include <KXBase/Log.h>
#include <KXBase/NotificationCenter.h>
#include <KXBase/RunLoop.h>
#include <KXSimulators/PseudoTerminal.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

using KXBase::Data;
using KXBase::RunLoop;
using KXSerial::PacketDescriptor;
using KXSerial::PacketDescriptorPtr;
using KXSerial::SerialPort;
using KXSerial::SerialPortError;
using KXSerial::SerialPortPtr;
using KXSerial::SerialRequest;
using KXSerial::SerialRequestPtr;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Upper limit in seconds for waits that should succeed. They end as soon as their condition holds,
// so a large value costs time only when a test fails.
constexpr double generous = 5.0;

Data text(std::string_view value)
{
	return Data::fromString(value);
}

/// The device side: a pseudo-terminal that splits what it receives into CR-terminated lines
/// and answers each line as the rule says, after a delay.
class Peer
{
public:
	using Rule = std::function<std::optional<std::string>(const std::string &line)>;

	// Input can arrive cut anywhere, so it is kept whole and parsed_ marks the end of the last
	// complete line. After "Q1\rQ" there is one line and parsed_ is 3; "2\r" then completes "Q2"
	// and moves it to 6. An empty rule makes a device that records but stays silent.
	explicit Peer(Rule rule = {}, std::chrono::microseconds answerDelay = {})
	{
		terminal_.setReceiveHandler([this, rule = std::move(rule), answerDelay](const Data &chunk) {
			std::lock_guard lock(mutex_);
			received_ += chunk.toString();
			for (auto end = received_.find('\r', parsed_); end != std::string::npos;
			     end = received_.find('\r', parsed_)) {
				std::string line = received_.substr(parsed_, end - parsed_);
				parsed_ = end + 1;
				lines_.push_back(line);
				// Taken before the rule runs, so the time is that of the request's arrival and
				// does not include making the answer.
				arrivals_.push_back(Clock::now());
				if (rule) {
					if (auto answer = rule(line))
						terminal_.write(text(*answer), answerDelay);
				}
			}
		});
	}

	const std::filesystem::path &path() const { return terminal_.slavePath(); }
	KXSimulators::PseudoTerminal &terminal() { return terminal_; }

	// Copies under the lock, because the handler may be adding a line while the test looks.
	std::vector<std::string> lines() const
	{
		std::lock_guard lock(mutex_);
		return lines_;
	}
	std::vector<Clock::time_point> arrivals() const
	{
		std::lock_guard lock(mutex_);
		return arrivals_;
	}
	std::string received() const
	{
		std::lock_guard lock(mutex_);
		return received_;
	}

private:
	mutable std::mutex mutex_;
	std::string received_;
	std::size_t parsed_ = 0;
	std::vector<std::string> lines_;
	std::vector<Clock::time_point> arrivals_;
	// Declared last and so destroyed first: the mutex and the records that its handler uses
	// outlive it.
	KXSimulators::PseudoTerminal terminal_;
};

/// Answers "Q<x>" with "@<x>" CR; ignores everything else.
std::optional<std::string> answerQueries(const std::string &line)
{
	// "Q1" gives "@1" and a CR, and a bare "Q" gives "@" and a CR. The line comes without its own
	// CR, which the peer has cut off.
	if (line.starts_with("Q"))
		return "@" + line.substr(1) + "\r";
	return std::nullopt;
}

struct Event {
	// The defaults let a handler write only the fields its event has, so { "opened" } is a
	// complete event. A field that does not belong to the kind stays empty or null.
	Event(std::string kind, std::string data = {}, PacketDescriptorPtr descriptor = {}, SerialRequestPtr request = {},
	      std::optional<SerialPortError> error = {})
		: kind(std::move(kind)), data(std::move(data)), descriptor(std::move(descriptor)),
		  request(std::move(request)), error(std::move(error))
	{
	}
	std::string kind;
	std::string data;
	PacketDescriptorPtr descriptor;
	SerialRequestPtr request;
	std::optional<SerialPortError> error;
};

class Recorder : public KXSerial::SerialPortDelegate
{
public:
	void serialPortWasOpened(SerialPort &) override
	{
		events.push_back({ "opened" });
		if (onOpened)
			onOpened();
	}
	void serialPortWasClosed(SerialPort &) override { events.push_back({ "closed" }); }
	void serialPortWasRemovedFromSystem(SerialPort &) override { events.push_back({ "removed" }); }
	void serialPortDidEncounterError(SerialPort &, const SerialPortError &error) override
	{
		events.push_back({ "error", {}, nullptr, nullptr, error });
	}
	// Data is joined into one string and left out of the event log, because where a read cuts the
	// stream is a matter of timing. Tests that care about its place in the order add an entry
	// through onData.
	void serialPortDidReceiveData(SerialPort &, const Data &data) override
	{
		received += data.toString();
		if (onData)
			onData();
	}
	void serialPortDidReceivePacket(SerialPort &, const Data &data, const PacketDescriptorPtr &descriptor) override
	{
		events.push_back({ "packet", data.toString(), descriptor });
	}
	// The event is logged before the hook runs, so a hook that counts events already finds its own
	// among them.
	void serialPortDidReceiveResponse(SerialPort &port, const Data &data, const SerialRequestPtr &request) override
	{
		events.push_back({ "response", data.toString(), nullptr, request });
		if (onResponse)
			onResponse(port);
	}
	// Calls the same hook as a response does, so a test that acts on the end of a request must
	// expect it for both endings.
	void serialPortRequestDidTimeout(SerialPort &port, const SerialRequestPtr &request) override
	{
		events.push_back({ "timeout", {}, nullptr, request });
		timeoutAt = Clock::now();
		if (onResponse)
			onResponse(port);
	}

	std::vector<std::string> kinds() const
	{
		std::vector<std::string> result;
		for (const auto &event : events)
			result.push_back(event.kind);
		return result;
	}
	std::size_t count(std::string_view kind) const
	{
		return static_cast<std::size_t>(
			std::count_if(events.begin(), events.end(), [&](const Event &e) { return e.kind == kind; }));
	}
	// Counts from the start of the recording, not from this call: to wait for a second "closed",
	// ask for two.
	bool waitFor(std::string_view kind, std::size_t atLeast = 1, double timeout = generous)
	{
		return RunLoop::runUntil([&] { return count(kind) >= atLeast; }, timeout);
	}

	std::vector<Event> events;
	std::string received;
	std::function<void()> onOpened;
	std::function<void()> onData;
	std::function<void(SerialPort &)> onResponse;
	Clock::time_point timeoutAt;
};

/// A port on the peer's pseudo-terminal, at the devices' line settings, with a recorder.
struct Fixture {
	explicit Fixture(Peer::Rule rule = {}, std::chrono::microseconds answerDelay = {})
		: peer(std::move(rule), answerDelay), port(SerialPort::make(peer.path())),
		  recorder(std::make_shared<Recorder>())
	{
		port->setBaudRate(115200);
		port->setNumberOfStopBits(2);
		port->setDelegate(recorder);
	}
	// Waits for the opened event so that later logs start with it in a known place. The assertions
	// return from this helper only, not from the calling test.
	void open()
	{
		port->open();
		ASSERT_TRUE(port->isOpen());
		ASSERT_TRUE(recorder->waitFor("opened"));
	}

	Peer peer;
	SerialPortPtr port;
	std::shared_ptr<Recorder> recorder;
};

/// GLib's complaints (a failed precondition on a source, say) while it lives; they would
/// otherwise only reach stderr.
class GLibComplaints
{
public:
	// The handler keeps a pointer to this object, which is why copying is deleted and the
	// destructor removes the handler by its id.
	GLibComplaints()
		: handler_(g_log_set_handler("GLib", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
					     record, this))
	{
	}
	~GLibComplaints() { g_log_remove_handler("GLib", handler_); }
	GLibComplaints(const GLibComplaints &) = delete;
	GLibComplaints &operator=(const GLibComplaints &) = delete;

	std::vector<std::string> messages() const
	{
		std::lock_guard lock(mutex_);
		return messages_;
	}

private:
	static void record(const gchar *, GLogLevelFlags, const gchar *message, gpointer self)
	{
		auto &complaints = *static_cast<GLibComplaints *>(self);
		std::lock_guard lock(complaints.mutex_);
		complaints.messages_.emplace_back(message);
	}

	mutable std::mutex mutex_;
	std::vector<std::string> messages_;
	// Declared after the mutex and the messages, so both exist by the time the constructor
	// registers the callback that uses them.
	guint handler_;
};

// The body does double duty as text and as the request's user info, so an answer can be matched to
// its request. Body "3" sends "Q3" with a CR and, by default, waits for a frame from "@" to CR
// such as "@3" with a CR.
SerialRequestPtr query(std::string_view body, double timeout = 1.0, PacketDescriptorPtr response = {})
{
	if (!response)
		response = PacketDescriptor::withPrefix(text("@"), text("\r"), 16);
	return SerialRequest::make(text(std::string("Q") + std::string(body) + "\r"), std::string(body), timeout,
				   std::move(response));
}

} // namespace

TEST(SerialPort, NamesAndIdentifiers)
{
	auto usb = SerialPort::make("/dev/ttyUSB3", 0x10C4, 0xEA60);
	EXPECT_EQ(usb->name(), "ttyUSB3");
	EXPECT_EQ(usb->path(), "/dev/ttyUSB3");
	EXPECT_EQ(usb->usbVendorID(), 0x10C4);
	EXPECT_EQ(usb->usbProductID(), 0xEA60);
	// The name drops just the leading "/dev/", so a node in a subdirectory keeps that part.
	// Nothing is opened here, so the paths need not exist.
	auto pty = SerialPort::make("/dev/pts/7");
	EXPECT_EQ(pty->name(), "pts/7");
	EXPECT_FALSE(pty->usbVendorID());
	EXPECT_FALSE(pty->isOpen());
}

TEST(SerialPort, OpenAndCloseEachGiveOneEventAfterTheCallReturns)
{
	Fixture f;
	f.port->open();
	EXPECT_TRUE(f.port->isOpen());
	EXPECT_TRUE(f.recorder->events.empty()) << "the opened event comes after open() returns";
	ASSERT_TRUE(f.recorder->waitFor("opened"));
	f.port->open(); // already open: nothing more
	f.port->close();
	// The state changes within the call while the event waits for the loop, as the zero count in
	// the next check shows.
	EXPECT_FALSE(f.port->isOpen());
	EXPECT_EQ(f.recorder->count("closed"), 0u);
	ASSERT_TRUE(f.recorder->waitFor("closed"));
	f.port->close();
	RunLoop::runFor(0.05);
	EXPECT_EQ(f.recorder->kinds(), (std::vector<std::string>{ "opened", "closed" }));

	// It opens again, and a close right after open still gets both events, in order.
	f.port->open();
	// The loop has not turned since open(), so the opened event is still outstanding. It must
	// neither be lost nor come after the closed one.
	f.port->close();
	ASSERT_TRUE(f.recorder->waitFor("closed", 2));
	EXPECT_EQ(f.recorder->kinds(), (std::vector<std::string>{ "opened", "closed", "opened", "closed" }));
}

TEST(SerialPort, FailedOpensGiveOneErrorEvent)
{
	Peer peer;
	auto holder = SerialPort::make(peer.path());
	holder->open();
	ASSERT_TRUE(holder->isOpen());

	struct Case {
		const char *what;
		SerialPortPtr port;
		SerialPortError::Code code;
		std::string inMessage;
	};
	// A terminal nobody holds, so that the bad rate is the reason for the failure and not the port
	// being busy.
	Peer other;
	auto badRate = SerialPort::make(other.path());
	badRate->setBaudRate(12345);
	const Case cases[] = {
		{ "missing node", SerialPort::make("/dev/kx-no-such-tty"), SerialPortError::Code::OpenFailed, "kx-no-such-tty" },
		{ "not a terminal", SerialPort::make("/dev/null"), SerialPortError::Code::OpenFailed, "not a terminal" },
		{ "held by another port", SerialPort::make(peer.path()), SerialPortError::Code::PortBusy, "port busy" },
		{ "unsupported baud rate", badRate, SerialPortError::Code::SettingsRejected, "12345" },
	};
	for (const auto &c : cases) {
		auto recorder = std::make_shared<Recorder>();
		c.port->setDelegate(recorder);
		// Also announced to whoever tells the user, with the port and the same error.
		std::vector<std::pair<SerialPortPtr, SerialPortError::Code>> announced;
		// Lives for one round of the loop and is destroyed before the vector its callback refers
		// to, so rounds do not mix their announcements.
		auto token = KXBase::NotificationCenter::defaultCenter().addObserver(
			SerialPort::OpenDidFailNotification, nullptr, [&](const KXBase::Notification &n) {
				if (const auto *error = n.userInfoValue<SerialPortError>(SerialPort::OpenErrorKey))
					announced.emplace_back(n.object<SerialPort>(), error->code);
			});
		c.port->open();
		EXPECT_FALSE(c.port->isOpen()) << c.what;
		EXPECT_TRUE(recorder->events.empty()) << c.what << ": the error comes after open() returns";
		ASSERT_TRUE(recorder->waitFor("error")) << c.what;
		// Gives a second error event time to arrive before the count is checked.
		RunLoop::runFor(0.02);
		ASSERT_EQ(recorder->events.size(), 1u) << c.what;
		EXPECT_EQ(recorder->events[0].error->code, c.code) << c.what;
		EXPECT_NE(recorder->events[0].error->message.find(c.inMessage), std::string::npos)
			<< c.what << ": " << recorder->events[0].error->message;
		EXPECT_EQ(announced, (std::vector<std::pair<SerialPortPtr, SerialPortError::Code>>{ { c.port, c.code } }))
			<< c.what;
	}
	EXPECT_TRUE(holder->isOpen()) << "a refused second open leaves the holder alone";
	holder->close();
	auto second = SerialPort::make(peer.path());
	second->open();
	EXPECT_TRUE(second->isOpen()) << "closing releases the port";
}

TEST(SerialPort, LineIsRawWithTheChosenSettingsAndFollowsChanges)
{
	Fixture f;
	f.open();
	// A second descriptor on the slave, to read the line back; only root passes TIOCEXCL.
	const int probe = ::open(f.peer.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
	if (probe < 0)
		GTEST_SKIP() << "cannot inspect the line without root: " << std::strerror(errno);
	termios line{};
	ASSERT_EQ(::tcgetattr(probe, &line), 0);
	// Any of these flags would change or withhold bytes: canonical mode holds input back until a
	// line ends, echo returns the device its own data, and ICRNL turns the CR that ends a frame
	// into a newline.
	EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
	EXPECT_EQ(line.c_oflag & OPOST, 0u);
	EXPECT_EQ(line.c_iflag & (IXON | IXOFF | IXANY | ICRNL), 0u);
	// CSIZE is a field of several bits, so it is compared with CS8 as a whole instead of being
	// tested for non-zero.
	EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
	EXPECT_EQ(line.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
	EXPECT_NE(line.c_cflag & CSTOPB, 0u);
	EXPECT_EQ(line.c_cflag & CRTSCTS, 0u);
	EXPECT_EQ(::cfgetospeed(&line), static_cast<speed_t>(B115200));

	// The port is open, and the line is read back without turning the loop, so the setters must
	// apply their change at once.
	f.port->setNumberOfStopBits(1);
	f.port->setBaudRate(9600);
	ASSERT_EQ(::tcgetattr(probe, &line), 0);
	EXPECT_EQ(line.c_cflag & CSTOPB, 0u);
	EXPECT_EQ(::cfgetospeed(&line), static_cast<speed_t>(B9600));
	::close(probe);
	// A pty has no parity bit (the kernel clears it); that is no reason to fail.
	f.port->setParity(KXSerial::Parity::Even);
	RunLoop::runFor(0.02);
	EXPECT_EQ(f.recorder->count("error"), 0u);
}

TEST(SerialPort, WritesAreRefusedWhileClosed)
{
	Fixture f(answerQueries);
	EXPECT_FALSE(f.port->send(text("Q1\r")));
	EXPECT_FALSE(f.port->send(query("1")));
	f.open();
	EXPECT_TRUE(f.port->send(text("Qraw\r")));
	// The exact comparison also shows that the refused sends were dropped, not queued: a kept "Q1"
	// would have added its own answer.
	ASSERT_TRUE(RunLoop::runUntil([&] { return f.recorder->received == "@raw\r"; }, generous))
		<< f.recorder->received;
	f.port->close();
	EXPECT_FALSE(f.port->send(text("Q1\r")));
	EXPECT_FALSE(f.port->send(query("1")));
}

TEST(SerialPort, FramesPacketsSplitAcrossReadsAndMixedWithGarbage)
{
	Fixture f;
	// The frame may be at most 8 bytes long. "@1@09" with its CR is 6 bytes and would fit, yet the
	// expected packet starts at the later "@", so the frame nearest its end wins.
	auto frame = PacketDescriptor::withPrefix(text("@"), text("\r"), 8);
	auto ok = PacketDescriptor::withPacketData(text("OK"));
	f.port->startListening(frame);
	f.port->startListening(ok);
	f.port->startListening(frame); // listening twice changes nothing
	EXPECT_EQ(f.port->packetDescriptors(), (std::vector<PacketDescriptorPtr>{ frame, ok }));
	f.open();

	// Paced as a slow line carries them, so that the port reads the frames in pieces.
	f.peer.terminal().setWireTiming(9600);
	// Ends in the middle of a frame: "@AB" here and "CD" with a CR in the next write make one
	// packet of 6 bytes. The "O" before "@" is a false start for the "OK" descriptor.
	const std::string stream = "\x01zz@1@09\rjunkO@AB";
	f.peer.terminal().write(text(stream));
	f.peer.terminal().write(text("CD\rOK"), 2ms);
	ASSERT_TRUE(f.recorder->waitFor("packet", 3));
	RunLoop::runFor(0.02);
	EXPECT_EQ(f.recorder->received, stream + "CD\rOK") << "every byte reaches the data event";

	std::vector<std::pair<std::string, PacketDescriptorPtr>> packets;
	for (const auto &event : f.recorder->events) {
		if (event.kind == "packet")
			packets.emplace_back(event.data, event.descriptor);
	}
	const decltype(packets) expected = { { "@09\r", frame }, { "@ABCD\r", frame }, { "OK", ok } };
	EXPECT_EQ(packets, expected);

	f.port->stopListening(frame);
	EXPECT_EQ(f.port->packetDescriptors(), (std::vector<PacketDescriptorPtr>{ ok }));
	f.peer.terminal().write(text("@77\rOK"));
	// Three packets came earlier, so the fourth is the "OK" of this write; "@77" in front of it
	// must add none.
	ASSERT_TRUE(f.recorder->waitFor("packet", 4));
	RunLoop::runFor(0.02);
	EXPECT_EQ(f.recorder->events.back().data, "OK");
	EXPECT_EQ(f.recorder->count("packet"), 4u) << "a descriptor no longer listened to frames nothing";
}

TEST(SerialPort, OneFrameMatchesEveryDescriptorAndThePendingResponse)
{
	Fixture f([](const std::string &line) -> std::optional<std::string> {
		return line == "Q" ? std::optional<std::string>("@09\r") : std::nullopt;
	});
	auto frame = PacketDescriptor::withPrefix(text("@"), text("\r"), 4);
	// The size test comes first and protects the index. This descriptor matches the same bytes by
	// another route than the prefix and CR one.
	auto fourBytes = PacketDescriptor::withEvaluator(4, [](const Data &d) { return d.size() == 4 && d[3] == '\r'; });
	f.port->startListening(frame);
	f.port->startListening(fourBytes);
	f.open();
	auto request = SerialRequest::make(text("Q\r"), {}, 1.0, PacketDescriptor::withPrefix(text("@"), text("\r"), 4));
	ASSERT_TRUE(f.port->send(request));
	ASSERT_TRUE(f.recorder->waitFor("response"));
	RunLoop::runFor(0.02);
	// Listening descriptors report in the order they were added, and the response comes after
	// them, although all three matched the same four bytes.
	ASSERT_EQ(f.recorder->kinds(), (std::vector<std::string>{ "opened", "packet", "packet", "response" }));
	EXPECT_EQ(f.recorder->events[1].descriptor, frame);
	EXPECT_EQ(f.recorder->events[2].descriptor, fourBytes);
	EXPECT_EQ(f.recorder->events[3].request, request);
	for (std::size_t i = 1; i < 4; ++i)
		EXPECT_EQ(f.recorder->events[i].data, "@09\r");
}

TEST(SerialPort, RequestsGoOutOneAtATimeInOrder)
{
	constexpr auto answerDelay = 5ms;
	Fixture f(answerQueries, answerDelay);
	f.open();
	std::vector<SerialRequestPtr> requests;
	for (int i = 0; i < 5; ++i)
		requests.push_back(query(std::to_string(i)));
	// From another thread, as a connection's request worker hands them over.
	std::thread producer([&] {
		for (const auto &request : requests)
			EXPECT_TRUE(f.port->send(request));
	});
	// Joined before the loop turns, so all five requests are handed over before the first answer
	// can be delivered, and the queue is really put to use.
	producer.join();
	ASSERT_TRUE(f.recorder->waitFor("response", requests.size()));

	std::vector<SerialRequestPtr> answered;
	for (const auto &event : f.recorder->events) {
		if (event.kind == "response") {
			// The user info is the body given to query(), so request "3" must have received "@3"
			// with a CR. A wrong type would throw from the cast.
			EXPECT_EQ(event.data, "@" + std::any_cast<std::string>(event.request->userInfo()) + "\r");
			answered.push_back(event.request);
		}
	}
	EXPECT_EQ(answered, requests);
	EXPECT_EQ(f.peer.lines(), (std::vector<std::string>{ "Q0", "Q1", "Q2", "Q3", "Q4" }));
	// Each request is written only once the answer to the one before it (sent 5 ms after
	// that request arrived) has been read.
	const auto arrivals = f.peer.arrivals();
	for (std::size_t i = 1; i < arrivals.size(); ++i)
		EXPECT_GE(arrivals[i] - arrivals[i - 1], answerDelay) << "request " << i << " overtook an answer";
}

TEST(SerialPort, ResponseIsFramedAcrossReadsAfterGarbage)
{
	Fixture f([](const std::string &line) -> std::optional<std::string> {
		return line == "Q" ? std::optional<std::string>("x@") : std::nullopt;
	});
	f.open();
	auto request = query("", 2.0);
	ASSERT_TRUE(f.port->send(request));
	// Waits until the first piece has been read by itself, so the rest must join a frame begun in
	// an earlier read. The "x" before it must not end up in the response.
	ASSERT_TRUE(RunLoop::runUntil([&] { return f.recorder->received == "x@"; }, generous));
	f.peer.terminal().write(text("4"), 3ms);
	f.peer.terminal().write(text("2\r"), 3ms);
	ASSERT_TRUE(f.recorder->waitFor("response"));
	EXPECT_EQ(f.recorder->events.back().data, "@42\r");
	EXPECT_EQ(f.recorder->events.back().request, request);
}

TEST(SerialPort, UnansweredRequestTimesOutThenTheNextGoesOut)
{
	Fixture f([](const std::string &line) -> std::optional<std::string> {
		return line == "Qanswered" ? std::optional<std::string>("@ok\r") : std::nullopt;
	});
	f.open();
	auto silent = query("silent", 0.02);
	auto answered = query("answered", 1.0);
	// Taken before send(), so the measured time can only be longer than the real wait and the
	// lower bound stays valid.
	const auto sent = Clock::now();
	ASSERT_TRUE(f.port->send(silent));
	ASSERT_TRUE(f.port->send(answered));
	ASSERT_TRUE(f.recorder->waitFor("response"));
	ASSERT_EQ(f.recorder->kinds(), (std::vector<std::string>{ "opened", "timeout", "response" }));
	EXPECT_EQ(f.recorder->events[1].request, silent);
	EXPECT_GE(f.recorder->timeoutAt - sent, 20ms) << "a time-out never fires early";
	EXPECT_EQ(f.recorder->events[2].request, answered);
	EXPECT_EQ(f.peer.lines(), (std::vector<std::string>{ "Qsilent", "Qanswered" }));

	// A short time-out after a long one that ended early keeps its own interval.
	auto shortAfterLong = query("short", 0.03);
	const auto shortSent = Clock::now();
	ASSERT_TRUE(f.port->send(shortAfterLong));
	ASSERT_TRUE(f.recorder->waitFor("timeout", 2));
	EXPECT_EQ(f.recorder->events.back().request, shortAfterLong);
	EXPECT_GE(f.recorder->timeoutAt - shortSent, 30ms);
	EXPECT_LT(f.recorder->timeoutAt - shortSent, 500ms) << "not held back to the earlier request's deadline";
}

TEST(SerialPort, AnswerWaitingWhenTheTimeOutFiresStillCounts)
{
	Fixture f(answerQueries);
	f.open();
	for (int attempt = 0; attempt < 3; ++attempt) {
		auto request = query(std::to_string(attempt), 0.02);
		ASSERT_TRUE(f.port->send(request));
		// A busy main thread: by the time the loop turns, the answer is waiting and the
		// deadline has passed, both at once. (The peer answers as soon as it has the line.)
		const auto sent = Clock::now();
		// Sleeps without turning the loop, so the port cannot deliver anything meanwhile. The 5 s
		// limit keeps a lost line from hanging the test.
		while (f.peer.lines().size() <= std::size_t(attempt) && Clock::now() - sent < 5s)
			std::this_thread::sleep_for(1ms);
		// Twice the request's 20 ms time-out, so the deadline has surely passed when the loop
		// turns again.
		std::this_thread::sleep_for(40ms);
		// The log holds "opened" plus one response for each attempt so far: 2 entries in the first
		// round, 4 in the last.
		ASSERT_TRUE(RunLoop::runUntil([&] { return f.recorder->events.size() == std::size_t(attempt) + 2; },
					      generous));
		EXPECT_EQ(f.recorder->events.back().kind, "response");
		EXPECT_EQ(f.recorder->events.back().request, request);
	}
}

TEST(SerialPort, AnEventHandlerCanQueueTheNextRequest)
{
	Fixture f(answerQueries);
	f.open();
	// The first response lowers it to 19 and sends "19", and so on down to "1"; the last one
	// reaches 0 and sends nothing. With "start" that makes 20 requests and 20 responses.
	int remaining = 20;
	f.recorder->onResponse = [&](SerialPort &port) {
		if (--remaining > 0)
			port.send(query(std::to_string(remaining)));
	};
	ASSERT_TRUE(f.port->send(query("start")));
	ASSERT_TRUE(f.recorder->waitFor("response", 20));
	EXPECT_EQ(f.recorder->count("timeout"), 0u);
}

TEST(SerialPort, AHandlerRunningANestedLoopHearsNothingMoreOfThePortUntilItReturns)
{
	const GLibComplaints complaints;
	Fixture f([](const std::string &line) -> std::optional<std::string> {
		return line == "Qfirst" ? std::optional<std::string>("@first\r") : std::nullopt;
	});
	auto unsolicited = PacketDescriptor::withPrefix(text("!"), text("\r"), 16);
	f.port->startListening(unsolicited);
	f.open();
	auto silent = query("silent", 0.02);
	std::optional<std::size_t> heardDuringTheNestedLoop;
	bool handled = false;
	f.recorder->onResponse = [&](SerialPort &port) {
		// The recorder calls this hook for time-outs too, so the silent request would otherwise
		// start the whole scene a second time.
		if (std::exchange(handled, true))
			return;
		// Within the handler a packet arrives and the next request's deadline passes.
		const std::size_t before = f.recorder->events.size();
		ASSERT_TRUE(port.send(silent));
		f.peer.terminal().write(text("!late\r"));
		// The second line at the peer shows that the silent request was written while the handler
		// was still running, so its deadline can pass inside the nested loop.
		RunLoop::runUntil([&] { return f.peer.lines().size() == 2; }, generous);
		// Five times the 20 ms time-out, which leaves both events ample time to slip through if
		// the port did not hold them back.
		RunLoop::runFor(0.1);
		heardDuringTheNestedLoop = f.recorder->events.size() - before;
	};
	ASSERT_TRUE(f.port->send(query("first")));
	ASSERT_TRUE(f.recorder->waitFor("timeout"));
	ASSERT_TRUE(heardDuringTheNestedLoop);
	EXPECT_EQ(*heardDuringTheNestedLoop, 0u);
	// Afterwards both come, read first.
	ASSERT_EQ(f.recorder->kinds(), (std::vector<std::string>{ "opened", "response", "packet", "timeout" }));
	EXPECT_EQ(f.recorder->events[2].data, "!late\r");
	EXPECT_EQ(f.recorder->events[3].request, silent);
	EXPECT_EQ(complaints.messages(), std::vector<std::string>{});
}

TEST(SerialPort, CancelAndCloseDropRequestsWithoutEvents)
{
	// Both ways of dropping requests run through the same steps; only after a cancel is the port
	// still open for another request.
	for (const bool closeInstead : { false, true }) {
		SCOPED_TRACE(closeInstead ? "close" : "cancel");
		Fixture f(answerQueries);
		f.open();
		// The peer does answer, but the awaited data is "never", so the first request stays
		// pending and the other two stay in the queue.
		for (const char *body : { "1", "2", "3" })
			ASSERT_TRUE(f.port->send(query(body, 0.3, PacketDescriptor::withPacketData(text("never")))));
		// The peer's (unmatched) answer shows that the first request went out.
		ASSERT_TRUE(RunLoop::runUntil([&] { return !f.recorder->received.empty(); }, generous));
		if (closeInstead)
			f.port->close();
		else
			f.port->cancelAllQueuedRequests();
		// With time-outs of 0.3 s one after the other, 0.6 s would be enough for the pending
		// request and its successor to report, had they survived.
		RunLoop::runFor(0.6); // past the time-out of the pending one and of the next
		EXPECT_EQ(f.recorder->count("timeout"), 0u);
		EXPECT_EQ(f.recorder->count("response"), 0u);
		// The peer would have recorded "Q2" if ending the first request had let the next one out.
		EXPECT_EQ(f.peer.lines(), std::vector<std::string>{ "Q1" }) << "the queued ones never went out";
		if (!closeInstead) {
			auto next = query("next");
			ASSERT_TRUE(f.port->send(next));
			ASSERT_TRUE(f.recorder->waitFor("response"));
			EXPECT_EQ(f.recorder->events.back().request, next);
		}
	}
}

TEST(SerialPort, HangUpIsRemovalAndEndsEverything)
{
	Fixture f;
	auto frame = PacketDescriptor::withPrefix(text("#"), text("\r"), 8);
	f.port->startListening(frame);
	f.open();
	ASSERT_TRUE(f.port->send(query("pending", 1.0)));
	ASSERT_TRUE(RunLoop::runUntil([&] { return !f.peer.lines().empty(); }, generous));
	// Shows that reading works while a request is pending, since this packet belongs to the
	// listener and not to the request.
	f.peer.terminal().write(text("#last\r"));
	ASSERT_TRUE(f.recorder->waitFor("packet"));
	f.peer.terminal().unplug();
	ASSERT_TRUE(f.recorder->waitFor("removed"));
	EXPECT_FALSE(f.port->isOpen());
	// The time-out was already reported at the removal. Going past the original 1 s deadline shows
	// that it is not reported again.
	RunLoop::runFor(1.1); // past the pending request's own time-out
	EXPECT_EQ(f.recorder->kinds(), (std::vector<std::string>{ "opened", "packet", "removed", "timeout" }))
		<< "the request the device still owed ends once, right after the removal";
	EXPECT_FALSE(f.port->send(text("x")));
}

// A device that goes away owes every request an ending: the pending one and the queued ones
// each time out, in queue order, right after the removed event, however the removal is seen.
TEST(SerialPort, RemovalEndsPendingAndQueuedRequestsWithTimeOuts)
{
	for (const bool byManager : { false, true }) {
		SCOPED_TRACE(byManager ? "node removed" : "hang-up");
		Fixture f;
		f.open();
		std::vector<SerialRequestPtr> sent;
		for (const char *body : { "1", "2", "3" }) {
			// A time-out of 5 s is far beyond the 2 s bound checked below, so an ending that comes
			// in time must be caused by the removal.
			sent.push_back(query(body, 5.0));
			ASSERT_TRUE(f.port->send(sent.back()));
		}
		ASSERT_TRUE(RunLoop::runUntil([&] { return !f.peer.lines().empty(); }, generous));
		const auto removedAt = Clock::now();
		// The port is either told directly that its node is gone or finds the hang-up on the line
		// itself. Both must give the same events.
		if (byManager)
			f.port->markRemovedFromSystem();
		else
			f.peer.terminal().unplug();
		ASSERT_TRUE(f.recorder->waitFor("timeout", 3));
		EXPECT_LT(Clock::now() - removedAt, 2s) << "not the requests' own 5 s time-out";
		RunLoop::runFor(0.05);
		EXPECT_EQ(f.recorder->kinds(), (std::vector<std::string>{ "opened", "removed", "timeout", "timeout", "timeout" }));
		// Entries 0 and 1 are "opened" and "removed", so the time-outs start at index 2 and must
		// follow the order of sending.
		for (std::size_t i = 0; i < sent.size(); ++i)
			EXPECT_EQ(f.recorder->events[2 + i].request, sent[i]) << i;
		EXPECT_EQ(f.peer.lines(), std::vector<std::string>{ "Q1" }) << "nothing more is written";
		EXPECT_FALSE(f.port->send(query("late")));
	}
}

TEST(SerialPort, OpenedEventComesBeforeDataThatIsAlreadyWaiting)
{
	// Repeated because both sources are ready at once, and a wrong order might not show in a
	// single run.
	for (int attempt = 0; attempt < 5; ++attempt) {
		Fixture f;
		// Runs after the bytes have been added to received, so the "data" entry is in the log by
		// the time the wait below sees the full text.
		f.recorder->onData = [&] { f.recorder->events.push_back({ "data" }); };
		f.port->open();
		ASSERT_TRUE(f.port->isOpen());
		f.peer.terminal().write(text("hello"));
		// Let the bytes reach the line before the loop turns, so both are ready together.
		std::this_thread::sleep_for(20ms);
		ASSERT_TRUE(RunLoop::runUntil([&] { return f.recorder->received == "hello"; }, generous));
		ASSERT_FALSE(f.recorder->events.empty());
		EXPECT_EQ(f.recorder->events.front().kind, "opened");
		EXPECT_EQ(f.recorder->count("opened"), 1u);
	}
}

TEST(SerialPort, AnOpenedHandlerRunningANestedLoopGetsTheWaitingDataOnceAfterwards)
{
	// Outlives the fixtures made in the loop, so complaints raised while a port is being destroyed
	// are counted too.
	const GLibComplaints complaints;
	for (int attempt = 0; attempt < 5; ++attempt) {
		Fixture f;
		f.recorder->onData = [&] { f.recorder->events.push_back({ "data" }); };
		// Turns the loop from inside the opened event while "hello" is waiting. The data must not
		// be delivered within this handler, and not twice after it.
		f.recorder->onOpened = [] { RunLoop::runFor(0.05); };
		f.port->open();
		ASSERT_TRUE(f.port->isOpen());
		f.peer.terminal().write(text("hello"));
		// The data brings the opened event forward, so its handler's loop runs within a dispatch.
		std::this_thread::sleep_for(20ms);
		ASSERT_TRUE(RunLoop::runUntil([&] { return f.recorder->received == "hello"; }, generous));
		// Time for a repeated delivery to show; the exact log below allows a single "data" entry.
		RunLoop::runFor(0.02);
		EXPECT_EQ(f.recorder->kinds(), (std::vector<std::string>{ "opened", "data" }));
	}
	EXPECT_EQ(complaints.messages(), std::vector<std::string>{});
}

TEST(SerialPort, WireTraceLogsEveryChunkBothWays)
{
	std::mutex mutex;
	std::vector<std::string> wire;
	KXBase::LogSink::install([&](KXBase::LogLevel level, std::string_view library, std::string_view category,
				     std::string_view message) {
		// Other categories log through the same sink and are left out, so that only the traced
		// chunks are compared.
		if (category != "wire")
			return;
		EXPECT_EQ(level, KXBase::LogLevel::Info);
		EXPECT_EQ(library, "KXSerial");
		std::lock_guard lock(mutex);
		wire.emplace_back(message);
	});
	{
		Fixture f([](const std::string &line) -> std::optional<std::string> {
			return line == "R000" ? std::optional<std::string>("@09\r") : std::nullopt;
		});
		f.open();
		ASSERT_TRUE(f.port->send(text("R000\r")));
		ASSERT_TRUE(RunLoop::runUntil([&] { return f.recorder->received == "@09\r"; }, generous));
		const std::string name = f.port->name();
		// Declared after the fixture and so released before the fixture is destroyed. If the port
		// logged to the wire category on its way out, the sink would otherwise wait for this lock
		// forever.
		std::lock_guard lock(mutex);
		// A line holds the port's name, ">" for sent or "<" for received, the bytes in hex and
		// then as text. The CR, 0D in hex, has no printable form and appears as a dot.
		EXPECT_EQ(wire, (std::vector<std::string>{ name + " > 52 30 30 30 0D |R000.|", name + " < 40 30 39 0D |@09.|" }));
	}
	// The installed callback refers to the local mutex and vector, so it has to be replaced before
	// they go out of scope.
	KXBase::LogSink::install({});
}
