// The port manager on a mocked sysfs, /dev and udev (umockdev): what a plugged-in adapter goes
// through on a user's machine. Runs under umockdev's preload.
#include <KXSerial/SerialPortManager.h>

#include "UdevTestbed.h"
#include <KXBase/Log.h>
#include <KXBase/NotificationCenter.h>
#include <KXBase/RunLoop.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

using KXBase::NotificationCenter;
using KXBase::RunLoop;
using KXSerial::SerialPort;
using KXSerial::SerialPortManager;
using KXSerial::SerialPortPtr;
using KXSimulators::UdevTestbed;
using Ports = std::vector<SerialPortPtr>;
using Clock = std::chrono::steady_clock;

namespace {

/// The layouts of the machine as the manager finds it at start.
const std::vector<std::string> machineFixtures{ "cp210x-root-port.umockdev", "cp210x-behind-hub.umockdev",
						"ftdi.umockdev", "cdc-acm.umockdev",
						"legacy-8250.umockdev", "platform-uart.umockdev" };

/// The mocked machine and the manager's warnings, set up once for the process: the manager is
/// created once and listens on the testbed's event socket for good.
struct Machine {
	// The order matters. The sink goes in first so that warnings from the manager's creation are
	// caught, then the fixtures, so that the manager finds them in place when shared() creates it
	// last.
	Machine()
	{
		KXBase::LogSink::install([this](KXBase::LogLevel level, std::string_view, std::string_view category,
						std::string_view message) {
			if (level == KXBase::LogLevel::Warning && category == "SerialPortManager") {
				std::lock_guard lock(mutex);
				warnings.emplace_back(message);
			}
		});
		for (const auto &fixture : machineFixtures)
			testbed.add(fixture);
		// Puts a pseudo-terminal behind this one node; the exclusive-open test later asks the
		// testbed for its master side.
		testbed.serveTerminal("/dev/ttyUSB1");
		SerialPortManager::shared();
	}

	std::vector<std::string> warningsSoFar()
	{
		// Returns a copy made under the lock, so the caller can walk it while further warnings are
		// being logged.
		std::lock_guard lock(mutex);
		return warnings;
	}

	UdevTestbed testbed;
	std::mutex mutex;
	std::vector<std::string> warnings;
};

Machine &machine()
{
	// Built by the first caller and not deleted, so the testbed and the object captured by the log
	// sink stay valid until the process ends. That is why the tests call machine() before they
	// touch the manager.
	static auto *instance = new Machine;
	return *instance;
}

/// Another bridge like the one on the root port, on root port `port` as /dev/ttyUSB<port>.
std::vector<std::string> plugBridge(int port)
{
	// Rewrites the recorded layout so that it does not collide with the first bridge. For port 4,
	// "1-1" becomes "1-4", ttyUSB0 becomes ttyUSB4, 188:0 becomes 188:4 and the bus node becomes
	// usb/001/014. Numbers 0 to 2 belong to the start fixtures, so the tests use 4 to 8, each for
	// one bridge. The returned list is what the testbed needs to remove the bridge again.
	const std::string number = std::to_string(port);
	return machine().testbed.add("cp210x-root-port.umockdev", { { "1-1", "1-" + number },
								    { "ttyUSB0", "ttyUSB" + number },
								    { "188:0", "188:" + number },
								    { "MINOR=0", "MINOR=" + number },
								    { "usb/001/002", "usb/001/01" + number } });
}

/// The manager's notifications about one device node, with the time each came.
class NodeObserver
{
public:
	explicit NodeObserver(std::string path) : path_(std::move(path))
	{
		auto &center = NotificationCenter::defaultCenter();
		connected_ = center.addObserver(SerialPortManager::PortsWereConnectedNotification, nullptr,
						[this](const KXBase::Notification &n) {
							record(n, SerialPortManager::ConnectedPortsKey, connected);
						});
		disconnected_ = center.addObserver(SerialPortManager::PortsWereDisconnectedNotification, nullptr,
						   [this](const KXBase::Notification &n) {
							   record(n, SerialPortManager::DisconnectedPortsKey, disconnected);
						   });
	}

	Ports connected;
	Ports disconnected;
	// Empty until the first arrival, so it may be read only after checking that a port was
	// announced.
	std::optional<Clock::time_point> firstConnectedAt;

private:
	// Keeps just the ports on the watched path, since one notification can carry several and other
	// tests' nodes share the notification center. The address of the target list tells arrivals
	// from removals, and only the first arrival sets the time.
	void record(const KXBase::Notification &notification, const char *key, Ports &into)
	{
		const Ports *ports = notification.userInfoValue<Ports>(key);
		ASSERT_NE(ports, nullptr);
		for (const auto &port : *ports) {
			if (port->path() != path_)
				continue;
			if (&into == &connected && !firstConnectedAt)
				firstConnectedAt = Clock::now();
			into.push_back(port);
		}
	}

	std::string path_;
	KXBase::ObserverToken connected_;
	KXBase::ObserverToken disconnected_;
};

// Gives the first match or null. It would hide a second entry for the same path, so the listing
// test counts the entries separately.
SerialPortPtr listedPort(const std::string &path)
{
	const auto ports = SerialPortManager::shared().availablePorts();
	auto it = std::find_if(ports.begin(), ports.end(), [&](const SerialPortPtr &port) { return port->path() == path; });
	return it == ports.end() ? nullptr : *it;
}

} // namespace

TEST(SerialPortManagerUdev, EachLayoutIsListedWithItsIdentifiersOrNotAtAll)
{
	machine();
	struct Expected {
		const char *path;
		const char *name;
		std::optional<std::uint16_t> vendorID, productID;
	};
	// The last entry has no USB identifiers, and comparing the optionals makes an unexpected
	// identifier fail just as a missing one would.
	const Expected listed[] = {
		{ "/dev/ttyUSB0", "ttyUSB0", 0x10C4, 0xEA60 },
		{ "/dev/ttyUSB1", "ttyUSB1", 0x10C4, 0xEA60 },
		{ "/dev/ttyUSB2", "ttyUSB2", 0x0403, 0x6001 },
		{ "/dev/ttyACM0", "ttyACM0", 0x2341, 0x0043 },
		{ "/dev/ttyAMA0", "ttyAMA0", std::nullopt, std::nullopt },
	};
	const auto ports = SerialPortManager::shared().availablePorts();
	for (const auto &expected : listed) {
		SCOPED_TRACE(expected.path);
		EXPECT_EQ(std::count_if(ports.begin(), ports.end(),
					[&](const SerialPortPtr &port) { return port->path() == expected.path; }),
			  1);
		const auto port = listedPort(expected.path);
		ASSERT_NE(port, nullptr);
		EXPECT_EQ(port->name(), expected.name);
		EXPECT_EQ(port->usbVendorID(), expected.vendorID);
		EXPECT_EQ(port->usbProductID(), expected.productID);
		EXPECT_FALSE(port->isOpen()) << "listing opens nothing";
	}
	// These nodes exist as names a careless scan could pick up: ports of the legacy driver and
	// consoles. None of them may appear.
	for (const char *unlisted : { "/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3", "/dev/console", "/dev/tty1" })
		EXPECT_EQ(listedPort(unlisted), nullptr) << unlisted << " is no serial line";
}

TEST(SerialPortManagerUdev, AMissingUdevDaemonIsReportedOnce)
{
	machine();
	const auto bridge = plugBridge(7);
	NodeObserver observer("/dev/ttyUSB7");
	// The result is ignored on purpose: without a daemon the event may not come, and the wait then
	// simply runs out after 3 s. Plugging, listing and unplugging give the manager several
	// occasions to repeat its notice.
	RunLoop::runUntil([&] { return !observer.connected.empty(); }, 3.0);
	SerialPortManager::shared().availablePorts();
	machine().testbed.remove(bridge);
	RunLoop::runUntil([&] { return !observer.disconnected.empty(); }, 3.0);

	const auto warnings = machine().warningsSoFar();
	// Counts over all warnings since the manager was created, so the result does not depend on
	// which tests ran before.
	const auto notices = std::count_if(warnings.begin(), warnings.end(), [](const std::string &text) {
		return text.find("hot-plug events are not available") != std::string::npos;
	});
	// udev's control socket is what libudev's monitor checks before it listens at all.
	const bool daemonRuns = ::access("/run/udev/control", F_OK) == 0;
	EXPECT_EQ(notices, daemonRuns ? 0 : 1);
}

TEST(SerialPortManagerUdev, BridgePluggedInAfterStartIsAnnouncedOnceAndLeavesAsTheSamePort)
{
	machine();
	NodeObserver observer("/dev/ttyUSB4");
	const auto bridge = plugBridge(4);
	ASSERT_TRUE(RunLoop::runUntil([&] { return !observer.connected.empty(); }, 5.0));
	// Keeps the loop turning after the first arrival, so that a duplicate announcement has time to
	// show up before the count is checked.
	RunLoop::runFor(0.3);
	ASSERT_EQ(observer.connected.size(), 1u) << "the usb device and interface events announce nothing";
	const SerialPortPtr port = observer.connected.front();
	EXPECT_EQ(port->name(), "ttyUSB4");
	EXPECT_EQ(port->usbVendorID(), 0x10C4);
	EXPECT_EQ(port->usbProductID(), 0xEA60);
	EXPECT_EQ(listedPort("/dev/ttyUSB4"), port);

	machine().testbed.remove(bridge);
	ASSERT_TRUE(RunLoop::runUntil([&] { return !observer.disconnected.empty(); }, 5.0));
	RunLoop::runFor(0.2);
	// Compares the held pointer, so the removal must carry the very object that was announced, and
	// exactly once.
	EXPECT_EQ(observer.disconnected, Ports{ port });
	EXPECT_EQ(listedPort("/dev/ttyUSB4"), nullptr);
	EXPECT_EQ(observer.connected.size(), 1u);
}

TEST(SerialPortManagerUdev, NodeIsAnnouncedWhenItBecomesAccessibleWithinTheWaitAndNeverAfter)
{
	machine();
	// The manager tries a new node for 2 s (20 tries 100 ms apart).
	struct Case {
		int port;
		// Seconds the loop runs with the node hidden, before it is either revealed or its bridge
		// removed.
		double revealAfter;
		bool removeInstead;
		bool announced;
	};
	const Case cases[] = {
		{ 5, 0.4, false, true }, // udev finishes the node during the wait
		{ 6, 3.5, false, false }, // too late: dropped, and the late node changes nothing
		{ 8, 0.4, true, false }, // pulled out during the wait
	};
	for (const auto &c : cases) {
		const std::string path = "/dev/ttyUSB" + std::to_string(c.port);
		SCOPED_TRACE(path);
		NodeObserver observer(path);
		const auto bridge = plugBridge(c.port);
		// Before the loop turns: the add event is read from the loop.
		machine().testbed.hideNode(path);
		const auto pluggedAt = Clock::now();
		RunLoop::runFor(c.revealAfter);
		EXPECT_TRUE(observer.connected.empty()) << "announced before its node exists";
		const auto revealedAt = Clock::now();
		if (c.removeInstead) {
			machine().testbed.remove(bridge);
		} else {
			machine().testbed.revealNode(path);
		}
		// The result is not checked here. When no announcement is expected, the full second
		// passes, which gives a wrong one time to appear.
		RunLoop::runUntil([&] { return !observer.connected.empty(); }, c.announced ? 3.0 : 1.0);
		if (c.announced) {
			ASSERT_EQ(observer.connected.size(), 1u);
			EXPECT_GE(*observer.firstConnectedAt, revealedAt);
			// The wait of 2 s plus half a second of slack. A node revealed at 0.4 s should be met
			// by one of the next tries, 100 ms apart, and so well inside this bound.
			EXPECT_LT(*observer.firstConnectedAt - pluggedAt, std::chrono::milliseconds(2500));
			EXPECT_EQ(listedPort(path), observer.connected.front());
		} else {
			EXPECT_TRUE(observer.connected.empty());
			EXPECT_EQ(listedPort(path), nullptr);
		}
		if (!c.removeInstead) {
			machine().testbed.remove(bridge);
			RunLoop::runUntil([&] { return !observer.disconnected.empty(); }, c.announced ? 3.0 : 0.3);
		}
		// Covers all cases at once: one equal port in both lists for the announced node, two empty
		// lists for the others.
		EXPECT_EQ(observer.disconnected, observer.connected) << "a removal for each arrival, no other";
	}
}

TEST(SerialPortManagerUdev, RegisteringANodeThatUdevListsGivesItsPort)
{
	machine();
	auto &manager = SerialPortManager::shared();
	const auto listed = listedPort("/dev/ttyUSB0");
	ASSERT_NE(listed, nullptr);
	NodeObserver observer("/dev/ttyUSB0");
	// Path and identifiers both match the port that udev listed, so the call returns that object
	// and posts nothing.
	EXPECT_EQ(manager.addVirtualPort("/dev/ttyUSB0", 0x10C4, 0xEA60), listed) << "probed once, not twice";
	EXPECT_TRUE(observer.connected.empty());

	// Other identifiers are the user's say: a port of its own.
	const auto forced = manager.addVirtualPort("/dev/ttyUSB2", 0x10C4, 0xEA60);
	// Two ports now share one path, and the lookup must still find the one from udev. Removing the
	// virtual port by path must then leave that one listed.
	EXPECT_NE(forced, listedPort("/dev/ttyUSB2"));
	EXPECT_EQ(forced->usbVendorID(), 0x10C4);
	manager.removeVirtualPort("/dev/ttyUSB2");
	EXPECT_NE(listedPort("/dev/ttyUSB2"), nullptr) << "the udev port stays";
}

TEST(SerialPortManagerUdev, MockedBridgeOpensExclusivelyOnItsPseudoTerminal)
{
	machine();
	const auto port = listedPort("/dev/ttyUSB1");
	ASSERT_NE(port, nullptr);
	// The pty behind the node, opened past the mock; the preload's own ioctl would refuse.
	char slave[64];
	ASSERT_EQ(::ptsname_r(machine().testbed.master("/dev/ttyUSB1"), slave, sizeof slave), 0);
	// Opened before the port is, since an exclusive terminal refuses later opens by ordinary
	// users. O_NOCTTY keeps it from becoming the controlling terminal of the test process.
	const int behind = ::open(slave, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(behind, 0);
	// Asks the kernel directly, past the preloaded ioctl. The value starts at -1, so a failed call
	// cannot be taken for either 0 or 1.
	auto exclusive = [&] {
		int value = -1;
		EXPECT_EQ(::syscall(SYS_ioctl, behind, TIOCGEXCL, &value), 0);
		return value;
	};

	port->open();
	ASSERT_TRUE(port->isOpen());
	EXPECT_EQ(exclusive(), 1) << "TIOCEXCL reached the line itself";
	// Made directly instead of through the manager, which would hand back the listed port rather
	// than a rival for the same line.
	auto second = SerialPort::make("/dev/ttyUSB1", 0x10C4, 0xEA60);
	second->open();
	EXPECT_FALSE(second->isOpen()) << "a second holder is refused";
	port->close();
	EXPECT_EQ(exclusive(), 0);
	second->open();
	EXPECT_TRUE(second->isOpen());
	second->close();
	::close(behind);
}
