#include "ScriptedPeer.h"

#include <KXBase/NotificationCenter.h>
#include <KXBase/RunLoop.h>
#include <KXDeviceKit/DeviceCenter.h>
#include <KXDeviceKit/QD640.h>
#include <KXDeviceKit/RZDevice.h>
#include <KXSerial/SerialPortManager.h>
#include <KXSimulators/MicroscopeSimulator.h>
#include <KXSimulators/StageSimulator.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

// Every test runs in a process of its own, so each one starts the process-wide center afresh.

using namespace KXDeviceKit;
using KXBase::RunLoop;
using KXSerial::SerialPortManager;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint16_t bridgeVendor = DeviceCenter::bridgeVendorID;
constexpr std::uint16_t bridgeProduct = DeviceCenter::bridgeProductID;

/// Records every notification of the center, with the device list as the observer saw it.
struct CenterEvents {
	struct Event {
		std::string name;
		BaseDevicePtr device;
		/// The same object read as the kind's own class.
		std::shared_ptr<RZDevice> microscope;
		std::shared_ptr<QD640> stage;
		bool deviceWasListed;
		bool descriptorsWereRegistered;
	};

	CenterEvents()
	{
		for (const char *name : { DeviceCenter::DeviceWasConnected, DeviceCenter::DeviceWasDisconnected })
			tokens.push_back(KXBase::NotificationCenter::defaultCenter().addObserver(
				name, nullptr, [this, name](const KXBase::Notification &notification) {
					auto device = notification.object<BaseDevice>();
					const auto &devices = DeviceCenter::shared().devices();
					const bool listed = device && std::find(devices.begin(), devices.end(), device) !=
									      devices.end();
					events.push_back({ name, device, notification.object<RZDevice>(),
							   notification.object<QD640>(), listed,
							   device && !device->connection()->descriptors().empty() });
				}));
	}

	std::size_t count(std::string_view name) const
	{
		return std::size_t(std::count_if(events.begin(), events.end(), [&](const Event &e) { return e.name == name; }));
	}

	std::vector<Event> events;
	std::vector<KXBase::ObserverToken> tokens;
};

/// A peer that never answers and notes when each request reached it.
struct SilentPeer {
	SilentPeer()
		: peer([this](const KXBase::Data &) -> std::optional<ScriptedPeer::Reply> {
			  std::lock_guard lock(mutex);
			  times.push_back(Clock::now());
			  return std::nullopt;
		  })
	{
	}

	/// Requests grouped into attempts: a pause of more than a second starts a new one.
	std::vector<std::vector<Clock::time_point>> attempts()
	{
		std::lock_guard lock(mutex);
		std::vector<std::vector<Clock::time_point>> groups;
		for (auto time : times) {
			if (groups.empty() || time - groups.back().back() > std::chrono::seconds(1))
				groups.emplace_back();
			groups.back().push_back(time);
		}
		return groups;
	}
	std::size_t requestCount()
	{
		std::lock_guard lock(mutex);
		return times.size();
	}

	std::mutex mutex;
	std::vector<Clock::time_point> times;
	ScriptedPeer peer;
};

/// Waits until the count stops growing for a second, and returns it. Quiet is a matter of time,
/// which no event announces, so it looks in short steps.
std::size_t settledCount(const std::function<std::size_t()> &count)
{
	std::size_t last = count();
	const auto start = Clock::now();
	auto quietSince = start;
	while (Clock::now() - quietSince <= std::chrono::seconds(1) && Clock::now() - start < std::chrono::seconds(30)) {
		RunLoop::runFor(0.05);
		if (count() != last) {
			last = count();
			quietSince = Clock::now();
		}
	}
	return last;
}

} // namespace

TEST(DeviceCenter, MicroscopeAndStageAreFoundAndAnnouncedOnceEach)
{
	KXSimulators::MicroscopeSimulator microscope(KXSimulators::MicroscopeSimulator::Model::RZ31);
	KXSimulators::StageSimulator stage;
	auto &manager = SerialPortManager::shared();
	manager.addVirtualPort(microscope.slavePath(), bridgeVendor, bridgeProduct);
	CenterEvents events;
	DeviceCenter::shared().start();
	// A port that arrives after the start is found through the manager's notification.
	manager.addVirtualPort(stage.slavePath(), bridgeVendor, bridgeProduct);
	ASSERT_TRUE(RunLoop::runUntil([&] { return events.count(DeviceCenter::DeviceWasConnected) == 2; }, 20));
	RunLoop::runFor(1); // nothing else may follow

	ASSERT_EQ(events.events.size(), 2u);
	std::shared_ptr<RZDevice> rz;
	std::shared_ptr<QD640> qd;
	for (const auto &event : events.events) {
		EXPECT_TRUE(event.deviceWasListed) << event.device->name();
		EXPECT_TRUE(event.descriptorsWereRegistered) << event.device->name();
		if (auto device = std::dynamic_pointer_cast<RZDevice>(event.device))
			rz = device;
		if (auto device = std::dynamic_pointer_cast<QD640>(event.device))
			qd = device;
		EXPECT_EQ(event.microscope, std::dynamic_pointer_cast<RZDevice>(event.device)) << "posted as BaseDevice";
		EXPECT_EQ(event.stage, std::dynamic_pointer_cast<QD640>(event.device));
	}
	ASSERT_TRUE(rz);
	ASSERT_TRUE(qd);
	EXPECT_EQ(rz->connection()->serialPort()->path(), microscope.slavePath());
	EXPECT_EQ(qd->connection()->serialPort()->path(), stage.slavePath());
	EXPECT_EQ(qd->name(), "QD640");
	EXPECT_EQ(DeviceCenter::shared().devices().size(), 2u);
}

TEST(DeviceCenter, PortsNamedByTheEnvironmentAreProbedAsTheBridge)
{
	KXSimulators::MicroscopeSimulator microscope;
	KXSimulators::StageSimulator stage;
	// Empty parts are passed over; a path that does not exist is registered like the others and
	// only fails to open.
	const std::string ports = ":" + microscope.slavePath().string() + "::/dev/kx-no-such-port:" +
				  stage.slavePath().string() + ":";
	::setenv(DeviceCenter::extraPortsVariable, ports.c_str(), 1);
	CenterEvents events;
	DeviceCenter::shared().start();
	::unsetenv(DeviceCenter::extraPortsVariable);
	ASSERT_TRUE(RunLoop::runUntil([&] { return events.count(DeviceCenter::DeviceWasConnected) == 2; }, 20));

	std::vector<std::filesystem::path> found;
	for (const auto &device : DeviceCenter::shared().devices())
		found.push_back(device->connection()->serialPort()->path());
	std::sort(found.begin(), found.end());
	std::vector<std::filesystem::path> expected{ microscope.slavePath(), stage.slavePath() };
	std::sort(expected.begin(), expected.end());
	EXPECT_EQ(found, expected);
	const auto registered = SerialPortManager::shared().availablePorts();
	EXPECT_EQ(std::count_if(registered.begin(), registered.end(),
				[](const auto &port) { return port->path() == "/dev/kx-no-such-port"; }),
		  1);
}

TEST(DeviceCenter, DeviceAnsweringAtTheThirdAttemptIsRegisteredOnce)
{
	KXSimulators::MicroscopeSimulator microscope;
	microscope.dropAnswers(1'000'000);
	SerialPortManager::shared().addVirtualPort(microscope.slavePath(), bridgeVendor, bridgeProduct);
	CenterEvents events;
	DeviceCenter::shared().start();
	auto requestCount = [&] { return microscope.requests().size(); };
	const std::size_t perAttempt = settledCount(requestCount);
	ASSERT_GT(perAttempt, 0u);
	ASSERT_TRUE(RunLoop::runUntil([&] { return requestCount() > perAttempt; }, 10)) << "no second attempt";
	ASSERT_EQ(settledCount(requestCount), 2 * perAttempt);
	microscope.dropAnswers(0);

	ASSERT_TRUE(RunLoop::runUntil([&] { return events.count(DeviceCenter::DeviceWasConnected) > 0; }, 10));
	RunLoop::runFor(4); // past the time a fourth attempt would come
	EXPECT_EQ(events.events.size(), 1u);
	EXPECT_TRUE(std::dynamic_pointer_cast<RZDevice>(events.events.front().device));
	EXPECT_EQ(DeviceCenter::shared().devices().size(), 1u);
}

TEST(DeviceCenter, RegisteredDeviceWhosePortDisappearsIsAnnounced)
{
	struct Case {
		const char *how;
		bool unplug;
	};
	for (const Case &c : { Case{ "removed", false }, Case{ "unplugged", true } }) {
		SCOPED_TRACE(c.how);
		KXSimulators::StageSimulator stage;
		auto port = SerialPortManager::shared().addVirtualPort(stage.slavePath(), bridgeVendor, bridgeProduct);
		CenterEvents events;
		DeviceCenter::shared().start();
		ASSERT_TRUE(RunLoop::runUntil([&] { return events.count(DeviceCenter::DeviceWasConnected) == 1; }, 20));
		auto device = events.events.front().device;
		if (c.unplug)
			stage.unplug();
		else
			SerialPortManager::shared().removeVirtualPort(stage.slavePath());
		ASSERT_TRUE(RunLoop::runUntil([&] { return events.count(DeviceCenter::DeviceWasDisconnected) == 1; }, 10));
		EXPECT_EQ(events.events.back().device, device);
		EXPECT_FALSE(events.events.back().deviceWasListed);
		EXPECT_TRUE(DeviceCenter::shared().devices().empty());
		EXPECT_EQ(device->connection()->serialPort(), port) << "the device keeps its connection";
	}
}

TEST(DeviceCenter, PortsWithoutTheBridgeIdentifiersAreNotProbed)
{
	SilentPeer otherVendor, otherProduct, notUsb;
	auto &manager = SerialPortManager::shared();
	auto ports = { manager.addVirtualPort(otherVendor.peer.path(), 0x1234, bridgeProduct),
		       manager.addVirtualPort(otherProduct.peer.path(), bridgeVendor, 0x1234),
		       manager.addVirtualPort(notUsb.peer.path(), std::nullopt, std::nullopt) };
	CenterEvents events;
	DeviceCenter::shared().start();
	RunLoop::runFor(0.5);
	for (auto *peer : { &otherVendor, &otherProduct, &notUsb })
		EXPECT_EQ(peer->requestCount(), 0u);
	for (const auto &port : ports)
		EXPECT_FALSE(port->isOpen()) << port->name();
	EXPECT_TRUE(events.events.empty());
	EXPECT_TRUE(DeviceCenter::shared().devices().empty());
}

TEST(DeviceCenter, SilentPortIsTriedFiveTimesThenClosedWithNothingPosted)
{
	SilentPeer silent;
	auto port = SerialPortManager::shared().addVirtualPort(silent.peer.path(), bridgeVendor, bridgeProduct);
	CenterEvents events;
	DeviceCenter::shared().start();
	DeviceCenter::shared().start(); // a second start neither registers again nor re-scans
	EXPECT_EQ(DeviceCenter::shared().identifyingPorts(), std::vector{ port });
	ASSERT_TRUE(RunLoop::runUntil([&] { return silent.attempts().size() == 5 && !port->isOpen(); }, 40));
	EXPECT_TRUE(DeviceCenter::shared().identifyingPorts().empty());
	RunLoop::runFor(4); // a sixth attempt would come 3 s after the fifth

	const auto attempts = silent.attempts();
	ASSERT_EQ(attempts.size(), 5u);
	for (std::size_t i = 1; i < attempts.size(); ++i) {
		EXPECT_EQ(attempts[i].size(), attempts[0].size()) << "attempt " << i + 1;
		const auto gap = std::chrono::duration<double>(attempts[i].front() - attempts[i - 1].back()).count();
		EXPECT_GT(gap, 2.9) << "attempt " << i + 1;
		EXPECT_LT(gap, 6.0) << "attempt " << i + 1;
	}
	EXPECT_FALSE(port->isOpen());
	EXPECT_TRUE(events.events.empty());
	EXPECT_TRUE(DeviceCenter::shared().devices().empty());
}

// A port given up on is taken up again on request (the viewer's Rescan): from the first attempt,
// once; a port with a device, or one still being identified, is left alone.
TEST(DeviceCenter, PortGivenUpOnIsIdentifiedAgainOnRequest)
{
	SilentPeer silent;
	auto port = SerialPortManager::shared().addVirtualPort(silent.peer.path(), bridgeVendor, bridgeProduct);
	CenterEvents events;
	EXPECT_TRUE(DeviceCenter::shared().identifyAgain().empty()) << "nothing before the start";
	DeviceCenter::shared().start();
	EXPECT_TRUE(DeviceCenter::shared().identifyAgain().empty()) << "still being identified";
	EXPECT_EQ(DeviceCenter::shared().identifyingPorts(), std::vector{ port });
	ASSERT_TRUE(RunLoop::runUntil([&] { return silent.attempts().size() == 5 && !port->isOpen(); }, 40));
	ASSERT_TRUE(DeviceCenter::shared().identifyingPorts().empty());

	EXPECT_EQ(DeviceCenter::shared().identifyAgain(), std::vector{ port });
	EXPECT_EQ(DeviceCenter::shared().identifyingPorts(), std::vector{ port });
	EXPECT_TRUE(DeviceCenter::shared().identifyAgain().empty()) << "once";
	// Asked as at the first attempt.
	ASSERT_TRUE(RunLoop::runUntil([&] {
		const auto attempts = silent.attempts();
		return attempts.size() == 6 && attempts[5].size() == attempts[0].size();
	},
				      15));
	EXPECT_TRUE(events.events.empty());
	SerialPortManager::shared().removeVirtualPort(silent.peer.path());
	EXPECT_TRUE(DeviceCenter::shared().identifyingPorts().empty());
}

TEST(DeviceCenter, PortRemovedDuringAnAttemptIsForgotten)
{
	SilentPeer silent;
	SerialPortManager::shared().addVirtualPort(silent.peer.path(), bridgeVendor, bridgeProduct);
	CenterEvents events;
	DeviceCenter::shared().start();
	ASSERT_TRUE(RunLoop::runUntil([&] { return silent.requestCount() > 0; }, 10));
	SerialPortManager::shared().removeVirtualPort(silent.peer.path());
	const auto seen = silent.requestCount();
	RunLoop::runFor(4); // past the 3 s retry that a forgotten port must not get
	EXPECT_EQ(silent.attempts().size(), 1u);
	EXPECT_LE(silent.requestCount(), seen + 2) << "only what was already queued may still reach the peer";
	EXPECT_TRUE(events.events.empty());
	EXPECT_TRUE(DeviceCenter::shared().devices().empty());
}

namespace {

std::size_t threadCount()
{
	return std::size_t(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
					 std::filesystem::directory_iterator()));
}

} // namespace

// Each unplug in the middle of an identification used to keep its connection, the
// connection's worker thread and the port alive for good. A connection holds its port, so a
// port that is gone means its connection is gone too.
TEST(DeviceCenter, UnplugsDuringIdentificationLeaveNothingBehind)
{
	auto &manager = SerialPortManager::shared();
	CenterEvents events;
	DeviceCenter::shared().start();
	// ThreadSanitizer starts a thread of its own along with the process's first other thread.
	std::thread([] {}).join();
	const std::size_t threadsBefore = threadCount();
	std::vector<std::weak_ptr<KXSerial::SerialPort>> ports;
	for (int round = 0; round < 20; ++round) {
		SCOPED_TRACE(round);
		// Half the cables are pulled while the microscope is being asked (a hang-up), half while
		// a silent device is (the node disappears, as udev reports it). Either way exchanges
		// that were wholly handed to the port are still owed their answers: the microscope goes
		// at the last packet of one of the four identification reads (10 + 3 + 1 + 1 packets),
		// the silent device once its first packet has timed out and the second is out.
		const bool hangUp = round % 2 == 0;
		KXSimulators::MicroscopeSimulator microscope;
		SilentPeer silent;
		if (hangUp)
			microscope.unplugAtRequest(std::array{ 10, 13, 14, 15 }[round / 2 % 4]);
		const auto path = hangUp ? microscope.slavePath() : silent.peer.path();
		auto port = manager.addVirtualPort(path, bridgeVendor, bridgeProduct);
		ports.push_back(port);
		ASSERT_EQ(DeviceCenter::shared().identifyingPorts(), std::vector{ port });
		if (hangUp) {
			ASSERT_TRUE(RunLoop::runUntil([&] { return microscope.isUnplugged(); }, 10));
		} else {
			ASSERT_TRUE(RunLoop::runUntil([&] { return silent.requestCount() >= 2; }, 10));
			manager.removeVirtualPort(path);
		}
		port.reset();
		ASSERT_TRUE(RunLoop::runUntil([&] { return DeviceCenter::shared().identifyingPorts().empty(); }, 10));
	}
	auto leftBehind = [&] {
		return std::count_if(ports.begin(), ports.end(), [](const auto &port) { return !port.expired(); });
	};
	for (int wait = 0; wait < 500 && (leftBehind() > 0 || threadCount() > threadsBefore); ++wait)
		RunLoop::runFor(0.01);
	EXPECT_EQ(leftBehind(), 0) << "ports (and so connections) still alive";
	EXPECT_EQ(threadCount(), threadsBefore) << "connection worker threads still running";
	EXPECT_TRUE(events.events.empty());
	EXPECT_TRUE(DeviceCenter::shared().devices().empty());
}
