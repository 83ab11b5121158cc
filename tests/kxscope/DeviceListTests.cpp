// kxscope on a mocked sysfs, /dev and udev (umockdev): the ports a user's machine has, and the
// bridge among them carrying a simulated microscope. Runs under umockdev's preload, which the
// tool inherits with the testbed's directory.
#include "ToolProcess.h"

#include "UdevTestbed.h"
#include <KXSimulators/MicroscopeSimulator.h>
#include <KXSimulators/StageSimulator.h>

#include <gtest/gtest.h>

using KXSimulators::MicroscopeSimulator;
using KXSimulators::StageSimulator;
using KXSimulators::UdevTestbed;
using nlohmann::json;

namespace {

// Nodes the tests serve and check. The legacy-8250 fixture has no entry here, and the exact event
// count in the list test fails if the tool prints a port for it.
const char *const listedNodes[] = { "/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyACM0", "/dev/ttyAMA0" };

/// The machine, with every listed node served (so that opens are counted), a microscope on the
/// bridge at the root port and a stage controller on the one behind the hub.
struct Machine {
	Machine()
	{
		for (const char *fixture : { "cp210x-root-port.umockdev", "cp210x-behind-hub.umockdev", "ftdi.umockdev",
					     "cdc-acm.umockdev", "legacy-8250.umockdev", "platform-uart.umockdev" })
			testbed.add(fixture);
		for (const char *node : listedNodes)
			testbed.serveTerminal(node);
		// The simulators are built on masters of nodes served just above, so they can't be made in
		// the initializer list; std::optional delays them until here.
		microscope.emplace(testbed.master("/dev/ttyUSB0"), MicroscopeSimulator::Model::RZ31);
		stage.emplace(testbed.master("/dev/ttyUSB1"), "QD640-00123", "2.1.07.0001");
	}

	// Declared first so that it is destroyed last: members go in reverse order, and both
	// simulators work on terminals that the testbed handed out.
	UdevTestbed testbed;
	std::optional<MicroscopeSimulator> microscope;
	std::optional<StageSimulator> stage;
};

} // namespace

TEST(KxscopeUdev, ListShowsEveryPortWithItsIdentifiersAndOpensNone)
{
	// Must exist before the tool starts, since the tool inherits the testbed's directory at
	// launch.
	Machine machine;
	ToolProcess tool({ "devices", "--list", "--json" });
	ASSERT_EQ(tool.wait(), 0) << tool.errors();
	const auto events = parseLines(tool.lines());
	// The IDs are json rather than strings so that a port off USB can pass nullptr, which must
	// appear as an explicit null and not as an absent key.
	auto port = [](const char *name, json vendor, json product, bool candidate) {
		return json{ { "event", "port" }, { "name", name }, { "path", std::string("/dev/") + name }, { "vendorID", vendor }, { "productID", product }, { "candidate", candidate } };
	};
	const std::vector<json> expected{
		port("ttyUSB0", "10C4", "EA60", true),
		port("ttyUSB1", "10C4", "EA60", true),
		port("ttyUSB2", "0403", "6001", false),
		port("ttyACM0", "2341", "0043", false),
		port("ttyAMA0", nullptr, nullptr, false),
	};
	// Order is left free: five events, with each of five distinct objects found exactly once,
	// leave no room for an extra or repeated port.
	EXPECT_EQ(events.size(), expected.size()) << tool.errors();
	for (const auto &object : expected)
		EXPECT_EQ(std::count(events.begin(), events.end(), object), 1) << object.dump();
	// Parsed objects compare equal whatever their key order, so only the raw line can pin the
	// order of members.
	EXPECT_NE(std::find(tool.lines().begin(), tool.lines().end(),
			    R"({"event":"port","name":"ttyUSB0","path":"/dev/ttyUSB0","vendorID":"10C4","productID":"EA60","candidate":true})"),
		  tool.lines().end())
		<< "members in this order";
	for (const char *node : listedNodes)
		EXPECT_EQ(machine.testbed.opens(node), 0) << node;
	// Checks the same from the far end of the line: no request reached the microscope.
	EXPECT_TRUE(machine.microscope->requests().empty());

	ToolProcess text({ "devices", "--list" });
	ASSERT_EQ(text.wait(), 0) << text.errors();
	ASSERT_EQ(text.lines().size(), expected.size());
	EXPECT_NE(std::find(text.lines().begin(), text.lines().end(),
			    "port ttyUSB0 /dev/ttyUSB0, USB 10C4:EA60, a candidate (the devices' bridge)"),
		  text.lines().end());
	EXPECT_NE(std::find(text.lines().begin(), text.lines().end(), "port ttyAMA0 /dev/ttyAMA0, not on USB"),
		  text.lines().end());
}

TEST(KxscopeUdev, DevicesFindsTheMockedBridgeWithItsSimulatorAsWithPort)
{
	Machine machine;
	const json microscope{ { "event", "connected" }, { "kind", "RZDevice" }, { "name", "RZ31/RZ41" }, { "port", "ttyUSB0" }, { "serialNumber", "RZ31TW0100" }, { "version", "1.2.10" } };
	const json stage{ { "event", "connected" }, { "kind", "QD640" }, { "name", "QD640" }, { "port", "ttyUSB1" }, { "serialNumber", "QD640-00123" }, { "version", "2.1.07.0001" } };
	// The second run expects the stage too, so --port adds to the search rather than narrowing it,
	// and ttyUSB0, found both ways, must be reported once.
	for (const auto &arguments : { std::vector<std::string>{ "devices", "--json" },
				       std::vector<std::string>{ "devices", "--json", "--port", "/dev/ttyUSB0" } }) {
		SCOPED_TRACE(arguments.size() == 2 ? "found by udev" : "named by --port as well");
		ToolProcess tool(arguments);
		ASSERT_EQ(tool.wait(), 0) << tool.errors();
		auto events = parseLines(tool.lines());
		// Events may arrive in either order; sorting by port puts ttyUSB0, the microscope, before
		// ttyUSB1, the stage.
		std::sort(events.begin(), events.end(), [](const json &a, const json &b) { return a["port"] < b["port"]; });
		EXPECT_EQ(events, (std::vector<json>{ microscope, stage })) << tool.errors();
	}
	// One machine serves both runs, so these counts cover both: ports that aren't candidates stay
	// unopened even while devices are being searched for.
	for (const char *node : { "/dev/ttyUSB2", "/dev/ttyACM0", "/dev/ttyAMA0" })
		EXPECT_EQ(machine.testbed.opens(node), 0) << node;
}
