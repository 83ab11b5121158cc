// RZDevice against the microscope simulator over a pseudo-terminal: identification, activation,
// polling, heartbeat, capture button and the bytes of every action.
#include "RZDeviceActionTable.h"

#include <KXBase/MainQueue.h>
#include <KXBase/NotificationCenter.h>
#include <KXBase/RunLoop.h>
#include <KXDeviceKit/RZDevice.h>
#include <KXDeviceKit/RZDeviceDelegate.h>
#include <KXSerial/SerialPort.h>
#include <KXSimulators/MicroscopeSimulator.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

using namespace KXDeviceKit;
using KXBase::RunLoop;
using KXSimulators::MicroscopeSimulator;
using Attribute = RZDevice::Attribute;
using Action = RZDevice::Action;
using Status = RZDevice::Status;

namespace {

// Upper bound in seconds for the waits that end as soon as their condition holds, so a large value
// costs time only when a test fails. The runFor calls are the opposite: they spend their whole
// span, mostly to give unwanted events time to appear.
constexpr double generous = 10;

/// Records every delegate call, and the error handler, in order.
class RecordingDelegate : public RZDeviceDelegate
{
public:
	void deviceDidActivate(RZDevice &, bool success) override { events.push_back(success ? "activate:1" : "activate:0"); }
	void deviceDidDeactivate(RZDevice &, bool success) override
	{
		events.push_back(success ? "deactivate:1" : "deactivate:0");
	}
	void deviceDidUpdate(RZDevice &device, Attribute attribute) override
	{
		// The attribute's name becomes part of the event, so a test can tell "update:status" from
		// "update:lensType" in the one list.
		events.push_back("update:" + std::string(attribute.name()));
		// The hook runs after the event is recorded, so a hook that deactivates the device still
		// leaves the update ahead of the deactivation in the list.
		if (onUpdate)
			onUpdate(device, attribute);
	}

	// Compares whole strings, not parts of them: counting "activate:1" does not pick up
	// "deactivate:1", which contains it.
	long count(std::string_view event) const { return std::ranges::count(events, event); }

	// One list for the delegate calls and for the error handler that Rig::makeDevice installs, so
	// tests can check the order between the two.
	std::vector<std::string> events;
	// Empty unless a test sets it. It runs inside the delegate call, which lets a test call back
	// into the device in the middle of an update.
	std::function<void(RZDevice &, Attribute)> onUpdate;
};

/// A simulator, a connection on its pty and the device built from identification.
struct Rig {
	// gtest's fatal assertions cannot be used in a constructor, so a connection that does not open
	// is recorded as a failure and the test goes on.
	explicit Rig(MicroscopeSimulator::Model model = MicroscopeSimulator::Model::RZ47) : simulator(model)
	{
		connection = Connection::make(KXSerial::SerialPort::make(simulator.slavePath(), 0x10C4, 0xEA60));
		EXPECT_TRUE(connection->open());
		EXPECT_TRUE(RunLoop::runUntil([&] { return connection->isOpen(); }, generous));
		RunLoop::runFor(0.01);
	}

	IdentificationInfo identify()
	{
		// Stays empty until the callback has run, which tells "no answer yet" apart from an answer
		// that is itself empty.
		std::optional<IdentificationInfo> info;
		RZDevice::identify(connection, [&](IdentificationInfo result) {
			EXPECT_TRUE(KXBase::MainQueue::isCurrentThread());
			info = std::move(result);
		});
		EXPECT_TRUE(RunLoop::runUntil([&] { return info.has_value(); }, generous));
		// After a timeout the expectation above has already failed. The empty info then lets the
		// caller go on, and RZDevice::make turns it into a null device.
		return info.value_or(IdentificationInfo());
	}

	/// Identifies and builds the device, as the device center does.
	RZDevicePtr makeDevice()
	{
		// Identification really talks to the simulator, so its requests land in the request log.
		// Tests that count requests call takeRequests after this to drop them.
		device = RZDevice::make(connection, identify());
		// Null when the info names no known model. Tests assert the returned pointer before going
		// on, because activate and deactivate dereference the device unchecked.
		if (device) {
			device->registerDescriptors();
			device->setDelegate(delegate);
			device->setErrorHandler([this] { delegate->events.push_back("errorHandler"); });
		}
		return device;
	}

	/// Activates and waits for the completion; nothing if it never came.
	std::optional<bool> activate()
	{
		// Three outcomes: true, false, or nothing after a timeout. Comparing the result with false
		// therefore also proves that the completion came, which a plain bool could not show.
		std::optional<bool> result;
		device->activate([&](bool success) { result = success; });
		RunLoop::runUntil([&] { return result.has_value(); }, generous);
		return result;
	}

	// Unlike activate, this folds a timeout and a reported failure into the same false.
	bool deactivate()
	{
		std::optional<bool> result;
		device->deactivate([&](bool success) { result = success; });
		RunLoop::runUntil([&] { return result.has_value(); }, generous);
		return result.value_or(false);
	}

	/// The request lines received since the last call.
	std::vector<std::string> takeRequests()
	{
		// Copying and then clearing turns each call into a window: a test calls once to discard
		// earlier traffic, acts, and calls again to see what followed.
		auto requests = simulator.requests();
		simulator.clearRequests();
		return requests;
	}

	// Matches whole lines, so the empty string counts empty requests, which the heartbeat test
	// uses to look for a stray CR.
	static long count(const std::vector<std::string> &requests, std::string_view request)
	{
		return std::ranges::count(requests, request);
	}

	// Keeps the write requests in their order and drops the reads, because the continuous polls
	// can slip in between at any moment. From "W0E1B", "R000E", "R0000" it keeps just "W0E1B".
	static std::vector<std::string> writes(const std::vector<std::string> &requests)
	{
		std::vector<std::string> lines;
		std::ranges::copy_if(requests, std::back_inserter(lines), [](const std::string &line) { return line.starts_with('W'); });
		return lines;
	}

	// Members are destroyed in reverse order: the rig lets go of the device before the delegate
	// its error handler writes to, and the simulator goes last because the connection runs on its
	// pty. The constructor also needs the simulator first, for slavePath. Keep this order.
	MicroscopeSimulator simulator;
	ConnectionPtr connection;
	std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
	RZDevicePtr device;
};

// Puts a space between lines but not before the first: "R0000" and "S002C" become "R0000 S002C",
// and no lines give an empty string. A failed comparison then shows the whole sequence at once.
std::string joined(const std::vector<std::string> &lines)
{
	std::string text;
	for (const std::string &line : lines)
		text += (text.empty() ? "" : " ") + line;
	return text;
}

// Null when no status is stored, as after a deactivation, so callers must check before they
// dereference. The pointer leads into the device's own values: call this again after the run loop
// has turned instead of keeping it.
const Status *storedStatus(const RZDevice &device)
{
	auto it = device.attributeValues().find(Attribute::status);
	return it == device.attributeValues().end() ? nullptr : std::get_if<Status>(&it->second);
}

} // namespace

TEST(RZDevice, IdentificationBuildsTheDevice)
{
	Rig rig(MicroscopeSimulator::Model::RZ45);
	// Lower case on purpose: the model must still be recognized, while the text itself must come
	// through unchanged.
	rig.simulator.setSerialNumber("rz45tw0100");
	auto info = rig.identify();
	EXPECT_EQ(info, (IdentificationInfo{ { "serialNumber", std::string("rz45tw0100") },
					     { "version", std::string("1.2.10") } }));
	// Ten S requests, from 002C down to 0023, for a serial number of ten characters, then three R
	// requests for a version of three parts. The order is part of the check.
	EXPECT_EQ(joined(rig.takeRequests()), "S002C S002B S002A S0029 S0028 S0027 S0026 S0025 S0024 S0023 R002F R002E R002D");

	auto device = RZDevice::make(rig.connection, info);
	ASSERT_TRUE(device);
	EXPECT_EQ(device->model(), RZDevice::Model::RZ45);
	EXPECT_EQ(device->name(), "RZ45");
	EXPECT_EQ(device->serialNumber(), "rz45tw0100") << "kept in the case received";
	EXPECT_EQ(device->version(), "1.2.10");
	EXPECT_EQ(device->deviceType(), DeviceType::RZDevice);
	// Building a device neither activates it nor fills its attributes; both wait for activate.
	EXPECT_FALSE(device->isActive());
	EXPECT_TRUE(device->attributeValues().empty());
	EXPECT_EQ(RZDevice::kind().type, DeviceType::RZDevice);
	EXPECT_TRUE(RZDevice::kind().make(rig.connection, info)) << "the kind builds the same device";
}

TEST(RZDevice, ConstructionFailsWithoutAKnownModel)
{
	const std::string version = "1.0.0";
	const IdentificationInfo complete{ { "serialNumber", std::string("RZ47TW0100") }, { "version", version } };
	Rig rig;
	// The control: the same info with nothing missing builds a device, so each failure below comes
	// from the one thing its case changes.
	EXPECT_TRUE(RZDevice::make(rig.connection, complete));
	// In turn: a serial number one digit away from one that is accepted, no version, no serial
	// number, a serial number of the wrong type, and nothing at all. The first shows that starting
	// with "RZ45" is not enough to name a model.
	const IdentificationInfo cases[] = {
		{ { "serialNumber", std::string("RZ45TW0101") }, { "version", version } },
		{ { "serialNumber", std::string("RZ47TW0100") } },
		{ { "version", version } },
		{ { "serialNumber", std::int64_t(4) }, { "version", version } },
		{},
	};
	for (const auto &info : cases)
		EXPECT_FALSE(RZDevice::make(rig.connection, info)) << info.size();

	// A microscope whose serial number names no model, and one that does not answer at all.
	rig.simulator.setSerialNumber("RZ45TW0101");
	EXPECT_FALSE(rig.makeDevice());
	// Far more than the 13 requests of an answered identification, so no later answer can slip
	// through and leave a partly filled info.
	rig.simulator.dropAnswers(100);
	EXPECT_TRUE(rig.identify().empty());
}

TEST(RZDevice, ActivationReadsTheModelsAttributes)
{
	struct Case {
		MicroscopeSimulator::Model model;
		std::size_t attributes;
		long ledModeReads;
	};
	// The two models differ by one attribute: the RZ47 has the LED mode, read with R0010, and the
	// RZ31A does not, hence 9 attributes against 8.
	for (const Case &c : { Case{ MicroscopeSimulator::Model::RZ31A, 8, 0 }, Case{ MicroscopeSimulator::Model::RZ47, 9, 1 } }) {
		Rig rig(c.model);
		rig.simulator.setRegisterValue(MicroscopeSimulator::ledMode, 3);
		// The value needs more than one byte (0x01 and 0x23), so a read that lost or swapped a
		// half would show.
		rig.simulator.setPosition(0x123);
		ASSERT_TRUE(rig.makeDevice());
		// Drops the requests of identification, so that index 0 below is the first request of the
		// activation.
		rig.takeRequests();
		EXPECT_EQ(rig.activate(), true);
		EXPECT_TRUE(rig.device->isActive());
		auto requests = rig.takeRequests();
		EXPECT_EQ(Rig::count(requests, "R0010"), c.ledModeReads);
		EXPECT_EQ(rig.device->attributeValues().size(), c.attributes);
		EXPECT_EQ(rig.device->attributeValue(Attribute::position), RZDevice::AttributeValue(std::int64_t(0x123)));
		EXPECT_EQ(rig.device->attributeValue(Attribute::lensType), RZDevice::AttributeValue(RZDevice::LensType::x4));
		if (c.ledModeReads) {
			EXPECT_EQ(rig.device->attributeValue(Attribute::ledMode), RZDevice::AttributeValue(std::int64_t(3)));
		}
		// The status read, then the reads of one group in case order.
		ASSERT_GE(requests.size(), 20u);
		// Index 0 is the status read, 1 to 10 are the ten serial number reads and 11 to 19 the
		// nine reads compared below. The size check above keeps those iterators inside the list.
		EXPECT_EQ(requests[0], "R0000");
		EXPECT_EQ(requests[1], "S002C");
		// Starts with the three version reads, so activation reads the identification again along
		// with the attributes. R0010 comes after this range on the RZ47, which is why one string
		// serves both models.
		EXPECT_EQ(joined({ requests.begin() + 11, requests.begin() + 20 }),
			  "R002F R002E R002D R0000 R0006 R0009 R000A R000D R000E");
		// Activation stores the values it reads without an update event for each one; updates are
		// for changes found by later polls.
		EXPECT_EQ(rig.delegate->events, std::vector<std::string>{ "activate:1" });
	}
}

TEST(RZDevice, ActivationKeyOnlyWhenNotInPCMode)
{
	struct Case {
		std::uint8_t status;
		long keyWrites;
	};
	// The two values differ just in bit 0x08: with it clear the key is written once, with it set
	// not at all. The key toggles, as deactivation writes the same W014F to leave PC mode, so a
	// needless press would switch the mode off.
	for (const Case &c : { Case{ 0x01, 1 }, Case{ 0x09, 0 } }) {
		Rig rig;
		rig.simulator.setStatusFlags(c.status);
		ASSERT_TRUE(rig.makeDevice());
		EXPECT_EQ(rig.activate(), true) << int(c.status);
		// The completion does not wait for the key write, so the write needs a moment to reach the
		// simulator before it is counted.
		RunLoop::runFor(0.1);
		EXPECT_EQ(Rig::count(rig.takeRequests(), "W014F"), c.keyWrites) << int(c.status);
		EXPECT_TRUE(rig.simulator.statusFlags() & MicroscopeSimulator::activeBit) << "in PC mode either way";
	}
}

TEST(RZDevice, ActivationFailsOnAnUnfinishedOrUnreadableMicroscope)
{
	struct Case {
		const char *what;
		std::function<void(MicroscopeSimulator &)> setUp;
		// The total number of requests the failed activation may send. 1 means it stopped at the
		// status read; 22 is the status read plus the whole group of 21, so a value that does not
		// decode fails the activation after the group has been sent.
		std::size_t reads;
	};
	const Case cases[] = {
		{ "status not finished", [](MicroscopeSimulator &s) { s.setStatusFlags(0x08); }, 1 },
		{ "status answer late", [](MicroscopeSimulator &s) { s.delayAnswers(1); }, 1 },
		{ "status answer corrupt", [](MicroscopeSimulator &s) { s.corruptAnswers(1); }, 1 },
		// The lens type register holds no lens type: one attribute of the group does not decode.
		{ "lens type unknown", [](MicroscopeSimulator &s) { s.setRegisterValue(MicroscopeSimulator::lenstyp, 7); }, 22 },
	};
	for (const Case &c : cases) {
		Rig rig;
		ASSERT_TRUE(rig.makeDevice());
		rig.takeRequests();
		c.setUp(rig.simulator);
		EXPECT_EQ(rig.activate(), false) << c.what;
		EXPECT_FALSE(rig.device->isActive()) << c.what;
		// Holds for the last case too, where the other attributes of the group did decode: a
		// failed activation keeps none of them.
		EXPECT_TRUE(rig.device->attributeValues().empty()) << c.what;
		// Longer than the 0.7 s between status polls, so polling started by a failed activation
		// would show up in the count.
		RunLoop::runFor(0.8);
		auto requests = rig.takeRequests();
		EXPECT_EQ(requests.size(), c.reads) << c.what << ": " << joined(requests);
		EXPECT_EQ(Rig::count(requests, "W014F"), 0) << c.what;
		EXPECT_EQ(rig.delegate->events, std::vector<std::string>{ "activate:0" }) << c.what;
	}
}

TEST(RZDevice, ActivationSurvivesSplitAnswersAndNoise)
{
	Rig rig;
	ASSERT_TRUE(rig.makeDevice());
	// Set after makeDevice, so that identification runs undisturbed and the activation has to cope
	// with the split answers.
	rig.simulator.splitAnswers(30);
	rig.simulator.insertGarbage(KXBase::Data{ 0x00, '@', 0xFE, '#', 'x' });
	EXPECT_EQ(rig.activate(), true);
	// Nine, the same as for an undisturbed RZ47: no attribute was lost to the noise.
	EXPECT_EQ(rig.device->attributeValues().size(), 9u);
}

TEST(RZDevice, ActivateOnAnActiveDeviceDeliversTrueLaterAndSendsNothing)
{
	Rig rig;
	ASSERT_TRUE(rig.makeDevice());
	ASSERT_EQ(rig.activate(), true);
	// Lets the activation key of the first activation cross, so that it is not mistaken below for
	// something the second one sent.
	RunLoop::runFor(0.05);
	rig.takeRequests();

	std::optional<bool> result;
	rig.device->activate([&](bool success) {
		result = success;
		// The count is still 1, from the first activation, while this completion runs; the
		// delegate hears of the second one afterwards.
		EXPECT_EQ(rig.delegate->count("activate:1"), 1) << "the completion runs before the delegate";
	});
	EXPECT_FALSE(result) << "never inside the call";
	ASSERT_TRUE(RunLoop::runUntil([&] { return rig.delegate->count("activate:1") == 2; }, generous));
	EXPECT_EQ(result, true);
	auto requests = rig.takeRequests();
	// R0000 and R000D are the status and lens type polls, which go on as long as the device is
	// active and may fall into this window.
	std::erase_if(requests, [](const std::string &line) { return line == "R0000" || line == "R000D"; });
	EXPECT_TRUE(requests.empty()) << joined(requests) << " (only the continuous polls may run)";
}

TEST(RZDevice, DeactivationStopsPollingAndLeavesPCMode)
{
	Rig rig;
	ASSERT_TRUE(rig.makeDevice());
	rig.takeRequests();
	// A deactivation without effect still reports to its completion and to the delegate, which is
	// why two "deactivate:1" events are expected at the end.
	EXPECT_TRUE(rig.deactivate()) << "inactive: still true";
	EXPECT_TRUE(rig.takeRequests().empty()) << "and nothing sent";

	ASSERT_EQ(rig.activate(), true);
	RunLoop::runFor(0.1);
	rig.takeRequests();
	std::optional<bool> result;
	rig.device->deactivate([&](bool success) { result = success; });
	EXPECT_FALSE(result) << "never inside the call";
	// The state and the values are cleared inside the call; only the completion and the bytes come
	// later.
	EXPECT_FALSE(rig.device->isActive());
	EXPECT_TRUE(rig.device->attributeValues().empty());
	ASSERT_TRUE(RunLoop::runUntil([&] { return result.has_value(); }, generous));
	EXPECT_EQ(result, true);
	// Covers more than two poll periods of 0.7 s, so an updater that outlived the deactivation
	// would have been seen.
	RunLoop::runFor(1.6);
	auto requests = rig.takeRequests();
	EXPECT_EQ(Rig::count(requests, "W014F"), 1) << joined(requests);
	EXPECT_EQ(Rig::count(requests, "R0000"), 0) << "no polls after deactivation";
	// Counting the key is not enough, since it toggles: this confirms that the press left PC mode
	// instead of entering it.
	EXPECT_FALSE(rig.simulator.statusFlags() & MicroscopeSimulator::activeBit);
	EXPECT_EQ(rig.delegate->count("deactivate:1"), 2);
	EXPECT_EQ(rig.delegate->events.back(), "deactivate:1");
}

TEST(RZDevice, ContinuousUpdatersReportChanges)
{
	Rig rig;
	ASSERT_TRUE(rig.makeDevice());
	ASSERT_EQ(rig.activate(), true);
	// The first status poll sees PC mode, which the activation key switched on.
	ASSERT_TRUE(RunLoop::runUntil([&] { return rig.delegate->count("update:status") == 1; }, generous));
	ASSERT_TRUE(storedStatus(*rig.device));
	EXPECT_TRUE(storedStatus(*rig.device)->isActive);

	// Changed in the simulator alone, without an action, so nothing but the continuous lens type
	// poll can find it.
	rig.simulator.setRegisterValue(MicroscopeSimulator::lenstyp, 1);
	ASSERT_TRUE(RunLoop::runUntil([&] { return rig.delegate->count("update:lensType") == 1; }, generous));
	EXPECT_EQ(rig.device->attributeValue(Attribute::lensType), RZDevice::AttributeValue(RZDevice::LensType::x10));
	// The table and the current row are available for the new lens as soon as the update has been
	// reported.
	EXPECT_EQ(rig.device->fovs()->size(), 26u);
	EXPECT_EQ(rig.device->currentFov(), (RZDevice::Fov{ 1.8001, 13.7, 38 }));
}

TEST(RZDevice, SettlingUpdaterStopsAfterThreeUnchangedPolls)
{
	struct Case {
		Action action;
		long reads;
		long updates;
	};
	// Releasing the LED key changes nothing: three polls. Pressing it raises the level: the
	// first poll finds the change, three more find none.
	for (const Case &c : { Case{ Action::ledLevelUp(false), 3, 0 }, Case{ Action::ledLevelUp(true), 4, 1 } }) {
		Rig rig;
		ASSERT_TRUE(rig.makeDevice());
		ASSERT_EQ(rig.activate(), true);
		// Drops the activation's own read of R0006, which would otherwise add one to the poll
		// count.
		rig.takeRequests();
		rig.device->performAction(c.action);
		// Long enough for all the expected polls; the further 0.7 s below shows that no later one
		// follows.
		RunLoop::runFor(2.0);
		auto requests = rig.takeRequests();
		EXPECT_EQ(Rig::count(requests, "R0006"), c.reads) << c.action.description();
		EXPECT_EQ(rig.delegate->count("update:ledLevel"), c.updates) << c.action.description();
		RunLoop::runFor(0.7);
		EXPECT_EQ(Rig::count(rig.takeRequests(), "R0006"), 0) << "the updater is gone";
	}
}

TEST(RZDevice, LatePollAfterDeactivationChangesNothing)
{
	Rig rig;
	ASSERT_TRUE(rig.makeDevice());
	ASSERT_EQ(rig.activate(), true);
	RunLoop::runFor(0.1);
	rig.takeRequests();
	// Removes the activation event, so that the exact comparison below covers only what follows
	// the action.
	rig.delegate->events.clear();
	rig.device->performAction(Action::ledLevelUp(true)); // its first poll is on its way
	// The run loop has not turned since the action, so the poll is still unanswered when the
	// device becomes inactive.
	rig.device->deactivate();
	RunLoop::runFor(1.0);
	// Exactly one: the answer that arrives after the deactivation must not start another poll. It
	// must not report an update or refill the cleared values either, as the next two checks show.
	EXPECT_EQ(Rig::count(rig.simulator.requests(), "R0006"), 1) << "the poll went out";
	EXPECT_EQ(rig.delegate->events, std::vector<std::string>{ "deactivate:1" });
	EXPECT_TRUE(rig.device->attributeValues().empty());
}

TEST(RZDevice, DeactivationFromTheDelegateStopsTheUpdater)
{
	Rig rig;
	ASSERT_TRUE(rig.makeDevice());
	ASSERT_EQ(rig.activate(), true);
	rig.delegate->onUpdate = [](RZDevice &device, Attribute attribute) {
		// Status updates can arrive first. Waiting for the LED level makes sure that the updater
		// being stopped is the one in the middle of reporting.
		if (attribute == Attribute::ledLevel)
			device.deactivate();
	};
	rig.device->performAction(Action::ledLevelUp(true));
	ASSERT_TRUE(RunLoop::runUntil([&] { return rig.delegate->count("deactivate:1") == 1; }, generous));
	// Cleared once the deactivation has finished, so a read found below comes from an updater that
	// carried on after its own callback had stopped the device.
	rig.takeRequests();
	RunLoop::runFor(1.0);
	auto requests = rig.takeRequests();
	EXPECT_EQ(Rig::count(requests, "R0006"), 0) << joined(requests);
	EXPECT_EQ(Rig::count(requests, "R0000"), 0) << joined(requests);
}

TEST(RZDevice, RestartedUpdatersDoNotMultiply)
{
	// Two activations at once each start the status updater; the second replaces the first while
	// the first one's poll is still on its way. One poll chain must remain.
	Rig rig;
	ASSERT_TRUE(rig.makeDevice());
	rig.simulator.setHeartbeatEnabled(false);
	int completions = 0;
	// Both calls come before the run loop turns, so the second activation starts while the first
	// is still under way.
	rig.device->activate([&](bool) { ++completions; });
	rig.device->activate([&](bool) { ++completions; });
	ASSERT_TRUE(RunLoop::runUntil([&] { return completions == 2; }, generous));
	EXPECT_TRUE(rig.device->isActive());
	RunLoop::runFor(0.2);
	rig.takeRequests();
	// Three poll periods of 0.7 s. One chain gives about 3 polls, and 2 to 4 leaves room for
	// timing; two chains would give about 6.
	RunLoop::runFor(2.1);
	const long statusPolls = Rig::count(rig.takeRequests(), "R0000");
	EXPECT_GE(statusPolls, 2);
	EXPECT_LE(statusPolls, 4) << "one poll every 0.7 s";
}

TEST(RZDevice, TwoActivationsAtOncePressTheActivationKeyOnce)
{
	Rig rig;
	ASSERT_TRUE(rig.makeDevice());
	std::vector<bool> results;
	// Neither activation has switched PC mode on when the other starts, so each on its own would
	// find a reason to press the key.
	rig.device->activate([&](bool success) { results.push_back(success); });
	rig.device->activate([&](bool success) { results.push_back(success); });
	ASSERT_TRUE(RunLoop::runUntil([&] { return results.size() == 2; }, generous));
	EXPECT_EQ(results, (std::vector<bool>{ true, true }));
	// The key is written beside the exchanges: wait until it has crossed, and for a second one.
	RunLoop::runUntil([&] { return Rig::count(rig.simulator.requests(), "W014F") > 0; }, generous);
	RunLoop::runFor(0.2);
	const auto requests = rig.takeRequests();
	EXPECT_EQ(Rig::count(requests, "W014F"), 1) << joined(requests);
	// The key toggles, so a second press would have undone the first although both activations
	// reported success.
	EXPECT_TRUE(rig.simulator.statusFlags() & MicroscopeSimulator::activeBit);
	EXPECT_TRUE(rig.device->isActive());
}

TEST(RZDevice, HeartbeatKeepsTheDeviceActive)
{
	Rig rig;
	rig.simulator.setHeartbeatInterval(std::chrono::milliseconds(1000));
	ASSERT_TRUE(rig.makeDevice());
	ASSERT_EQ(rig.activate(), true);
	// At one heartbeat per second this spans at least three of them, and about five status polls.
	RunLoop::runFor(3.5);
	EXPECT_TRUE(rig.device->isActive());
	EXPECT_GE(rig.simulator.heartbeatsSent(), 3);
	// A heartbeat may just have gone out with its reply still on the way, so this waits for the
	// replies to catch up with a count that is read afresh each time.
	EXPECT_TRUE(RunLoop::runUntil([&] { return rig.simulator.heartbeatReplies() >= rig.simulator.heartbeatsSent(); }, generous))
		<< "every heartbeat is answered with #";
	EXPECT_EQ(Rig::count(rig.simulator.requests(), ""), 0) << "the reply is the single byte #, no CR";
	// The whole list is compared: polls that find the same status report nothing, so the one
	// update is the switch to PC mode.
	EXPECT_EQ(rig.delegate->events, (std::vector<std::string>{ "activate:1", "update:status" }));
}

TEST(RZDevice, LosingTheHeartbeatDeactivatesOnce)
{
	Rig rig;
	ASSERT_TRUE(rig.makeDevice());
	ASSERT_EQ(rig.activate(), true);
	// The watchdog starts with the first heartbeat, so the simulator may fall silent only after
	// some have been exchanged.
	ASSERT_TRUE(RunLoop::runUntil([&] { return rig.simulator.heartbeatReplies() >= 2; }, generous));
	rig.simulator.setHeartbeatEnabled(false);
	ASSERT_TRUE(RunLoop::runUntil([&] { return !rig.device->isActive(); }, generous));
	// The two are the status and the lens type, whose polls do not stop when the heartbeat is
	// lost.
	EXPECT_LE(rig.device->attributeValues().size(), 2u) << "cleared; only the running updaters fill it again";
	// Time for a loss reported twice to show up in the counts below.
	RunLoop::runFor(2.0);
	const auto &events = rig.delegate->events;
	auto lost = std::ranges::find(events, "deactivate:1");
	ASSERT_NE(lost, events.end());
	// Guards the dereference that follows: the deactivation could be the last event.
	ASSERT_NE(lost + 1, events.end());
	EXPECT_EQ(*(lost + 1), "errorHandler") << "the delegate first, then the error handler";
	EXPECT_EQ(rig.delegate->count("deactivate:1"), 1);
	EXPECT_EQ(rig.delegate->count("errorHandler"), 1);

	// The updaters go on; actions are refused until the next activation.
	rig.takeRequests();
	rig.device->performAction(Action::toggleLed());
	// Longer than the 0.7 s between polls, so at least one status poll must fall into it, and a
	// write let through by mistake would have arrived.
	RunLoop::runFor(0.8);
	auto requests = rig.takeRequests();
	EXPECT_TRUE(Rig::writes(requests).empty()) << joined(requests);
	EXPECT_GE(Rig::count(requests, "R0000"), 1) << "status is still polled";

	rig.simulator.setHeartbeatEnabled(true);
	// The same device can be activated again after a loss; it need not be built anew.
	EXPECT_EQ(rig.activate(), true);
	EXPECT_TRUE(rig.device->isActive());
}

TEST(RZDevice, UnplugWhileActiveIsAHeartbeatLoss)
{
	Rig rig;
	ASSERT_TRUE(rig.makeDevice());
	ASSERT_EQ(rig.activate(), true);
	// One answered heartbeat means that the watchdog is running when the cable goes.
	ASSERT_TRUE(RunLoop::runUntil([&] { return rig.simulator.heartbeatReplies() >= 1; }, generous));
	rig.simulator.unplug();
	ASSERT_TRUE(RunLoop::runUntil([&] { return rig.delegate->count("errorHandler") == 1; }, generous));
	EXPECT_FALSE(rig.device->isActive());
	EXPECT_EQ(rig.delegate->count("deactivate:1"), 1);
	rig.device->performAction(Action::goTo(10)); // refused, and the port is gone anyway
	// Expecting false also rules out a timeout: with the port gone the completion must still come.
	EXPECT_EQ(rig.activate(), false) << "nothing answers any more";
	RunLoop::runFor(0.8);
	// Neither the refused action nor the failed activation may report the loss a second time.
	EXPECT_EQ(rig.delegate->count("errorHandler"), 1);
}

// The cable pulled while activation waits for an answer: activation still ends, once, with false.
TEST(RZDevice, UnplugDuringActivationEndsItWithFalseOnce)
{
	for (const int atRequest : { 1, 5 }) {
		SCOPED_TRACE(atRequest);
		Rig rig;
		ASSERT_TRUE(rig.makeDevice());
		rig.simulator.unplugAtRequest(atRequest);
		EXPECT_EQ(rig.activate(), false);
		RunLoop::runFor(0.1);
		EXPECT_TRUE(rig.simulator.isUnplugged());
		EXPECT_FALSE(rig.device->isActive());
		// The device never became active, so there is no deactivation and no call of the error
		// handler, just the failed activation.
		EXPECT_EQ(rig.delegate->events, std::vector<std::string>{ "activate:0" });
	}
}

TEST(RZDevice, WatchdogStartsWithTheFirstHeartbeat)
{
	Rig rig;
	rig.simulator.setHeartbeatEnabled(false);
	ASSERT_TRUE(rig.makeDevice());
	ASSERT_EQ(rig.activate(), true);
	RunLoop::runFor(2.0);
	EXPECT_TRUE(rig.device->isActive()) << "no heartbeat yet, no watchdog";
	EXPECT_EQ(rig.delegate->count("errorHandler"), 0);
}

// The watchdog waits for a first heartbeat, so a microscope gone before it is lost by its port.
TEST(RZDevice, UnplugBeforeTheFirstHeartbeatEndsTheActivation)
{
	Rig rig;
	// Without heartbeats the watchdog stays out of it, so the loss below can come only from the
	// port.
	rig.simulator.setHeartbeatEnabled(false);
	ASSERT_TRUE(rig.makeDevice());
	ASSERT_EQ(rig.activate(), true);
	rig.simulator.unplug();
	ASSERT_TRUE(RunLoop::runUntil([&] { return rig.delegate->count("errorHandler") == 1; }, generous));
	EXPECT_FALSE(rig.device->isActive());
	EXPECT_EQ(rig.delegate->count("deactivate:1"), 1);
	RunLoop::runFor(0.5);
	EXPECT_EQ(rig.delegate->count("errorHandler"), 1);
}

TEST(RZDevice, CaptureButtonPostsAlsoWhileInactive)
{
	Rig rig;
	ASSERT_TRUE(rig.makeDevice());
	std::vector<std::shared_ptr<RZDevice>> senders;
	std::vector<BaseDevicePtr> sendersAsBase; // as an application that handles every device alike reads it
	auto token = KXBase::NotificationCenter::defaultCenter().addObserver(
		RZDevice::captureNotification, nullptr, [&](const KXBase::Notification &notification) {
			// The same sender is read once as its own type and once as the base type; both reads
			// must give the very device that was built.
			senders.push_back(notification.object<RZDevice>());
			sendersAsBase.push_back(notification.object<BaseDevice>());
		});
	rig.simulator.pressCaptureButton();
	// Waiting on the first list is enough, as the second is filled in the same callback.
	ASSERT_TRUE(RunLoop::runUntil([&] { return senders.size() == 1; }, generous));
	EXPECT_EQ(senders[0], rig.device);
	EXPECT_EQ(sendersAsBase[0], rig.device);
	EXPECT_FALSE(rig.device->isActive());

	ASSERT_EQ(rig.activate(), true);
	rig.simulator.pressCaptureButton();
	ASSERT_TRUE(RunLoop::runUntil([&] { return senders.size() == 2; }, generous));
	EXPECT_EQ(std::string(RZDevice::captureNotification), "com.corvane.KXDeviceKit.RZDevice.capture");
}

TEST(RZDevice, EveryActionWritesItsExactBytes)
{
	Rig rig;
	ASSERT_TRUE(rig.makeDevice());
	ASSERT_EQ(rig.activate(), true);
	RunLoop::runFor(0.05);
	rig.takeRequests();
	for (const RZDeviceActionRow &row : rzDeviceActionTable()) {
		rig.device->performAction(row.action);
		// Each expected write starts with W and the rest is hex digits, so the Ws give the number
		// of requests: "W0E1B" counts as 1. A row without writes gives 0 and the wait ends at
		// once.
		const std::size_t expected = std::ranges::count(row.writes, 'W');
		// Looks at the log without clearing it; taking the requests here would throw away the
		// first writes of a row that has several.
		EXPECT_TRUE(RunLoop::runUntil([&] { return Rig::writes(rig.simulator.requests()).size() >= expected; }, generous));
		// Gives a surplus write the time to arrive, so that it fails this row and does not spill
		// into the next.
		RunLoop::runFor(0.01);
		EXPECT_EQ(joined(Rig::writes(rig.takeRequests())), row.writes) << row.action.description();
	}
}

TEST(RZDevice, ActionRestartsItsUpdatersInOrder)
{
	Rig rig;
	ASSERT_TRUE(rig.makeDevice());
	ASSERT_EQ(rig.activate(), true);
	RunLoop::runFor(0.05);
	rig.takeRequests();
	rig.device->performAction(Action::setFocusArea(RZDevice::Area::areaLocal()));
	RunLoop::runFor(0.1);
	auto requests = rig.takeRequests();
	std::erase_if(requests, [](const std::string &line) { return line == "R0000" || line == "R000D"; });
	// One write, then R000E for the area, then R0009 and R000A for the two halves of the position.
	EXPECT_EQ(joined(requests), "W0E1B R000E R0009 R000A") << "area first, then position";
	ASSERT_TRUE(RunLoop::runUntil([&] { return rig.delegate->count("update:area") == 1; }, generous));
	EXPECT_EQ(rig.device->attributeValue(Attribute::area), RZDevice::AttributeValue(RZDevice::Area::areaLocal()));

	// area(26) is written as areaAll and read back as areaAll.
	rig.device->performAction(Action::setFocusArea(RZDevice::Area::area(26)));
	ASSERT_TRUE(RunLoop::runUntil([&] { return rig.delegate->count("update:area") == 2; }, generous));
	EXPECT_EQ(rig.device->attributeValue(Attribute::area), RZDevice::AttributeValue(RZDevice::Area::areaAll()));
	// The whole picture is no single area, so there is no row for it; area(0) below has one again.
	EXPECT_FALSE(rig.device->fovOfCurrentArea());
	rig.device->performAction(Action::setFocusArea(RZDevice::Area::area(0)));
	ASSERT_TRUE(RunLoop::runUntil([&] { return rig.delegate->count("update:area") == 3; }, generous));
	EXPECT_EQ(rig.device->fovOfCurrentArea(), (RZDevice::Fov{ 1.8001, 13.7, 38 }));
}

TEST(RZDevice, GotoMovesTheZoomAndThePositionFollows)
{
	Rig rig;
	ASSERT_TRUE(rig.makeDevice());
	ASSERT_EQ(rig.activate(), true);
	rig.device->performAction(Action::goTo(1500));
	// Waits for the value stored in the device, not for the simulator's motor, so the position
	// updater has to keep polling until the zoom has arrived.
	EXPECT_TRUE(RunLoop::runUntil([&] {
		return rig.device->attributeValue(Attribute::position) == RZDevice::AttributeValue(std::int64_t(1500));
	},
				      generous));
	EXPECT_EQ(rig.device->currentFov(), (RZDevice::Fov{ 8.0001, 31, 1512 })) << "between the boundaries 1480 and 1556";
	EXPECT_EQ(rig.simulator.position(), 1500);
}

// A picture taken just after the zoom stops must carry the row of where it stopped: the answer
// waits for a poll that repeats the position, never giving the row of the position it left.
TEST(RZDevice, ZoomSettledGivesTheRowOfTheNewPositionOnceTheZoomRests)
{
	Rig rig;
	ASSERT_TRUE(rig.makeDevice());
	ASSERT_EQ(rig.activate(), true);
	const auto table = rig.device->fovs();
	ASSERT_TRUE(table);

	// The outer optional tells whether the callback has run, the inner one whether it brought a
	// row. An answer of "no row" is thus distinct from no answer; the tests below use the same
	// form.
	std::optional<std::optional<RZDevice::Fov>> atOnce;
	rig.device->whenZoomSettled(generous, [&](std::optional<RZDevice::Fov> row) { atOnce = row; });
	EXPECT_FALSE(atOnce) << "never inside the call";
	ASSERT_TRUE(RunLoop::runUntil([&] { return atOnce.has_value(); }, generous));
	EXPECT_EQ(*atOnce, RZDevice::fov(*table, 0)) << "no update running: the stored position rests";

	rig.device->performAction(Action::goTo(1800));
	std::optional<std::optional<RZDevice::Fov>> whileMoving;
	rig.device->whenZoomSettled(generous, [&](std::optional<RZDevice::Fov> row) { whileMoving = row; });
	// Watches the simulator itself, as the device's stored position may still lag behind at this
	// moment.
	ASSERT_TRUE(RunLoop::runUntil([&] { return rig.simulator.position() == 1800; }, generous));
	// Asked within 100 ms of the motor stopping, before any poll has seen it rest twice.
	std::optional<std::optional<RZDevice::Fov>> justAfter;
	rig.device->whenZoomSettled(generous, [&](std::optional<RZDevice::Fov> row) { justAfter = row; });
	ASSERT_TRUE(RunLoop::runUntil([&] { return whileMoving && justAfter; }, generous));
	EXPECT_EQ(*whileMoving, RZDevice::fov(*table, 1800));
	EXPECT_EQ(*justAfter, RZDevice::fov(*table, 1800));
	// Keeps the two checks above meaningful: if both positions shared a row, an answer from the
	// old position would pass unnoticed.
	EXPECT_NE(RZDevice::fov(*table, 1800), RZDevice::fov(*table, 0));
}

// The zoom turned on the microscope itself, no action of ours: the status's motor bit holds the
// answer back, and the position is read again rather than the one stored before the move.
TEST(RZDevice, ZoomSettledFollowsAZoomMovedOnTheMicroscope)
{
	Rig rig;
	ASSERT_TRUE(rig.makeDevice());
	ASSERT_EQ(rig.activate(), true);
	const auto table = rig.device->fovs();
	ASSERT_TRUE(table);
	// The zoom key pressed behind the device's back, as the microscope's own buttons would.
	const auto sendKey = [&](bool press) {
		for (const auto &packet : Action::zoomIn(press).packets())
			rig.connection->sendData(packet.data());
	};
	sendKey(true);
	// The device learns of the move from its status poll alone. The null check covers the time in
	// which no status is stored.
	ASSERT_TRUE(RunLoop::runUntil([&] { return storedStatus(*rig.device) && storedStatus(*rig.device)->isForwarding; }, generous));
	std::optional<std::optional<RZDevice::Fov>> answer;
	rig.device->whenZoomSettled(generous, [&](std::optional<RZDevice::Fov> row) { answer = row; });
	RunLoop::runFor(0.5);
	EXPECT_FALSE(answer) << "the motor still runs";
	sendKey(false);
	ASSERT_TRUE(RunLoop::runUntil([&] { return answer.has_value(); }, generous));
	// Where the zoom stops depends on timing, so the expected row is derived from the simulator's
	// final position. It must be above 0, or the zoom would not have moved at all.
	const int rested = rig.simulator.position();
	EXPECT_GT(rested, 0);
	EXPECT_EQ(*answer, RZDevice::fov(*table, rested));
}

TEST(RZDevice, ZoomSettledGivesNothingWhileTheZoomKeepsMovingOrTheDeviceIsInactive)
{
	Rig rig;
	ASSERT_TRUE(rig.makeDevice());
	std::optional<std::optional<RZDevice::Fov>> inactive;
	// An inactive device still answers, with no row, and does so before the deadline of the wait
	// below.
	rig.device->whenZoomSettled(generous, [&](std::optional<RZDevice::Fov> row) { inactive = row; });
	ASSERT_TRUE(RunLoop::runUntil([&] { return inactive.has_value(); }, generous));
	EXPECT_EQ(*inactive, std::nullopt);

	ASSERT_EQ(rig.activate(), true);
	// Held zoom key: the whole travel takes over 1.3 s, every poll on the way differs.
	rig.device->performAction(Action::zoomIn(true));
	std::optional<std::optional<RZDevice::Fov>> moving;
	// The 0.5 s run out well before the 1.3 s of travel, so the deadline passes while the zoom is
	// still moving.
	rig.device->whenZoomSettled(0.5, [&](std::optional<RZDevice::Fov> row) { moving = row; });
	ASSERT_TRUE(RunLoop::runUntil([&] { return moving.has_value(); }, generous));
	EXPECT_EQ(*moving, std::nullopt);
	// Releases the key, so that the next case starts its own move instead of continuing this one.
	rig.device->performAction(Action::zoomIn(false));

	std::optional<std::optional<RZDevice::Fov>> deactivated;
	rig.device->performAction(Action::goTo(1800));
	// Still unanswered when the device is deactivated: the question must not be dropped but
	// answered with no row.
	rig.device->whenZoomSettled(generous, [&](std::optional<RZDevice::Fov> row) { deactivated = row; });
	EXPECT_TRUE(rig.deactivate());
	ASSERT_TRUE(RunLoop::runUntil([&] { return deactivated.has_value(); }, generous));
	EXPECT_EQ(*deactivated, std::nullopt);
}

TEST(RZDevice, ActionsAreRefusedWhileInactiveOrOutOfRange)
{
	Rig rig;
	ASSERT_TRUE(rig.makeDevice());
	rig.takeRequests();
	rig.device->performAction(Action::toggleLed());
	rig.device->performAction(Action::goTo(100));
	RunLoop::runFor(0.3);
	EXPECT_TRUE(rig.takeRequests().empty()) << "inactive";

	ASSERT_EQ(rig.activate(), true);
	RunLoop::runFor(0.05);
	rig.takeRequests();
	// 0x10000 is one more than 16 bits can hold. Area 300 does not fit into a byte either, and
	// unlike area(26) it is refused, not written as areaAll.
	rig.device->performAction(Action::goTo(0x10000));
	rig.device->performAction(Action::setFocusArea(RZDevice::Area::area(300)));
	RunLoop::runFor(0.3);
	auto requests = rig.takeRequests();
	EXPECT_TRUE(Rig::writes(requests).empty()) << joined(requests);
	// R0009 belongs to the position updater that goTo starts; a refused action must not start it.
	EXPECT_EQ(Rig::count(requests, "R0009"), 0) << "no updater started";
}

TEST(RZDevice, ExposureMembersFollowTheStoredLevel)
{
	Rig rig(MicroscopeSimulator::Model::RZ31A);
	ASSERT_TRUE(rig.makeDevice());
	ASSERT_EQ(rig.activate(), true);
	EXPECT_EQ(rig.device->exposureLevelString(), "Auto");
	EXPECT_EQ(rig.device->exposureTime(), 1.0);
	// One step down from "Auto" leads to level -1, whose time is 1/30; the members change once the
	// updater has stored the new level.
	rig.device->performAction(Action::lastExposureLevel());
	ASSERT_TRUE(RunLoop::runUntil([&] { return rig.delegate->count("update:exposureLevel") == 1; }, generous));
	EXPECT_EQ(rig.device->exposureLevelString(), "-1");
	EXPECT_EQ(rig.device->exposureTime(), 1.0 / 30);
}

TEST(RZDevice, DevicesAreEqualByConnection)
{
	Rig rig;
	// All devices here share this info, so just the connection can make a difference. The last
	// check shows that equal serial numbers do not make two devices equal.
	const IdentificationInfo info{ { "serialNumber", std::string("RZ47TW0100") }, { "version", std::string("1.0") } };
	auto first = RZDevice::make(rig.connection, info);
	auto second = RZDevice::make(rig.connection, info);
	EXPECT_TRUE(*first == *second);
	// Devices that compare equal must also hash alike, or unordered containers would treat them as
	// two.
	EXPECT_EQ(std::hash<BaseDevice>()(*first), std::hash<BaseDevice>()(*second));
	Rig other;
	EXPECT_FALSE(*first == *RZDevice::make(other.connection, info));
}

// A host that polls for days sends hundreds of thousands of requests: the simulator keeps the
// last ones, and a reader that follows the log (kxsim --verbose) is handed only what is new.
TEST(MicroscopeSimulatorLog, KeepsABoundedWindowAndHandsOutWhatIsNew)
{
	MicroscopeSimulator simulator;
	// The test plays the host itself on the bare pty. O_NOCTTY keeps the pty from becoming the
	// test process's controlling terminal.
	const int fd = ::open(simulator.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	// A terminal starts out echoing and translating line ends. Raw mode turns that off, so the
	// simulator's answers are not echoed back to it as requests and each CR passes unchanged.
	termios settings{};
	ASSERT_EQ(::tcgetattr(fd, &settings), 0);
	::cfmakeraw(&settings);
	ASSERT_EQ(::tcsetattr(fd, TCSANOW, &settings), 0);
	// More requests than the log holds, so the oldest 904 must fall out of it.
	constexpr std::size_t sent = MicroscopeSimulator::requestLogCapacity + 904;
	std::string lines;
	// The last request alone differs, which makes the end of the log recognizable.
	for (std::size_t i = 0; i < sent; ++i)
		lines += "R" + std::string(i + 1 == sent ? "0001" : "0000") + "\r";
	// A write to a terminal may take fewer bytes than offered, so the loop goes on from where the
	// last one stopped.
	for (std::size_t written = 0; written < lines.size();) {
		const ssize_t count = ::write(fd, lines.data() + written, lines.size() - written);
		ASSERT_GT(count, 0) << std::strerror(errno);
		written += std::size_t(count);
	}
	// Counts requests since the start, not places in the window. requestsSince moves it forward,
	// and it keeps counting past what the log has dropped.
	std::uint64_t position = 0;
	std::size_t handedOut = 0;
	// Bounds the loop, so that a lost request fails the check on position below and does not hang
	// the test.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (position < sent && std::chrono::steady_clock::now() < deadline) {
		handedOut += simulator.requestsSince(position).size();
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	::close(fd);
	ASSERT_EQ(position, sent);
	// Not an equality: if this reader falls behind by more than the window, the position skips the
	// dropped requests and fewer lines are handed out than were sent.
	EXPECT_LE(handedOut, sent) << "nothing twice";
	const auto window = simulator.requests();
	ASSERT_EQ(window.size(), MicroscopeSimulator::requestLogCapacity);
	EXPECT_EQ(window.back(), "R0001");
	// Position 0 lies before the oldest request still kept, so the answer starts at the beginning
	// of the window.
	std::uint64_t fromTheStart = 0;
	EXPECT_EQ(simulator.requestsSince(fromTheStart).size(), MicroscopeSimulator::requestLogCapacity)
		<< "what fell out of the window is gone";
	// Three requests before the end, so exactly the last three come back and the position moves up
	// to the end.
	std::uint64_t nearTheEnd = sent - 3;
	EXPECT_EQ(simulator.requestsSince(nearTheEnd), (std::vector<std::string>{ "R0000", "R0000", "R0001" }));
	EXPECT_EQ(nearTheEnd, sent);
	simulator.clearRequests();
	EXPECT_TRUE(simulator.requests().empty());
	// A reader already at the end gets nothing after the log has been cleared.
	std::uint64_t afterClear = sent;
	EXPECT_TRUE(simulator.requestsSince(afterClear).empty());
}
