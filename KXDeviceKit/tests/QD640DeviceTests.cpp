// The stage controller device against its firmware simulator over a pseudo-terminal:
// identification, construction, activation, frames, deactivation and actions.
#include <KXDeviceKit/QD640.h>
#include <KXDeviceKit/QD640Delegate.h>

#include <KXBase/MainQueue.h>
#include <KXBase/RunLoop.h>
#include <KXSerial/SerialPort.h>
#include <KXSimulators/StageSimulator.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace KXDeviceKit;
using KXBase::RunLoop;
using KXSimulators::StageSimulator;
using A = QD640Attribute;
using Act = QD640Action;

namespace {

// Upper limit in seconds for waits that end as soon as their condition holds, so a large value
// costs time only when a test is about to fail.
constexpr double generous = 10.0;

/// Records the delegate calls in order, with what the device knew at the time.
class Recorder : public QD640Delegate
{
public:
	// The flag carries the success of an activation or deactivation report and stays false for an
	// update, which fills the attribute instead.
	struct Call {
		std::string what;
		bool flag = false;
		std::optional<A> attribute;
		bool wasActive = false;
	};

	void deviceDidActivate(QD640 &device, bool success) override
	{
		EXPECT_TRUE(KXBase::MainQueue::isCurrentThread());
		calls.push_back({ "activate", success, std::nullopt, device.isActive() });
	}
	void deviceDidDeactivate(QD640 &device, bool success) override
	{
		calls.push_back({ "deactivate", success, std::nullopt, device.isActive() });
	}
	void deviceDidUpdate(QD640 &device, A attribute) override
	{
		EXPECT_TRUE(KXBase::MainQueue::isCurrentThread());
		calls.push_back({ "update", false, attribute, device.isActive() });
	}

	std::size_t count(std::string_view what) const
	{
		return static_cast<std::size_t>(
			std::count_if(calls.begin(), calls.end(), [&](const Call &c) { return c.what == what; }));
	}

	std::vector<Call> calls;
};

// Gives a packet in the form the simulator lists it, so a read sent as @240060 and a CR becomes
// @240060. The packet must not be empty, since pop_back on an empty string is undefined.
std::string requestText(const QD640Packet &packet)
{
	std::string text = packet.data().toString();
	text.pop_back(); // the simulator lists requests without their CR
	return text;
}

/// A simulator, a connection on its pty, and (once identified) the device with a recorder.
class QD640DeviceTest : public testing::Test
{
protected:
	void SetUp() override
	{
		port = KXSerial::SerialPort::make(simulator.slavePath(), 0x10C4, 0xEA60);
		connection = Connection::make(port);
		ASSERT_TRUE(connection->open());
		RunLoop::runFor(0.01);
	}

	IdentificationInfo identify()
	{
		std::optional<IdentificationInfo> info;
		int calls = 0;
		QD640::identify(connection, [&](IdentificationInfo table) {
			EXPECT_TRUE(KXBase::MainQueue::isCurrentThread());
			++calls;
			info = std::move(table);
		});
		EXPECT_TRUE(RunLoop::runUntil([&] { return calls > 0; }, generous));
		// Runs on after the first report, so that a second call of the completion would be
		// counted.
		RunLoop::runFor(0.05);
		EXPECT_EQ(calls, 1);
		// If no report came in time the result is an empty table, from which QD640::make builds no
		// device.
		return info.value_or(IdentificationInfo{});
	}

	/// Identifies, builds the device and registers its listener, as the device center does.
	void makeDevice()
	{
		device = QD640::make(connection, identify());
		ASSERT_TRUE(device);
		device->registerDescriptors();
		device->setDelegate(recorder);
		// Drops the two identification reads, so a test sees just the requests made after this
		// point.
		simulator.clearRequests();
	}

	/// Runs activate() to its report; the completion's flag.
	std::optional<bool> activate()
	{
		// Stays empty on a time-out, and an empty optional equals neither true nor false, so
		// callers comparing with false do not mistake a missing report for a failed activation.
		std::optional<bool> result;
		device->activate([&](bool success) {
			// Asks whether a result is present, not what it is, so a second call is caught even
			// when the first one reported false.
			EXPECT_FALSE(result) << "one completion";
			result = success;
		});
		// The delegate count is cumulative. After an earlier activation it is already above zero
		// and the wait ends with the completion alone, unless recorder->calls was cleared first.
		EXPECT_TRUE(RunLoop::runUntil([&] { return result.has_value() && recorder->count("activate") > 0; },
					      generous));
		return result;
	}

	/// Waits until the simulator has received at least n requests.
	bool waitForRequests(std::size_t n)
	{
		// Counts from the last clearRequests(), not from the start of the test.
		return RunLoop::runUntil([&] { return simulator.requests().size() >= n; }, generous);
	}

	std::size_t countRequest(const std::string &request) const
	{
		const auto all = simulator.requests();
		return static_cast<std::size_t>(std::count(all.begin(), all.end(), request));
	}

	// Members are destroyed in reverse order, so the fixture's references to the device,
	// connection and port go before the simulator at the other end of the line. The simulator also
	// has to come first because SetUp needs its path.
	StageSimulator simulator;
	KXSerial::SerialPortPtr port;
	ConnectionPtr connection;
	std::shared_ptr<QD640> device;
	std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

// The two writes differ in the last digit alone: 1 opens an activation, 0 follows a deactivation
// of an active device or a failed load.
const std::string remoteConnectOn = "@03004200000001";
const std::string remoteConnectOff = "@03004200000000";

} // namespace

TEST_F(QD640DeviceTest, IdentificationReadsBothTextsAndBuildsTheDevice)
{
	const auto info = identify();
	EXPECT_EQ(info, (IdentificationInfo{ { "serialNumber", simulator.serialNumber() },
					     { "version", simulator.version() } }));
	EXPECT_EQ(simulator.requests(), (std::vector<std::string>{ "@240060", "@240061" }));

	// This local hides the fixture's member. Its listener is never registered, so the serial
	// number and version below can come from the table alone, while the attribute values stay
	// empty.
	const auto device = QD640::make(connection, info);
	ASSERT_TRUE(device);
	EXPECT_EQ(device->name(), "QD640");
	EXPECT_EQ(device->deviceType(), DeviceType::QD640);
	EXPECT_EQ(device->serialNumber(), simulator.serialNumber());
	EXPECT_EQ(device->version(), simulator.version());
	EXPECT_FALSE(device->isActive());
	EXPECT_TRUE(device->attributeValues().empty());
	EXPECT_TRUE(device->leftCornerStatus().empty());
	EXPECT_EQ(device->connection(), connection);
	EXPECT_EQ(QD640::kind().type, DeviceType::QD640);
}

TEST_F(QD640DeviceTest, IdentificationIgnoresFramesOfOtherRegisters)
{
	// A drive moving while the port is probed: its position frames are no answer to the reads.
	// (Streamed frames are queued on the line, so the answer follows the last of them: a short
	// stream keeps it inside the answer time-out.)
	simulator.streamPositionFrames(StageSimulator::singleDriveGetBlocks[0], 10, std::chrono::milliseconds(1));
	const auto info = identify();
	EXPECT_EQ(info, (IdentificationInfo{ { "serialNumber", simulator.serialNumber() },
					     { "version", simulator.version() } }));
}

TEST_F(QD640DeviceTest, ConstructionFailsWithoutBothTexts)
{
	// The last row has both keys but a number as the version: the type of an entry counts, not
	// just its presence.
	const std::vector<std::pair<const char *, IdentificationInfo>> cases{
		{ "empty", {} },
		{ "no version", { { "serialNumber", std::string("QD640-1") } } },
		{ "no serial number", { { "version", std::string("2.1") } } },
		{ "version not text", { { "serialNumber", std::string("QD640-1") }, { "version", std::int64_t(2) } } },
	};
	for (const auto &[why, info] : cases)
		EXPECT_FALSE(QD640::make(connection, info)) << why;

	// A controller that does not answer its version read is not identified.
	simulator.ignoreReads(StageSimulator::versionRegister);
	// A read without an answer does not hold back the report. It leaves its key out of the table,
	// and the construction then fails on the gap.
	const auto info = identify();
	EXPECT_EQ(info.count("serialNumber"), 1u);
	EXPECT_EQ(info.count("version"), 0u);
	EXPECT_FALSE(QD640::make(connection, info));
}

TEST_F(QD640DeviceTest, ActivationLoadsEveryAttributeAndAllCornersThenReportsFrames)
{
	makeDevice();
	// Corners are numbered from 0, so 1 is topRight and 3 is bottomRight. The other two keep the
	// simulator's initial state, which the expected map below shows as on.
	simulator.setCornerState(1, true);
	simulator.setCornerState(3, false);

	EXPECT_EQ(activate(), true);
	EXPECT_TRUE(device->isActive());
	const auto values = device->attributeValues();
	// The size rules out additional values, and the loop after it rules out that one attribute is
	// missing while another took its place.
	EXPECT_EQ(values.size(), 48u);
	for (const A &attribute : QD640::activationAttributes)
		EXPECT_EQ(values.count(attribute), 1u) << attribute.description();
	EXPECT_EQ(device->leftCornerStatus(),
		  (std::map<QD640LedCorner, bool>{ { QD640LedCorner::topLeft, true }, { QD640LedCorner::topRight, true }, { QD640LedCorner::bottomLeft, true }, { QD640LedCorner::bottomRight, false } }));
	EXPECT_EQ(device->attributeValue(A::serialNumber()), A::Value(simulator.serialNumber()));
	EXPECT_EQ(device->attributeValue(A::isActive()), A::Value(true));
	EXPECT_EQ(device->attributeValue(A::selectedAxis()), A::Value(QD640Axis::x));
	EXPECT_EQ(device->exposureLevelString(), "AUTO");

	// The wire: RemoteConnectStatus 1, the 48 reads in order, the four corner selections.
	std::vector<std::string> expected{ remoteConnectOn };
	// The first packet stands for each attribute and each corner. As the whole list is compared,
	// an additional, missing or reordered request fails the test: 1 + 48 + 4 = 53 entries.
	for (const A &attribute : QD640::activationAttributes)
		expected.push_back(requestText(attribute.packets().at(0)));
	for (QD640LedCorner corner : allQD640LedCorners)
		expected.push_back(requestText(Act::setLedCorner(corner).packets().at(0)));
	EXPECT_EQ(simulator.requests(), expected);
	EXPECT_EQ(simulator.registerValue(StageSimulator::remoteConnectStatusRegister), 1);

	// Nothing was reported while loading; the report came once, after the completion.
	ASSERT_EQ(recorder->calls.size(), 1u);
	EXPECT_EQ(recorder->calls[0].what, "activate");
	EXPECT_TRUE(recorder->calls[0].flag);

	// Frames after activation are stored and reported; frames that name no attribute or carry
	// no decodable value are dropped silently.
	simulator.sendFrame(0x2A3, "00000010"); // DefaultStep: no attribute
	simulator.sendFrame(0x2A0, "0000ZZZZ"); // not a number
	// Sent last on purpose: once this value, 0x3E8 or 1000, is reported, the two frames before it
	// have already passed through, and a single update proves that they were dropped.
	simulator.sendFrame(0x2A0, "000003E8");
	ASSERT_TRUE(RunLoop::runUntil([&] { return recorder->count("update") >= 1; }, generous));
	RunLoop::runFor(0.05);
	ASSERT_EQ(recorder->count("update"), 1u);
	EXPECT_EQ(recorder->calls.back().attribute, A::position(QD640Axis::x));
	EXPECT_EQ(device->attributeValue(A::position(QD640Axis::x)), A::Value(std::int64_t(1000)));

	// Activating an active device reports true at once and writes nothing.
	simulator.clearRequests();
	EXPECT_EQ(activate(), true);
	EXPECT_EQ(recorder->count("activate"), 2u);
	// Leaves time for a stray write to reach the simulator before the list is checked for being
	// empty.
	RunLoop::runFor(0.05);
	EXPECT_TRUE(simulator.requests().empty());
}

TEST_F(QD640DeviceTest, ActivationFailsWhenAReadOrACornerIsMissing)
{
	struct Case {
		const char *why;
		std::function<void(StageSimulator &)> fault;
	};
	const std::vector<Case> cases{
		{ "lens type never answered", [](StageSimulator &s) { s.ignoreReads(StageSimulator::lensTypeRegister); } },
		// The first read's value also comes with the frame that answers the RemoteConnectStatus
		// write, so it takes two answers to lose one value.
		{ "first two answers dropped", [](StageSimulator &s) { s.dropAnswers(2); } },
		{ "first two answers corrupted", [](StageSimulator &s) { s.corruptAnswers(2); } },
		{ "bottomLeft corner not reported", [](StageSimulator &s) { s.silenceCorner(2); } },
	};
	// One device goes through all the cases, so each round also shows that a failed activation
	// does not prevent another attempt.
	makeDevice();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		// These two faults last until they are lifted, so the previous round's must be removed
		// here. The dropped and corrupted answers are limited by their count.
		simulator.ignoreReads(std::nullopt);
		simulator.silenceCorner(std::nullopt);
		c.fault(simulator);
		simulator.clearRequests();
		// Makes activate() wait for this round's delegate report rather than find the previous
		// one.
		recorder->calls.clear();

		EXPECT_EQ(activate(), false);
		EXPECT_FALSE(device->isActive());
		// Emptied by the failure; only the controller's answer to RemoteConnectStatus 0 may have
		// come in since.
		const auto values = device->attributeValues();
		EXPECT_TRUE(values.empty() ||
			    values == (std::map<A, A::Value>{ { A::isActive(), A::Value(false) } }));
		EXPECT_TRUE(device->leftCornerStatus().empty());
		// The failure may be reported before the closing write has reached the simulator, so the
		// write is waited for before the requests are counted.
		ASSERT_TRUE(RunLoop::runUntil(
			[&] {
				const auto requests = simulator.requests();
				return !requests.empty() && requests.back() == remoteConnectOff;
			},
			generous));
		EXPECT_EQ(simulator.requests().front(), remoteConnectOn);
		EXPECT_EQ(countRequest(remoteConnectOff), 1u);
		ASSERT_EQ(recorder->calls.size(), 1u);
		EXPECT_EQ(recorder->calls[0].what, "activate");
		EXPECT_FALSE(recorder->calls[0].flag);
	}
}

TEST_F(QD640DeviceTest, ActivationSurvivesSplitAndLateAnswers)
{
	// A late answer misses its exchange but still reaches the frame listener, which is where
	// values are stored; split answers are reassembled by the framing.
	makeDevice();
	simulator.splitAnswers(5);
	// The garbage ends with bytes that open and close like a frame but hold no digits, so the
	// framing has to recover from a false start as well as from stray bytes.
	simulator.insertGarbage(KXBase::Data{ 0x00, 0xFF, '@', 'Z', 'Z', '\r' });
	EXPECT_EQ(activate(), true);
	// Deactivation empties the values, so the 48 counted after the next activation come from that
	// load and not from this one.
	device->deactivate();
	RunLoop::runUntil([&] { return recorder->count("deactivate") == 1; }, generous);

	simulator.delayAnswers(2, std::chrono::milliseconds(30));
	EXPECT_EQ(activate(), true);
	EXPECT_EQ(device->attributeValues().size(), 48u);
	device->deactivate();
	RunLoop::runUntil([&] { return recorder->count("deactivate") == 2; }, generous);

	// At the real line's pace (115200 baud, 11 bits a byte) the load still fits its pacing.
	simulator.setWireTiming(true);
	// On such a line the eight characters of a read like @240060 with its CR take 88 bits, about
	// 0.76 ms.
	EXPECT_EQ(activate(), true);
	EXPECT_EQ(device->attributeValues().size(), 48u);
}

TEST_F(QD640DeviceTest, CornerStateIsBookedToTheLastReportedCorner)
{
	makeDevice();
	// No corner known yet: the state is stored, the corners stay as they are.
	simulator.sendFrame(StageSimulator::ledCornerStateRegister, "00000001");
	ASSERT_TRUE(RunLoop::runUntil([&] { return device->attributeValue(A::ledCornerState()).has_value(); }, generous));
	EXPECT_EQ(device->attributeValue(A::ledCornerState()), A::Value(true));
	EXPECT_TRUE(device->leftCornerStatus().empty());

	// Each state frame belongs to the corner named just before it: corner 1 with state 1 turns
	// topRight on, corner 3 with state 0 turns bottomRight off. Swapping a pair would book the
	// state to the wrong corner.
	simulator.sendFrame(StageSimulator::ledCornerRegister, "00000001");
	simulator.sendFrame(StageSimulator::ledCornerStateRegister, "00000001");
	simulator.sendFrame(StageSimulator::ledCornerRegister, "00000003");
	simulator.sendFrame(StageSimulator::ledCornerStateRegister, "00000000");
	ASSERT_TRUE(RunLoop::runUntil([&] { return device->leftCornerStatus().size() == 2; }, generous));
	EXPECT_EQ(device->leftCornerStatus(),
		  (std::map<QD640LedCorner, bool>{ { QD640LedCorner::topRight, true },
						   { QD640LedCorner::bottomRight, false } }));
	// Inactive: stored silently.
	RunLoop::runFor(0.05);
	EXPECT_EQ(recorder->count("update"), 0u);
}

TEST_F(QD640DeviceTest, ExposureLevelText)
{
	makeDevice();
	EXPECT_FALSE(device->exposureLevelString()) << "no level known";
	// The text is the stored value minus 10 with its sign, and 10 itself reads AUTO: 0x13 is 19
	// and gives +9. The rows 0x14 and -1 lie just outside the range 0 to 19 and have no text.
	const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases{
		{ "0000000A", "AUTO" },
		{ "00000000", "-10" },
		{ "00000013", "+9" },
		{ "00000014", std::nullopt },
		{ "-0000001", std::nullopt },
		{ "00000009", "-1" },
	};
	for (const auto &[value, expected] : cases) {
		simulator.sendFrame(StageSimulator::exposureLevelRegister, value);
		const auto level = std::stoll(value, nullptr, 16);
		// Waits for the raw value, because a level outside the range is stored although it has no
		// text. Neighbouring rows must differ, or the wait would end on the value of the row
		// before.
		ASSERT_TRUE(RunLoop::runUntil(
			[&] { return device->attributeValue(A::exposureLevel()) == A::Value(std::int64_t(level)); }, generous));
		EXPECT_EQ(device->exposureLevelString(), expected) << value;
	}
}

TEST_F(QD640DeviceTest, DeactivationForgetsValuesButKeepsCorners)
{
	makeDevice();
	// Inactive: nothing written, still true.
	std::optional<bool> result;
	device->deactivate([&](bool success) { result = success; });
	ASSERT_TRUE(RunLoop::runUntil([&] { return result.has_value() && recorder->count("deactivate") == 1; }, generous));
	EXPECT_EQ(result, true);
	RunLoop::runFor(0.05);
	EXPECT_TRUE(simulator.requests().empty());

	ASSERT_EQ(activate(), true);
	simulator.clearRequests();
	// The first deactivation left true here, which would satisfy half of the wait below before the
	// second one has reported.
	result.reset();
	device->deactivate([&](bool success) { result = success; });
	// These checks run before the loop turns again: the state and the values change inside
	// deactivate() itself, while its completion comes later.
	EXPECT_FALSE(device->isActive());
	EXPECT_TRUE(device->attributeValues().empty());
	EXPECT_EQ(device->leftCornerStatus().size(), 4u);
	ASSERT_TRUE(RunLoop::runUntil([&] { return result.has_value() && recorder->count("deactivate") == 2; }, generous));
	EXPECT_EQ(result, true);
	// The completion does not show that the write has arrived at the simulator, so that is waited
	// for separately.
	ASSERT_TRUE(waitForRequests(1));
	EXPECT_EQ(simulator.requests(), (std::vector<std::string>{ remoteConnectOff }));

	// Frames still update the values, silently.
	const auto updates = recorder->count("update");
	simulator.sendFrame(0x2A0, "00000005");
	ASSERT_TRUE(RunLoop::runUntil([&] { return device->attributeValue(A::position(QD640Axis::x)).has_value(); }, generous));
	RunLoop::runFor(0.05);
	EXPECT_EQ(recorder->count("update"), updates);
	EXPECT_EQ(device->leftCornerStatus().size(), 4u);
}

// The reports that deactivate() and activate() on an active device schedule run in every case,
// also when the application lets go of the device right after asking.
TEST_F(QD640DeviceTest, ReportsRunAfterTheApplicationReleasedTheDevice)
{
	struct Case {
		const char *what;
		std::function<void(QD640 &, BaseDevice::ActivationCompletion)> ask;
		const char *delegateCall;
	};
	const Case cases[] = {
		{ "deactivate", [](QD640 &d, BaseDevice::ActivationCompletion c) { d.deactivate(std::move(c)); }, "deactivate" },
		{ "activate while active", [](QD640 &d, BaseDevice::ActivationCompletion c) { d.activate(std::move(c)); },
		  "activate" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		makeDevice();
		ASSERT_EQ(activate(), true);
		// The activation's own report must go, or it would end the wait below and be counted with
		// the report under test.
		recorder->calls.clear();
		std::weak_ptr<QD640> weak = device;
		std::optional<bool> result;
		c.ask(*device, [&](bool success) { result = success; });
		// Gives up the test's only owning reference while the report is still pending. The weak
		// pointer shows later that whatever kept the device alive for the report has let go of it
		// too.
		device.reset();
		EXPECT_TRUE(RunLoop::runUntil([&] { return result.has_value() && !recorder->calls.empty(); }, generous));
		EXPECT_EQ(result, true);
		ASSERT_EQ(recorder->calls.size(), 1u);
		EXPECT_EQ(recorder->calls[0].what, c.delegateCall);
		EXPECT_TRUE(recorder->calls[0].flag);
		// Lets the loop finish the call that delivered the report, so a reference held by that
		// call is gone before the check.
		RunLoop::runFor(0.05);
		EXPECT_TRUE(weak.expired()) << "released once the report has run";
	}
}

TEST_F(QD640DeviceTest, ActionsAreWrittenOnlyWhileActive)
{
	makeDevice();
	device->performAction(Act::goForward(QD640Axis::x));
	device->performAction(Act::ejectTray());
	RunLoop::runFor(0.1);
	EXPECT_TRUE(simulator.requests().empty()) << "dropped while inactive";

	ASSERT_EQ(activate(), true);
	simulator.clearRequests();
	const std::vector<Act> actions{
		Act::setSpeed(QD640Axis::y, QD640MotorMode::accel, 20),
		Act::selectAxis(QD640Axis::sens),
		Act::goBackward(QD640Axis::xy), // no packet
		Act::setLedCornerState(QD640LedCornerState::toggle),
		Act::nextExposureLevel(true),
		Act::nextExposureLevel(false),
		Act::setPosition(QD640Axis::lens, 1000),
		Act::ejectTray(),
	};
	std::vector<std::string> expected;
	// The expected text comes from the actions' own packets, so this checks that they are all
	// written and in order, not how they are encoded. The action without a packet adds nothing to
	// the list.
	for (const Act &action : actions) {
		device->performAction(action);
		for (const auto &packet : action.packets())
			expected.push_back(requestText(packet));
	}
	ASSERT_TRUE(waitForRequests(expected.size()));
	RunLoop::runFor(0.05);
	EXPECT_EQ(simulator.requests(), expected);

	// The controller's frames keep the device current.
	const auto current = [&](const A &attribute, const A::Value &value) {
		return RunLoop::runUntil([&] { return device->attributeValue(attribute) == value; }, generous);
	};
	EXPECT_TRUE(current(A::selectedAxis(), A::Value(QD640Axis::sens)));
	// The level starts at 10, the AUTO setting, and the true and false calls together move it by a
	// single step to 11.
	EXPECT_TRUE(current(A::exposureLevel(), A::Value(std::int64_t(11))));
	EXPECT_TRUE(current(A::position(QD640Axis::lens), A::Value(std::int64_t(1000))));
	EXPECT_TRUE(current(A::trayState(), A::Value(QD640TrayState::ejected)));
	// The sweep left bottomRight selected, and it was off.
	EXPECT_TRUE(current(A::ledCornerState(), A::Value(true)));
	EXPECT_EQ(device->leftCornerStatus().at(QD640LedCorner::bottomRight), true);
	EXPECT_GT(recorder->count("update"), 4u);

	// The tray closes through its closing state; a drive moves on go and holds on stop.
	device->performAction(Act::closeTray());
	// The closing state is passing, so it has to be waited for before the closed one. Checking
	// just the end would miss a device that skipped it.
	EXPECT_TRUE(current(A::trayState(), A::Value(QD640TrayState::closing)));
	EXPECT_TRUE(current(A::trayState(), A::Value(QD640TrayState::closed)));
	// Gives -1 while no position is stored, since std::get must not be reached through an empty
	// optional.
	const auto xPosition = [&] {
		const auto value = device->attributeValue(A::position(QD640Axis::x));
		return value ? std::get<std::int64_t>(*value) : -1;
	};
	const auto start = xPosition();
	device->performAction(Act::goForward(QD640Axis::x));
	ASSERT_TRUE(RunLoop::runUntil([&] { return xPosition() > start; }, generous));
	device->performAction(Act::stop(QD640Axis::x));
	// Position frames sent before the stop took effect may still be on their way, so the resting
	// position is read after they have had time to arrive.
	RunLoop::runFor(0.1);
	const auto stopped = xPosition();
	RunLoop::runFor(0.1);
	EXPECT_EQ(xPosition(), stopped);
	// The device's last stored position must equal the controller's own register, so the final
	// position frame was not lost.
	EXPECT_EQ(simulator.registerValue(StageSimulator::singleDriveGetBlocks[0]), stopped);
}

TEST_F(QD640DeviceTest, SecondActivationWhileLoadingIsRefused)
{
	makeDevice();
	std::vector<bool> results;
	// The loop does not run between the two calls, so the second is certain to find the first load
	// unfinished. Both completions write to one list, which also records their order.
	device->activate([&](bool success) { results.push_back(success); });
	device->activate([&](bool success) { results.push_back(success); });
	ASSERT_TRUE(RunLoop::runUntil([&] { return results.size() == 2; }, generous));
	EXPECT_EQ(results, (std::vector<bool>{ false, true })) << "the refusal comes first, the load succeeds";
	// The refused call leaves the line alone: one opening write, made by the load that succeeds.
	EXPECT_EQ(countRequest(remoteConnectOn), 1u);
	EXPECT_EQ(device->attributeValues().size(), 48u);
}

TEST_F(QD640DeviceTest, DeactivationDuringTheLoadMakesTheActivationFail)
{
	makeDevice();
	std::vector<std::string> events;
	device->activate([&](bool success) { events.push_back(success ? "activated" : "activation failed"); });
	// Five requests are the opening write and the first four of the 48 reads, so the deactivation
	// falls in the middle of the load.
	ASSERT_TRUE(RunLoop::runUntil([&] { return simulator.requests().size() >= 5; }, generous));
	device->deactivate([&](bool success) { events.push_back(success ? "deactivated" : "deactivation failed"); });
	ASSERT_TRUE(RunLoop::runUntil([&] { return events.size() == 2; }, generous));
	RunLoop::runUntil([&] { return countRequest(remoteConnectOff) > 0; }, generous);

	EXPECT_EQ(events, (std::vector<std::string>{ "deactivated", "activation failed" }));
	EXPECT_FALSE(device->isActive()) << "a deactivated device must not turn active when its load ends";
	// The load that ends in failure afterwards must not send a second closing write on top of the
	// one from deactivate().
	EXPECT_EQ(countRequest(remoteConnectOff), 1u);
}

TEST_F(QD640DeviceTest, ReleasingTheDeviceDuringTheLoadEndsItQuietly)
{
	makeDevice();
	bool completed = false;
	device->activate([&](bool) { completed = true; });
	RunLoop::runUntil([&] { return simulator.requests().size() >= 5; }, generous);
	device.reset();
	const auto requests = simulator.requests().size();
	RunLoop::runFor(1.5);
	EXPECT_FALSE(completed);
	EXPECT_TRUE(recorder->calls.empty());
	// Allows at most two more requests, for reads already on their way. A load left running from
	// the fifth of its 53 requests would send 48.
	EXPECT_LT(simulator.requests().size(), requests + 3) << "the load stopped reading";
}

TEST_F(QD640DeviceTest, TablesAreSafeToReadFromOtherThreadsDuringLoadAndFrames)
{
	makeDevice();
	std::atomic<bool> done = false;
	std::atomic<std::size_t> reads = 0;
	// Between here and the join nothing may leave the test early: destroying a thread that is
	// still joinable ends the process. The activation result is therefore kept and checked after
	// the join.
	std::thread reader([&] {
		while (!done) {
			// Adds up the table sizes, so the sum stays zero unless the reader has seen filled
			// tables. That is what the last check of the test relies on.
			reads += device->attributeValues().size() + device->leftCornerStatus().size();
			(void)device->isActive();
			(void)device->exposureLevelString();
		}
	});
	// 300 frames at 2 ms spread over about 0.6 s, so the tables are written by streamed frames as
	// well as by the load while the other thread reads them.
	simulator.streamPositionFrames(StageSimulator::singleDriveGetBlocks[0], 300, std::chrono::milliseconds(2));
	const auto result = activate();
	device->performAction(Act::setPosition(QD640Axis::y, 400));
	RunLoop::runFor(0.2);
	// Must be set before the join, as the reader loops until it sees this flag.
	done = true;
	reader.join();
	EXPECT_EQ(result, true);
	EXPECT_GT(reads.load(), 0u);
}
