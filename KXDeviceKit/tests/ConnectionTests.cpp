/*
 * Runs a Connection over a serial port whose far end is a scripted peer, and checks ordering,
 * time-outs, closing, unplugging, opening and descriptor handlers. Many tests build a Link, which
 * opens the connection, and send through exchange, which also proves that the completion runs once
 * and on the main thread. Completions and handlers need the run loop to turn, so tests wait with
 * runUntil for something expected and with runFor for something that must not happen. The echo
 * script answers "Q1" with "@1", both ended by CR.
 */
#include "ScriptedPeer.h"

#include <KXBase/MainQueue.h>
#include <KXBase/RunLoop.h>
#include <KXDeviceKit/Connection.h>
#include <KXSerial/SerialPort.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace KXDeviceKit;
using KXBase::Data;
using KXBase::RunLoop;
using KXSerial::PacketDescriptor;

namespace {

Data text(std::string_view s) { return Data::fromString(s); }

using ListResult = KXBase::Result<std::vector<Data>, Connection::RequestError>;

/// A connection on a scripted peer, opened.
struct Link {
	explicit Link(ScriptedPeer::Script script = ScriptedPeer::echo)
		: peer(std::move(script)), connection(Connection::make(KXSerial::SerialPort::make(peer.path())))
	{
		EXPECT_TRUE(connection->open());
		// Let the opened event pass, so it cannot interfere with what a test does next.
		RunLoop::runFor(0.01);
	}

	/// Runs one exchange and waits for its single completion.
	ListResult exchange(std::vector<Data> packets, Connection::Resolve resolve = nullptr)
	{
		// The completion writes to these locals by reference, so it must not run after this
		// function has returned.
		std::optional<ListResult> result;
		int calls = 0;
		connection->sendRequest(std::move(packets), answers, std::move(resolve), [&](ListResult r) {
			EXPECT_TRUE(KXBase::MainQueue::isCurrentThread());
			++calls;
			result = std::move(r);
		});
		// Ten seconds is a ceiling for a hanging exchange; the wait ends as soon as the completion
		// has run.
		EXPECT_TRUE(RunLoop::runUntil([&] { return calls > 0; }, 10));
		RunLoop::runFor(0.05); // a second completion would show up here
		EXPECT_EQ(calls, 1);
		// If no completion came, the expectations above have already failed; the substitute error
		// spares the caller from reading an empty optional.
		return result.value_or(KXBase::Failure(Connection::RequestError::serialPortClosed));
	}

	// The peer must stay declared before the connection: the connection is built from its path,
	// and members are destroyed in reverse order, so the peer outlives it.
	ScriptedPeer peer;
	ConnectionPtr connection;
	// Shared by the exchanges of a link. The limit of 8 bytes leaves room for the longest answer
	// used here, "@late" with CR, which has 6.
	PacketDescriptorPtr answers = PacketDescriptor::withPrefix(text("@"), text("\r"), 8);
};

} // namespace

TEST(Connection, LineSettingsNameAndDescription)
{
	ScriptedPeer peer(ScriptedPeer::echo);
	auto port = KXSerial::SerialPort::make(peer.path());
	auto connection = Connection::make(port);
	// The test sets none of these itself, so they are the values the port has once a Connection
	// has been made for it.
	EXPECT_EQ(port->baudRate(), 115200u);
	EXPECT_EQ(port->numberOfStopBits(), 2);
	EXPECT_EQ(port->parity(), KXSerial::Parity::None);
	EXPECT_FALSE(connection->isOpen()) << "construction does not open";
	EXPECT_EQ(connection->name(), port->name());
	EXPECT_EQ(connection->description(), "KXDeviceKit.Connection");
}

TEST(Connection, AnswersArriveInOrderRawOrResolved)
{
	Link link;
	auto raw = link.exchange({ text("Q1\r"), text("Q22\r") });
	ASSERT_TRUE(raw) << toString(raw.error());
	EXPECT_EQ(*raw, (std::vector<Data>{ text("@1\r"), text("@22\r") }));

	auto resolved = link.exchange({ text("Q1\r"), text("Q22\r") },
				      [](const Data &answer) { return std::optional(answer.subdata(1, answer.size() - 2)); });
	ASSERT_TRUE(resolved) << toString(resolved.error());
	EXPECT_EQ(*resolved, (std::vector<Data>{ text("1"), text("22") }));
}

TEST(Connection, GarbageAroundAnswersIsSkipped)
{
	Link link([](const Data &request) -> std::optional<ScriptedPeer::Reply> {
		// The escape ends after 01 because z is not a hexadecimal digit, so this is three bytes of
		// noise in front of the "@".
		auto answer = text("\x01zz");
		answer.append(ScriptedPeer::echo(request)->bytes);
		return ScriptedPeer::Reply{ answer, {} };
	});
	auto result = link.exchange({ text("Q7\r"), text("Q8\r") });
	ASSERT_TRUE(result) << toString(result.error());
	EXPECT_EQ(*result, (std::vector<Data>{ text("@7\r"), text("@8\r") }));
}

TEST(Connection, RejectedAnswerEndsTheExchangeOnce)
{
	Link link;
	int resolveCalls = 0;
	// Accepts the first answer and refuses the second. The third request is there to show that its
	// answer no longer reaches resolve.
	auto result = link.exchange({ text("Q1\r"), text("QX\r"), text("Q3\r") }, [&](const Data &answer) {
		++resolveCalls;
		return answer == text("@X\r") ? std::nullopt : std::optional(answer);
	});
	ASSERT_FALSE(result);
	EXPECT_EQ(result.error(), Connection::RequestError::corruptedData);
	EXPECT_EQ(resolveCalls, 2) << "the third answer is ignored";
}

TEST(Connection, FirstTimeoutEndsTheExchangeOnce)
{
	// The first packet goes unanswered; the second is answered at once.
	Link link([](const Data &request) -> std::optional<ScriptedPeer::Reply> {
		if (request == text("Qsilent\r"))
			return std::nullopt;
		return ScriptedPeer::echo(request);
	});
	// The good second answer must not rescue the exchange or cause another completion; exchange
	// checks the latter.
	auto result = link.exchange({ text("Qsilent\r"), text("Q2\r") });
	ASSERT_FALSE(result);
	EXPECT_EQ(result.error(), Connection::RequestError::requestTimeout);
}

TEST(Connection, LateAnswerIsATimeoutAndDoesNotLeakIntoTheNextExchange)
{
	Link link([](const Data &request) -> std::optional<ScriptedPeer::Reply> {
		auto reply = ScriptedPeer::echo(request);
		// The delay has to exceed the time the connection allows for an answer, or the exchange
		// would succeed.
		if (request == text("Qlate\r"))
			reply->delay = std::chrono::milliseconds(60);
		return reply;
	});
	auto late = link.exchange({ text("Qlate\r") });
	ASSERT_FALSE(late);
	EXPECT_EQ(late.error(), Connection::RequestError::requestTimeout);
	// Lets the answer come in while no exchange is waiting. The next one uses the same descriptor,
	// so an answer kept back would show up as its first result.
	RunLoop::runFor(0.1); // the late answer arrives and must go nowhere
	auto next = link.exchange({ text("Q5\r") });
	ASSERT_TRUE(next);
	EXPECT_EQ(next->front(), text("@5\r"));
}

TEST(Connection, ExchangesReachThePortInCallOrder)
{
	Link link;
	std::vector<int> completed;
	// The requests are issued without waiting for one another, so the order must come from the
	// connection and not from the test.
	for (int i = 0; i < 5; ++i) {
		link.connection->sendRequest({ text("Q" + std::to_string(i) + "\r") }, link.answers, nullptr,
					     [&completed, i](ListResult r) {
						     EXPECT_TRUE(r);
						     completed.push_back(i);
					     });
	}
	ASSERT_TRUE(RunLoop::runUntil([&] { return completed.size() == 5; }, 10));
	EXPECT_EQ(completed, (std::vector<int>{ 0, 1, 2, 3, 4 }));
	auto requests = link.peer.requests();
	// Stops the test on a wrong count, since the loop below indexes the list.
	ASSERT_EQ(requests.size(), 5u);
	for (int i = 0; i < 5; ++i)
		EXPECT_EQ(requests[i], text("Q" + std::to_string(i) + "\r"));
}

TEST(Connection, ClosedPortCompletesLaterOnTheMainQueue)
{
	ScriptedPeer peer(ScriptedPeer::echo);
	auto connection = Connection::make(KXSerial::SerialPort::make(peer.path()));
	bool called = false;
	connection->sendRequest({ text("Q1\r") }, PacketDescriptor::withPrefix(text("@"), text("\r"), 8), nullptr,
				[&](ListResult result) {
					EXPECT_TRUE(KXBase::MainQueue::isCurrentThread());
					// ASSERT leaves only the lambda here; called then stays false and the wait
					// below reports a failure too.
					ASSERT_FALSE(result);
					EXPECT_EQ(result.error(), Connection::RequestError::serialPortClosed);
					called = true;
				});
	// The run loop has not turned since the request, so a true value would mean the completion ran
	// inside sendRequest.
	EXPECT_FALSE(called) << "never inside the call";
	EXPECT_TRUE(RunLoop::runUntil([&] { return called; }, 10));
	// sendData reports the closed port through its return value, whereas sendRequest does so
	// through the completion.
	EXPECT_FALSE(connection->sendData(text("Q1\r")));
	RunLoop::runFor(0.05);
	EXPECT_TRUE(peer.requests().empty()) << "nothing is written to a closed port";
}

TEST(Connection, SinglePacketFormDeliversTheAnswerItself)
{
	Link link;
	std::optional<KXBase::Result<Data, Connection::RequestError>> result;
	// A bare Data picks the form for one packet, whose result holds a Data and not a vector.
	link.connection->sendRequest(text("Q42\r"), link.answers, nullptr, [&](auto r) { result = std::move(r); });
	ASSERT_TRUE(RunLoop::runUntil([&] { return result.has_value(); }, 10));
	ASSERT_TRUE(*result);
	// The first star opens the optional, the second the result.
	EXPECT_EQ(**result, text("@42\r"));
}

TEST(Connection, CloseDropsExchangesUnderWay)
{
	Link link([](const Data &request) -> std::optional<ScriptedPeer::Reply> {
		auto reply = ScriptedPeer::echo(request);
		// Long enough that close comes before the first answer; shorter than that, the exchange
		// might finish and the test would prove nothing.
		reply->delay = std::chrono::milliseconds(100);
		return reply;
	});
	int calls = 0;
	bool closed = false;
	link.connection->setCloseHandler([&] { closed = true; });
	link.connection->sendRequest({ text("Q1\r"), text("Q2\r") }, link.answers, nullptr, [&](ListResult) { ++calls; });
	// Under way: the peer has read the first packet, and the worker, a pause later, has handed
	// the second to the port. The answers' 100 ms keep the exchange open well past that.
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	// Sleeps instead of running the loop, so the main thread handles no events between the request
	// and close. The deadline keeps a silent peer from hanging the test.
	while (link.peer.requests().empty() && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_FALSE(link.peer.requests().empty());
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	link.connection->close();
	EXPECT_FALSE(link.connection->isOpen());
	EXPECT_TRUE(RunLoop::runUntil([&] { return closed; }, 10));
	// Together with the 20 ms slept above, this outlasts the delay of 100 ms, so a completion
	// triggered by the delayed answer would be counted.
	RunLoop::runFor(0.1);
	EXPECT_EQ(calls, 0);
}

// A cable pulled while the device owes answers: the exchange still ends, once, as a time-out.
TEST(Connection, ExchangeUnpluggedMidWayTimesOutOnce)
{
	// The script is needed to build the link, but the peer it unplugs is part of that link. The
	// pointer is filled in afterwards, before the first request, and is declared first so that it
	// outlives the script.
	std::atomic<ScriptedPeer *> peer = nullptr;
	Link link([&peer](const Data &) -> std::optional<ScriptedPeer::Reply> {
		// Pulled well inside the first packet's 20 ms, once the worker has handed all three
		// packets to the port (1 ms apart).
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		peer.load()->pty().unplug();
		return std::nullopt;
	});
	peer = &link.peer;
	bool removed = false;
	link.connection->setRemovalHandler([&] { removed = true; });
	// Three packets are sent so that some are still owed an answer at the moment of the
	// unplugging.
	auto result = link.exchange({ text("Q1\r"), text("Q2\r"), text("Q3\r") });
	EXPECT_TRUE(removed) << "the removal comes first";
	ASSERT_FALSE(result);
	EXPECT_EQ(result.error(), Connection::RequestError::requestTimeout);
	// The peer saw the first packet alone; the other two were lost with the cable and must not
	// lead to further completions.
	EXPECT_EQ(link.peer.requests(), (std::vector<Data>{ text("Q1\r") }));
}

TEST(Connection, OpenWithCompletion)
{
	ScriptedPeer peer(ScriptedPeer::echo);
	auto connection = Connection::make(KXSerial::SerialPort::make(peer.path()));
	std::vector<bool> outcomes;
	connection->open([&](bool opened) { outcomes.push_back(opened); });
	EXPECT_TRUE(connection->isOpenning());
	// Starts as true so that a false afterwards proves the handler has run, and has run inside the
	// call.
	bool second = true;
	connection->open([&](bool opened) { second = opened; });
	EXPECT_FALSE(second) << "an open during a pending open answers false at once";
	ASSERT_TRUE(RunLoop::runUntil([&] { return !outcomes.empty(); }, 10));
	// A single entry also shows that the refused second open did not complete the first one again.
	EXPECT_EQ(outcomes, std::vector<bool>{ true }) << "the pending open completes with the port's outcome";
	EXPECT_FALSE(connection->isOpenning());

	// Starts as false for the same reason; the run loop does not turn before the check, so the
	// answer must come inside the call.
	bool third = false;
	connection->open([&](bool opened) { third = opened; });
	EXPECT_TRUE(third) << "an open port answers true at once";
}

TEST(Connection, FailedOpenAndStrayErrors)
{
	auto missing = Connection::make(KXSerial::SerialPort::make("/dev/kx-no-such-port"));
	std::optional<bool> outcome;
	missing->open([&](bool opened) { outcome = opened; });
	ASSERT_TRUE(RunLoop::runUntil([&] { return outcome.has_value(); }, 10));
	EXPECT_FALSE(*outcome);
	EXPECT_FALSE(missing->isOpenning());

	// An error while no open is pending changes nothing: the next open still works normally.
	EXPECT_FALSE(missing->open());
	RunLoop::runFor(0.05);
	EXPECT_FALSE(missing->isOpenning());
	bool called = false;
	// Had the earlier error left the connection in its opening state, this open would be answered
	// at once instead of being tried; both outcomes are false, so isOpenning is checked before.
	missing->open([&](bool opened) {
		called = true;
		EXPECT_FALSE(opened);
	});
	EXPECT_TRUE(RunLoop::runUntil([&] { return called; }, 10));
}

TEST(Connection, OpenUntilDoneFromAnotherThread)
{
	ScriptedPeer peer(ScriptedPeer::echo);
	auto connection = Connection::make(KXSerial::SerialPort::make(peer.path()));
	bool first = false, second = false;
	std::atomic<bool> done = false;
	// openUntilDone blocks its caller, so it runs on a thread of its own while the main thread
	// keeps the loop turning.
	std::thread opener([&] {
		first = connection->openUntilDone();
		second = connection->openUntilDone(); // open already: true without asking the port
		done = true;
		// Makes the waiting main thread look at done again without delay.
		RunLoop::wakeUp();
	});
	ASSERT_TRUE(RunLoop::runUntil([&] { return done.load(); }, 10));
	// Joining comes before first and second are read: they are plain variables written by the
	// other thread.
	opener.join();
	EXPECT_TRUE(first);
	EXPECT_TRUE(second);
	EXPECT_TRUE(connection->isOpen());
}

TEST(Connection, DescriptorHandlersAreReplacedAndRemoved)
{
	Link link;
	auto heartbeat = PacketDescriptor::withPacketData(text("#\r"));
	std::vector<std::string> seen;
	link.connection->addDescriptor(heartbeat, [&](const Data &) { seen.push_back("first"); });
	// The same descriptor object again: the new handler takes the place of the old one and the
	// count stays at 1.
	link.connection->addDescriptor(heartbeat, [&](const Data &) { seen.push_back("second"); });
	EXPECT_EQ(link.connection->descriptors().size(), 1u);
	link.peer.pty().write(text("#\r"));
	ASSERT_TRUE(RunLoop::runUntil([&] { return !seen.empty(); }, 10));
	EXPECT_EQ(seen, std::vector<std::string>{ "second" });

	// A descriptor the port listens for without a handler: its packets are dropped, and
	// removeDescriptor of a descriptor that was never added leaves the port alone.
	auto stranger = PacketDescriptor::withPacketData(text("!\r"));
	link.connection->serialPort()->startListening(stranger);
	link.connection->removeDescriptor(stranger);
	// Still 2: the descriptor started on the port itself is counted, and the removal above did not
	// stop it.
	EXPECT_EQ(link.connection->descriptors().size(), 2u);
	link.peer.pty().write(text("!\r"));
	RunLoop::runFor(0.05);

	link.connection->removeDescriptor(heartbeat);
	// The one left is the stranger, which removeAllDescriptors then clears as well.
	EXPECT_EQ(link.connection->descriptors().size(), 1u);
	link.connection->removeAllDescriptors();
	EXPECT_TRUE(link.connection->descriptors().empty());
	link.peer.pty().write(text("#\r"));
	RunLoop::runFor(0.05);
	// The last heartbeat was written after the removal, so the count stays where the first one
	// left it.
	EXPECT_EQ(seen.size(), 1u);
}

TEST(Connection, ReceivedDataAndRemovalHandlers)
{
	Link link;
	Data received;
	bool removed = false;
	// Appends because the five bytes may arrive in more than one piece; the wait below ends when
	// they are complete.
	link.connection->setReceivedDataHandler([&](const Data &data) { received.append(data); });
	link.connection->setRemovalHandler([&] { removed = true; });
	link.peer.pty().write(text("hello"));
	ASSERT_TRUE(RunLoop::runUntil([&] { return received.size() == 5; }, 10));
	EXPECT_EQ(received, text("hello"));
	link.peer.pty().unplug();
	EXPECT_TRUE(RunLoop::runUntil([&] { return removed; }, 10));
}

TEST(Connection, EqualOnlyToItself)
{
	ScriptedPeer peer(ScriptedPeer::echo);
	auto port = KXSerial::SerialPort::make(peer.path());
	// Both share one port, so equality has to go by the connection and not by what it is connected
	// to.
	auto a = Connection::make(port), b = Connection::make(port);
	EXPECT_NE(a, b);
	EXPECT_NE(std::hash<ConnectionPtr>()(a), std::hash<ConnectionPtr>()(b));
	EXPECT_EQ(toString(Connection::RequestError::requestTimeout), std::string("requestTimeout"));
}

TEST(ConnectionDeathTest, EmptyPacketListStops)
{
	ScriptedPeer peer(ScriptedPeer::echo);
	auto connection = Connection::make(KXSerial::SerialPort::make(peer.path()));
	// The statement runs in a child process, which leaves the test itself running when it stops.
	// The vector type is written out to select the form that takes a list. The pattern is a
	// regular expression, hence the escaped brackets.
	EXPECT_DEATH(connection->sendRequest(std::vector<Data>{}, PacketDescriptor::withPacketData(text("x")), nullptr,
					     [](ListResult) {}),
		     "Connection.cpp:[0-9]+ \\[sendRequest\\(_:descriptor:resolve:_:\\)\\] `dataArray` cannot be empty");
}

TEST(ConnectionDeathTest, OpenUntilDoneOnTheMainThreadStops)
{
	ScriptedPeer peer(ScriptedPeer::echo);
	auto connection = Connection::make(KXSerial::SerialPort::make(peer.path()));
	// The test body runs on the main thread, the one that must turn the loop for an open to
	// finish; waiting there could not end.
	EXPECT_DEATH(connection->openUntilDone(), "\\[openUntilDone\\(\\)\\] would wait for ever on the main thread");
}
