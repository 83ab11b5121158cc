/*
 * Registers pseudo-terminals with the process-wide port manager as virtual ports and checks what
 * it posts, lists and removes. An observer puts the manager's notifications and the port's own
 * delegate events into one log, so their relative order can be compared as a single vector. The
 * manager is shared between the tests, so the ones that add ports work on paths of their own and
 * see those ports gone again before they end. Events that come through the run loop are awaited by
 * turning it; the manager's answer to a direct call is checked without turning it.
 */
#include <KXSerial/SerialPortManager.h>

#include <KXBase/NotificationCenter.h>
#include <KXBase/RunLoop.h>
#include <KXSimulators/PseudoTerminal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

using KXBase::NotificationCenter;
using KXBase::RunLoop;
using KXSerial::SerialPort;
using KXSerial::SerialPortManager;
using KXSerial::SerialPortPtr;
using Ports = std::vector<SerialPortPtr>;

namespace {

/// Everything that happens to ports, in one ordered log: the manager's notifications and
/// the ports' own events.
class Observer : public KXSerial::SerialPortDelegate
{
public:
	Observer()
	{
		auto &center = NotificationCenter::defaultCenter();
		connected_ = center.addObserver(SerialPortManager::PortsWereConnectedNotification, nullptr,
						[this](const KXBase::Notification &n) {
							record("connected", n, SerialPortManager::ConnectedPortsKey);
						});
		disconnected_ = center.addObserver(SerialPortManager::PortsWereDisconnectedNotification, nullptr,
						   [this](const KXBase::Notification &n) {
							   record("disconnected", n,
								  SerialPortManager::DisconnectedPortsKey);
						   });
	}

	void serialPortWasOpened(SerialPort &) override { log.push_back("opened"); }
	void serialPortWasClosed(SerialPort &) override { log.push_back("closed"); }
	void serialPortWasRemovedFromSystem(SerialPort &) override { log.push_back("removed"); }

	std::vector<std::string> log;
	std::vector<Ports> connected;
	std::vector<Ports> disconnected;

private:
	// The word goes into the log before the payload is checked, so a notification without ports
	// still shows in the order. The assertion returns from this method alone, before the pointer
	// is dereferenced.
	void record(const char *what, const KXBase::Notification &notification, const char *key)
	{
		log.push_back(what);
		const Ports *ports = notification.userInfoValue<Ports>(key);
		ASSERT_NE(ports, nullptr) << what << " carries its ports under " << key;
		(std::string_view(what) == "connected" ? connected : disconnected).push_back(*ports);
	}

	KXBase::ObserverToken connected_;
	KXBase::ObserverToken disconnected_;
};

// Compares shared pointers, so another port object on the same path does not count as listed.
bool isListed(const SerialPortPtr &port)
{
	const auto ports = SerialPortManager::shared().availablePorts();
	return std::find(ports.begin(), ports.end(), port) != ports.end();
}

} // namespace

TEST(SerialPortManager, VirtualPortArrivesAndIsRemovedAsTheSameObject)
{
	auto &manager = SerialPortManager::shared();
	KXSimulators::PseudoTerminal terminal;
	// Has to exist before the port is added, because the connected notification is posted inside
	// that call.
	auto observer = std::make_shared<Observer>();

	auto port = manager.addVirtualPort(terminal.slavePath(), 0x10C4, 0xEA60);
	ASSERT_EQ(observer->connected, std::vector<Ports>{ { port } }) << "posted before addVirtualPort returns";
	EXPECT_EQ(port->path(), terminal.slavePath());
	EXPECT_EQ(port->usbVendorID(), 0x10C4);
	EXPECT_EQ(port->usbProductID(), 0xEA60);
	EXPECT_TRUE(isListed(port));
	EXPECT_EQ(manager.addVirtualPort(terminal.slavePath(), 1, 2), port) << "a path is registered once";
	EXPECT_EQ(observer->connected.size(), 1u);

	port->setDelegate(observer);
	port->open();
	// Two entries are "connected", already there from the registration, and "opened", which needs
	// the loop.
	ASSERT_TRUE(RunLoop::runUntil([&] { return observer->log.size() == 2; }, 5.0));
	manager.removeVirtualPort(terminal.slavePath());
	// The loop has not turned since the removal, so both events must have come within the call,
	// the port's own first.
	EXPECT_EQ(observer->log, (std::vector<std::string>{ "connected", "opened", "removed", "disconnected" }));
	EXPECT_EQ(observer->disconnected, std::vector<Ports>{ { port } });
	EXPECT_FALSE(port->isOpen());
	EXPECT_FALSE(isListed(port));

	manager.removeVirtualPort(terminal.slavePath());
	manager.removeVirtualPort("/dev/kx-never-added");
	RunLoop::runFor(0.05);
	EXPECT_EQ(observer->log.size(), 4u) << "removing an unknown path does nothing; a closed port gets no closed event";
}

TEST(SerialPortManager, HangUpOfAnOpenPortIsItsRemoval)
{
	auto &manager = SerialPortManager::shared();
	KXSimulators::PseudoTerminal terminal;
	auto observer = std::make_shared<Observer>();
	auto port = manager.addVirtualPort(terminal.slavePath(), 0x10C4, 0xEA60);
	port->setDelegate(observer);
	port->open();
	ASSERT_TRUE(RunLoop::runUntil([&] { return observer->log.size() == 2; }, 5.0));

	terminal.unplug();
	ASSERT_TRUE(RunLoop::runUntil([&] { return !observer->disconnected.empty(); }, 5.0));
	EXPECT_EQ(observer->log, (std::vector<std::string>{ "connected", "opened", "removed", "disconnected" }));
	EXPECT_EQ(observer->disconnected, std::vector<Ports>{ { port } });
	EXPECT_FALSE(isListed(port));

	// A later registration is a new port object (the pty number may even be reused).
	KXSimulators::PseudoTerminal replugged;
	// The old port is still held here, so its address cannot be reused and the comparison really
	// tells two objects apart.
	auto again = manager.addVirtualPort(replugged.slavePath(), 0x10C4, 0xEA60);
	EXPECT_NE(again, port);
	manager.removeVirtualPort(replugged.slavePath());
}

TEST(SerialPortManager, SystemPortsAreDeviceNodesListedOnce)
{
	const auto ports = SerialPortManager::shared().availablePorts();
	std::set<std::filesystem::path> paths;
	for (const auto &port : ports) {
		EXPECT_TRUE(paths.insert(port->path()).second) << port->path() << " listed twice";
		EXPECT_EQ(port->path().parent_path(), "/dev") << port->path();
		EXPECT_EQ(port->usbVendorID().has_value(), port->usbProductID().has_value()) << port->path();
		// A digit right after "tty" marks a console: "tty1" is rejected, while "ttyS0" and
		// "ttyUSB0" have a letter there. The size check protects the index, and the cast keeps a
		// negative char out of isdigit.
		EXPECT_FALSE(port->name().starts_with("tty") && port->name().size() > 3 &&
			     std::isdigit(static_cast<unsigned char>(port->name()[3])))
			<< port->name() << ": a virtual console is not a serial line";
	}
}
