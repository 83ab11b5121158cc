// kxscope end to end: the binary against the simulators on pseudo-terminals, its JSON lines
// read as they are printed.
#include "ToolProcess.h"

#include <KXDeviceKit/RZDevice.h>
#include <KXSimulators/MicroscopeSimulator.h>
#include <KXSimulators/PseudoTerminal.h>
#include <KXSimulators/StageSimulator.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using KXSimulators::MicroscopeSimulator;
using KXSimulators::StageSimulator;
using nlohmann::json;

namespace {

/// "pts/3" for "/dev/pts/3": the port name the tool reports.
std::string portName(const std::filesystem::path &path)
{
	return path.parent_path().filename().string() + "/" + path.filename().string();
}

// Keeps the order in which the events were printed, which the tests rely on when they take the
// first or last match. An event without a name counts as having an empty one and does not throw.
std::vector<json> eventsNamed(const std::vector<json> &events, const std::string &name)
{
	std::vector<json> found;
	std::copy_if(events.begin(), events.end(), std::back_inserter(found),
		     [&](const json &event) { return event.value("event", "") == name; });
	return found;
}

/// Polls the condition, which the simulators' threads change, for up to the time-out.
template<typename Predicate>
bool eventually(Predicate predicate, double timeoutSeconds = 10)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
	// The condition is tested before the clock, so it is tried at least once, and once more after
	// the last pause; a change during that pause is not missed.
	while (!predicate()) {
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return true;
}

/// A stage controller whose identifying texts are long enough for answer frames.
struct Stage : StageSimulator {
	Stage() : StageSimulator("QD640-00123", "2.1.07.0001") {}
};

// Looks for a whole request, so a longer one that merely contains the text does not count.
bool contains(const std::vector<std::string> &requests, const std::string &request)
{
	return std::find(requests.begin(), requests.end(), request) != requests.end();
}

} // namespace

TEST(KxscopeDevices, FindsBothSimulatedDevicesOnceEachAndExitsWhenSettled)
{
	MicroscopeSimulator microscope(MicroscopeSimulator::Model::RZ31);
	Stage stage;
	// Taken before the tool is started, so the measured time includes its start-up.
	const auto started = std::chrono::steady_clock::now();
	ToolProcess tool({ "devices", "--json", "--port", microscope.slavePath().string(), "--port",
			   stage.slavePath().string() });
	ASSERT_EQ(tool.wait(), 0) << tool.errors();
	const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
	EXPECT_LT(seconds, 19.0) << "settled ports end the command before the 20 s cap";

	const auto events = parseLines(tool.lines());
	ASSERT_EQ(events.size(), 2u) << tool.errors();
	// Whole objects are compared, so an additional member would fail as well as a wrong value. The
	// devices may be found in either order, hence the search below instead of fixed indexes. JSON
	// equality ignores the order of the members, which is why that order is checked on the raw
	// lines afterwards.
	const json expectedMicroscope{ { "event", "connected" }, { "kind", "RZDevice" }, { "name", "RZ31/RZ41" }, { "port", portName(microscope.slavePath()) }, { "serialNumber", "RZ31TW0100" }, { "version", "1.2.10" } };
	const json expectedStage{ { "event", "connected" }, { "kind", "QD640" }, { "name", "QD640" }, { "port", portName(stage.slavePath()) }, { "serialNumber", stage.serialNumber() }, { "version", stage.version() } };
	EXPECT_TRUE(std::find(events.begin(), events.end(), expectedMicroscope) != events.end()) << tool.lines()[0];
	EXPECT_TRUE(std::find(events.begin(), events.end(), expectedStage) != events.end()) << tool.lines()[1];
	// The keys come in the documented order, for readers that compare lines as text.
	for (const std::string &line : tool.lines())
		EXPECT_EQ(line.rfind(R"({"event":"connected","kind":)", 0), 0u) << line;
}

TEST(KxscopeDevices, PortWithOtherIdentifiersIsNotProbed)
{
	MicroscopeSimulator microscope;
	// The two numbers after the path replace the default identifiers, so the port looks like a
	// device the tool does not know.
	ToolProcess tool({ "devices", "--port", microscope.slavePath().string() + ":1234:5678" });
	ASSERT_EQ(tool.wait(), 0) << tool.errors();
	// Finding nothing is no failure: the status is 0, and without --json a sentence says so.
	EXPECT_EQ(tool.lines(), std::vector<std::string>{ "no device found" });
	// The simulator records what it is sent, so an empty list shows that the port was left alone
	// and not merely asked and turned down.
	EXPECT_TRUE(microscope.requests().empty());
}

TEST(KxscopeDevices, ExitsOnceASilentPortIsGivenUp)
{
	KXSimulators::PseudoTerminal silent; // reads what it is sent and never answers
	const auto started = std::chrono::steady_clock::now();
	ToolProcess tool({ "devices", "--json", "--port", silent.slavePath().string() });
	ASSERT_EQ(tool.wait(), 0) << tool.errors();
	const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
	// Five attempts, 3 s apart: the center gives up after about 12 s; the cap would be 20 s.
	EXPECT_GT(seconds, 11.9);
	// The lower bound shows that the port got all its attempts, at about 0, 3, 6, 9 and 12 s; this
	// one shows that giving up ended the command and not the cap.
	EXPECT_LT(seconds, 19.5);
	// With --json an empty result is no line at all, unlike the sentence of the plain output.
	EXPECT_TRUE(tool.lines().empty());
}

TEST(KxscopeDevices, WatchReportsAnUnpluggedDevice)
{
	MicroscopeSimulator microscope(MicroscopeSimulator::Model::RZ45);
	// The watch keeps the command running after the port has settled, which leaves time to unplug
	// the device.
	ToolProcess tool({ "devices", "--json", "--watch", "4", "--port", microscope.slavePath().string() });
	auto connected = tool.readUntilEvent("connected");
	ASSERT_TRUE(connected) << tool.errors();
	EXPECT_EQ((*connected)["name"], "RZ45");
	// Pulled only after the "connected" event was read, so the tool is sure to know the device by
	// then.
	microscope.unplug();
	auto disconnected = tool.readUntilEvent("disconnected");
	ASSERT_TRUE(disconnected) << tool.errors();
	// The expected event is the first one with its name changed: a reader can match the two by any
	// member.
	json expected = *connected;
	expected["event"] = "disconnected";
	EXPECT_EQ(*disconnected, expected);
	// For this command a device that goes away is news and not a failure, so the status stays 0.
	// The microscope command, which needs its device, ends with 1 in the same situation.
	EXPECT_EQ(tool.wait(), 0) << tool.errors();
	EXPECT_EQ(tool.lines().size(), 2u);
}

TEST(KxscopeDevices, VerboseShowsLogTextsAndWireTracesOnStderrOnly)
{
	MicroscopeSimulator microscope(MicroscopeSimulator::Model::RZ31);
	ToolProcess tool({ "devices", "--json", "--verbose", "--port", microscope.slavePath().string() });
	ASSERT_EQ(tool.wait(), 0) << tool.errors();
	// The traces name the port in the same short form as the events, which ties a line on stderr
	// to a device.
	const std::string port = portName(microscope.slavePath());
	const std::string &errors = tool.errors();
	// The first serial-number read written, its answer read, and the center's log text.
	EXPECT_NE(errors.find("info KXSerial/wire " + port + " > 53 30 30 32 43 0D |S002C.|"), std::string::npos)
		<< errors;
	// The answer starts with the byte 40, an "@". Only the start is compared, so the test does not
	// depend on how the answer is split into reads.
	EXPECT_NE(errors.find("info KXSerial/wire " + port + " < 40"), std::string::npos) << errors;
	EXPECT_NE(errors.find("KXDeviceKit/DeviceCenter 找到裝置 => RZ31/RZ41(" + port + ")"), std::string::npos)
		<< errors;
	// The other half of the test: with all that on stderr, stdout still holds the one event and
	// can be piped into a JSON reader.
	ASSERT_EQ(tool.lines().size(), 1u);
	EXPECT_EQ(parseLines(tool.lines())[0]["event"], "connected");
}

TEST(KxscopeMicroscope, ActivatesActsReportsUpdatesAndDeactivates)
{
	MicroscopeSimulator microscope(MicroscopeSimulator::Model::RZ31);
	ToolProcess tool({ "microscope", "--json", "--watch", "2.5", "--port", microscope.slavePath().string(), "goto",
			   "1000", "setFocusArea", "5", "nextStatus" });
	ASSERT_EQ(tool.wait(), 0) << tool.errors();
	const auto events = parseLines(tool.lines());
	// The least there can be: activated, info, three actions and deactivated. Updates come on top,
	// in a number that depends on timing.
	ASSERT_GE(events.size(), 6u) << tool.errors();

	EXPECT_EQ(events[0], (json{ { "event", "activated" },
				    { "kind", "RZDevice" },
				    { "port", portName(microscope.slavePath()) },
				    { "success", true } }));
	const json &info = events[1];
	EXPECT_EQ(info["event"], "info");
	EXPECT_EQ(info["model"], "RZ31");
	EXPECT_EQ(info["name"], "RZ31/RZ41");
	EXPECT_EQ(info["serialNumber"], "RZ31TW0100");
	EXPECT_EQ(info["version"], "1.2.10");
	EXPECT_EQ(info["capabilities"], (json{ "menu", "status", "freeze" }));
	// Of the five flags only this one has a known value here; for the others the type is checked.
	EXPECT_EQ(info["status"]["isFinished"], true);
	for (const char *flag : { "isActive", "isForwarding", "isFocusing", "isLedOn" })
		EXPECT_TRUE(info["status"][flag].is_boolean()) << flag;
	EXPECT_EQ(info["ledLevel"], 8);
	EXPECT_EQ(info["position"], 0);
	EXPECT_EQ(info["lensType"], "x4");
	// The area is either a number or one of two names, and the test accepts each of them because
	// it does not set the area before the tool reads it.
	EXPECT_TRUE(info["area"].is_number() || info["area"] == "areaAll" || info["area"] == "areaLocal") << info;
	EXPECT_TRUE(info["exposureLevel"].is_number());
	EXPECT_TRUE(info["ledMode"].is_null()) << "only an RZ47 reads its LED mode";
	EXPECT_EQ(info["fovs"], 26);
	EXPECT_EQ(info["currentFov"], (json{ { "value", 3.6 }, { "workingDistance", 22.5 }, { "position", 40 } }));
	// Only the presence of the member is checked, so it may also be null.
	EXPECT_TRUE(info.contains("fovOfCurrentArea"));
	EXPECT_TRUE(info["exposureLevelString"].is_string());
	EXPECT_TRUE(info.contains("exposureTime"));

	// The actions follow the info directly and in the order they were typed, so they can be
	// indexed; their arguments are the words themselves, not numbers.
	EXPECT_EQ(events[2], (json{ { "event", "action" }, { "action", "goto" }, { "arguments", { "1000" } } }));
	EXPECT_EQ(events[3], (json{ { "event", "action" }, { "action", "setFocusArea" }, { "arguments", { "5" } } }));
	// The empty list is spelled out because a bare pair of braces would make a null.
	EXPECT_EQ(events[4], (json{ { "event", "action" }, { "action", "nextStatus" }, { "arguments", json::array() } }));
	EXPECT_EQ(events.back(), (json{ { "event", "deactivated" }, { "success", true } }));

	std::vector<json> positions, areas;
	for (const json &update : eventsNamed(events, "update")) {
		// The event's name, the attribute and its value, and nothing else.
		EXPECT_EQ(update.size(), 3u) << update;
		if (update["attribute"] == "position")
			positions.push_back(update["value"]);
		if (update["attribute"] == "area")
			areas.push_back(update["value"]);
	}
	ASSERT_FALSE(positions.empty()) << tool.lines().size();
	// The zoom may report positions on its way, so only the last one is compared with the target.
	EXPECT_EQ(positions.back(), 1000) << "the zoom arrives within the watch";
	// Exactly one update of the area is expected, from the one action that sets it.
	EXPECT_EQ(areas, (std::vector<json>{ 5 }));
	EXPECT_FALSE(eventsNamed(events, "update").empty());

	const auto requests = microscope.requests();
	// 1000 is 0x03E8, and it travels in two writes: 03 at the end of W1803 and E8 at the end of
	// W19E8. W0E05 ends in the 5 given to setFocusArea.
	for (const char *write : { "W1803", "W19E8", "W016E", "W0E05", "W01E8" })
		EXPECT_TRUE(contains(requests, write)) << write;
	// The same request is written when the device is activated and when it is let go, so one alone
	// would mean that one of the two is missing.
	EXPECT_EQ(std::count(requests.begin(), requests.end(), "W014F"), 2) << "activation and deactivation";
	// Nothing may follow the deactivation, or the device would be spoken to after it was released.
	EXPECT_EQ(requests.back(), "W014F");
}

// The tool joins the microscope and the camera: the snapshot's scale is the field of view of
// the zoom's row across the frame, corrected by the lens's factor, in the file for any reader.
TEST(KxscopeCameraScale, SnapshotCarriesTheScaleOfTheMicroscopesZoom)
{
	using KXDeviceKit::RZDevice;
	MicroscopeSimulator microscope(MicroscopeSimulator::Model::RZ47);
	// Selects the x10 lens, which the table lookup below and the --fov-factor option both have to
	// match.
	microscope.setRegisterValue(MicroscopeSimulator::lenstyp, 1);
	microscope.setPosition(1200);
	// The row comes from the library's own table, so the test is about how the tool applies the
	// value and not about the table's numbers.
	const auto row = RZDevice::fov(*RZDevice::fovTable(RZDevice::Model::RZ47, RZDevice::LensType::x10), 1200);
	ASSERT_TRUE(row);
	// The field of view in millimetres, times the lens factor, times 1000 for micrometres, spread
	// over 1280 pixels. A field of 3.2 would give 3.2 * 1.25 * 1000 / 1280 = 3.125 micrometres for
	// a pixel.
	const double expected = row->value * 1.25 * 1000 / 1280;

	char pattern[] = "/tmp/kx-tool-scale-XXXXXX";
	ASSERT_NE(::mkdtemp(pattern), nullptr);
	const std::string file = std::string(pattern) + "/scaled.tif";
	// The factor is given for the x10 lens by name, so it takes effect only if the tool has read
	// the lens from the microscope.
	ToolProcess tool({ "camera", "snapshot", file, "--virtual", "--json", "--scale-from-microscope", "--port",
			   microscope.slavePath().string(), "--fov-factor", "x10=1.25" });
	ASSERT_EQ(tool.wait(), 0) << tool.errors();
	const auto events = parseLines(tool.lines());
	const auto snapshots = eventsNamed(events, "snapshot");
	ASSERT_EQ(snapshots.size(), 1u) << tool.errors();
	EXPECT_NEAR(snapshots[0]["pixelSizeMicrometres"].get<double>(), expected, 1e-9);
	// The microscope was opened just for its scale and is released again before the tool ends.
	EXPECT_EQ(events.back(), (json{ { "event", "deactivated" }, { "success", true } }));
	const auto resolution = identifiedPixelsPerCentimetre(file);
	ASSERT_TRUE(resolution);
	// A centimetre has 10000 micrometres, so the resolution is 10000 divided by the pixel size; a
	// pixel of 3.125 micrometres would give 3200 pixels per centimetre.
	EXPECT_NEAR(resolution->first, 1e4 / expected, 0.01);

	// This run is given no port, so whatever it reports about the scale comes from the file alone.
	ToolProcess info({ "media", "info", file, "--json" });
	ASSERT_EQ(info.wait(), 0) << info.errors();
	const auto described = parseLines(info.lines());
	ASSERT_EQ(described.size(), 1u);
	EXPECT_EQ(described[0]["type"], "image/tiff");
	EXPECT_EQ(described[0]["width"], 1280);
	// The same tight tolerance as for the snapshot's event: the size must not be rounded on its
	// way into the file.
	EXPECT_NEAR(described[0]["pixelSizeMicrometres"].get<double>(), expected, 1e-9);
	EXPECT_EQ(described[0]["zoomPosition"], 1200);
	EXPECT_EQ(described[0]["workingDistanceMillimetres"], row->workingDistance);
	// The lens is named in the label, so a reader can see which table and factor the scale rests
	// on.
	EXPECT_NE(described[0]["scaleLabel"].get<std::string>().find("x10"), std::string::npos) << described[0];
	// mkdtemp has put the real name into the array, so it can be used as the path here.
	std::filesystem::remove_all(pattern);
}

TEST(KxscopeMicroscope, ReportsTheCaptureButtonAndALostHeartbeat)
{
	MicroscopeSimulator microscope(MicroscopeSimulator::Model::RZ47);
	ToolProcess tool({ "microscope", "--json", "--watch", "5", "--port", microscope.slavePath().string() });
	// The info is printed after activation, so the button below is pressed on a device that is
	// already being watched.
	auto info = tool.readUntilEvent("info");
	ASSERT_TRUE(info) << tool.errors();
	EXPECT_EQ((*info)["capabilities"], (json{ "menu", "status", "freeze", "ledMode", "awbMod" }));
	EXPECT_TRUE((*info)["ledMode"].is_number());
	// On this model these two are null but still there, whereas the RZ31 gives a text for the
	// first of them.
	EXPECT_TRUE((*info)["exposureLevelString"].is_null());
	EXPECT_TRUE((*info)["exposureTime"].is_null());

	microscope.pressCaptureButton();
	auto capture = tool.readUntilEvent("capture");
	ASSERT_TRUE(capture) << tool.errors();
	// The event carries nothing but its name.
	EXPECT_EQ(*capture, (json{ { "event", "capture" } }));

	// The order matters: a heartbeat that had never been answered could not be lost, and switching
	// it off too early would leave the tool without a reason to deactivate.
	ASSERT_TRUE(eventually([&] { return microscope.heartbeatReplies() > 0; }))
		<< "the watchdog runs once a heartbeat was answered";
	microscope.setHeartbeatEnabled(false);
	// This comes from the lost heartbeat, while the watch of 5 s is meant to be still running.
	auto lost = tool.readUntilEvent("deactivated");
	ASSERT_TRUE(lost) << tool.errors();
	EXPECT_EQ(*lost, (json{ { "event", "deactivated" }, { "success", true } }));
	// A lost heartbeat does not count as an error of the command.
	EXPECT_EQ(tool.wait(), 0) << tool.errors();
	const auto events = parseLines(tool.lines());
	EXPECT_EQ(events.back(), (json{ { "event", "deactivated" }, { "success", true } }))
		<< "the tool's own deactivation is reported too";
}

TEST(KxscopeMicroscope, InterruptEndsTheWatchWithTheDeviceDeactivated)
{
	MicroscopeSimulator microscope(MicroscopeSimulator::Model::RZ31);
	// The watch is much longer than the time the test waits below, so the tool can only end in
	// time because of the signal.
	ToolProcess tool({ "microscope", "--json", "--watch", "60", "--port", microscope.slavePath().string() });
	ASSERT_TRUE(tool.readUntilEvent("info")) << tool.errors();
	tool.signal(SIGINT);
	// An interrupt is a normal way to end a watch, so the status is 0 and not one that reports a
	// signal.
	EXPECT_EQ(tool.wait(20), 0) << tool.errors();
	EXPECT_EQ(parseLines(tool.lines()).back(), (json{ { "event", "deactivated" }, { "success", true } }));
	const auto requests = microscope.requests();
	EXPECT_EQ(std::count(requests.begin(), requests.end(), "W014F"), 2) << "activated, then deactivated";
}

TEST(KxscopeMicroscope, AReaderThatStopsEarlyDoesNotLeaveTheDeviceActive)
{
	MicroscopeSimulator microscope(MicroscopeSimulator::Model::RZ31);
	ToolProcess tool({ "microscope", "--json", "--watch", "1", "--port", microscope.slavePath().string(), "goto",
			   "500" });
	ASSERT_TRUE(tool.readUntilEvent("activated")) << tool.errors();
	// From here on the tool writes into a pipe without a reader. By default that raises SIGPIPE,
	// which would end the process before it had released the device.
	tool.closeOutput();
	EXPECT_EQ(tool.wait(20), 0) << tool.errors();
	// The tool's output can no longer be read, so the simulator's record has to show that the
	// device was released.
	const auto requests = microscope.requests();
	EXPECT_EQ(std::count(requests.begin(), requests.end(), "W014F"), 2) << "activated, then deactivated";
}

TEST(KxscopeMicroscope, UnpluggedDuringTheWatchIsReportedAndExitsOne)
{
	MicroscopeSimulator microscope(MicroscopeSimulator::Model::RZ33);
	// Again a watch far longer than the test, so that the end comes from the unplugging.
	ToolProcess tool({ "microscope", "--json", "--watch", "60", "--port", microscope.slavePath().string() });
	ASSERT_TRUE(tool.readUntilEvent("info")) << tool.errors();
	microscope.unplug();
	auto disconnected = tool.readUntilEvent("disconnected");
	ASSERT_TRUE(disconnected) << tool.errors();
	EXPECT_EQ((*disconnected)["name"], "RZ33");
	// The device that the command works on is gone, so this is a failure, unlike in the devices
	// command.
	EXPECT_EQ(tool.wait(20), 1);
	EXPECT_NE(tool.errors().find("was disconnected"), std::string::npos) << tool.errors();
}

TEST(KxscopeMicroscope, FailedActivationIsReportedAndExitsOne)
{
	MicroscopeSimulator microscope(MicroscopeSimulator::Model::RZ31);
	// Set before the tool starts, so that the very first read of the status already shows it.
	microscope.setStatusFlags(0); // start-up not finished
	ToolProcess tool({ "microscope", "--json", "--port", microscope.slavePath().string(), "goto", "5" });
	EXPECT_EQ(tool.wait(), 1);
	// The whole output is compared: after the failed activation come neither an info nor an
	// action, only the error. Comparing the lines as text fixes the order of the members too.
	EXPECT_EQ(tool.lines(),
		  (std::vector<std::string>{
			  R"({"event":"activated","kind":"RZDevice","port":")" + portName(microscope.slavePath()) +
				  R"(","success":false})",
			  R"({"event":"error","message":"the device refused activation or did not answer every read"})" }))
		<< "with --json the failure is an event too";
	EXPECT_NE(tool.errors().find("kxscope: "), std::string::npos);
	// The goto on the command line must not be carried out on a device that was not activated.
	EXPECT_FALSE(contains(microscope.requests(), "W0105")) << "no action is written";
}

// What the model cannot do is refused with its list, once the device is known and before the
// tool writes anything to it (activation included).
TEST(KxscopeMicroscope, AnActionOutsideTheModelsCapabilitiesIsRefusedBeforeAnythingIsSent)
{
	// In the first row the goto would be possible on this model, but it stands in front of an
	// action that is not. The list is checked as a whole, so the goto must not be sent either.
	struct Case {
		MicroscopeSimulator::Model model;
		std::vector<std::string> words;
		std::string message;
	} cases[] = {
		{ MicroscopeSimulator::Model::RZ31, { "goto", "5", "setLedMode", "mode3" }, "setLedMode: the RZ31/RZ41 has no ledMode (its capabilities: menu, status, freeze)" },
		{ MicroscopeSimulator::Model::RZ31, { "nextExposureLevel" }, "has no exposure" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.message);
		// A new simulator for each row, so its record holds the requests of this run alone.
		MicroscopeSimulator microscope(c.model);
		std::vector<std::string> arguments{ "microscope", "--port", microscope.slavePath().string() };
		arguments.insert(arguments.end(), c.words.begin(), c.words.end());
		ToolProcess tool(arguments);
		// Counted as bad usage although the tool can tell only after it has identified the device.
		EXPECT_EQ(tool.wait(), 2) << tool.errors();
		EXPECT_NE(tool.errors().find(c.message), std::string::npos) << tool.errors();
		const auto requests = microscope.requests();
		// Writes start with W. Reads are permitted here, because the tool has to ask the device
		// for its model before it can refuse.
		EXPECT_TRUE(std::none_of(requests.begin(), requests.end(), [](const std::string &r) { return r.starts_with('W'); }))
			<< "nothing written, not even activation";
		EXPECT_TRUE(tool.lines().empty()) << "no activated event";
	}
}

TEST(KxscopeMicroscope, NoMicroscopeAmongTheDevicesExitsOne)
{
	// The port works and answers, but as the other kind of device, so this differs from a port
	// where nothing is found.
	Stage stage;
	ToolProcess tool({ "microscope", "--json", "--port", stage.slavePath().string() });
	EXPECT_EQ(tool.wait(), 1);
	ASSERT_EQ(tool.lines().size(), 1u);
	// Checked on the raw line for the order of the members, which is lost once the line is parsed
	// below.
	EXPECT_EQ(tool.lines()[0].rfind(R"({"event":"error","message":)", 0), 0u) << tool.lines()[0];
	const json error = json::parse(tool.lines()[0]);
	EXPECT_NE(error["message"].get<std::string>().find("no RZDevice found"), std::string::npos) << error;
	// The same message goes to stderr, so a user sees it even when stdout is read by a program.
	EXPECT_NE(tool.errors().find("no RZDevice found"), std::string::npos) << tool.errors();
}

TEST(KxscopeStage, ActivatesActsReportsUpdatesAndDeactivates)
{
	Stage stage;
	ToolProcess tool({ "stage", "--json", "--watch", "2", "--port", stage.slavePath().string(), "setPosition", "lens",
			   "1000", "setLedCornerState", "toggle", "ejectTray" });
	ASSERT_EQ(tool.wait(), 0) << tool.errors();
	const auto events = parseLines(tool.lines());
	// Six again: activated, info, three actions and deactivated, with the updates on top.
	ASSERT_GE(events.size(), 6u) << tool.errors();

	EXPECT_EQ(events[0],
		  (json{ { "event", "activated" }, { "kind", "QD640" }, { "port", portName(stage.slavePath()) }, { "success", true } }));
	const json &info = events[1];
	EXPECT_EQ(info["event"], "info");
	EXPECT_EQ(info["name"], "QD640");
	EXPECT_EQ(info["serialNumber"], stage.serialNumber());
	EXPECT_EQ(info["version"], stage.version());
	// Keys jq takes without quotes.
	EXPECT_EQ(info["positionX"], 0);
	EXPECT_EQ(info["ledLevelTop"], 50);
	EXPECT_EQ(info["trayState"], "closed");
	EXPECT_EQ(info["lensType"], "x10");
	EXPECT_TRUE(info["speedLevelZNormal"].is_number());
	EXPECT_TRUE(info["motorModeXy"].is_string());
	// The function takes an unsigned char because a negative value would be undefined for isalnum,
	// which a plain char can be for bytes outside ASCII.
	for (const auto &[key, value] : info.items())
		EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isalnum(c); })) << key;
	EXPECT_TRUE(info["isActive"].is_boolean());
	// The four corners come as named flags, so a reader need not know the bits behind them.
	EXPECT_EQ(info["leftCornerStatus"],
		  (json{ { "topLeft", true }, { "topRight", false }, { "bottomLeft", true }, { "bottomRight", false } }));
	EXPECT_EQ(info["exposureLevelString"], "AUTO");
	for (const auto &[key, value] : info.items())
		EXPECT_FALSE(value.is_null()) << key << ": activation succeeds only with every value";

	EXPECT_EQ(events[2],
		  (json{ { "event", "action" }, { "action", "setPosition" }, { "arguments", { "lens", "1000" } } }));
	EXPECT_EQ(events[3], (json{ { "event", "action" }, { "action", "setLedCornerState" }, { "arguments", { "toggle" } } }));
	EXPECT_EQ(events[4], (json{ { "event", "action" }, { "action", "ejectTray" }, { "arguments", json::array() } }));
	EXPECT_EQ(events.back(), (json{ { "event", "deactivated" }, { "success", true } }));

	std::vector<json> tray;
	for (const json &update : eventsNamed(events, "update")) {
		if (update["attribute"] == "trayState")
			tray.push_back(update["value"]);
	}
	// The full list in its order: the tray passes through the moving state, and neither state is
	// reported twice.
	EXPECT_EQ(tray, (std::vector<json>{ "ejecting", "ejected" }));

	const auto requests = stage.requests();
	// The first request ends in 000003E8, the 1000 given to setPosition.
	for (const char *write : { "@030105000003E8", "@03034600000002", "@040025" })
		EXPECT_TRUE(contains(requests, write)) << write;
	// As with the microscope, the release has to be the last thing the stage hears.
	EXPECT_EQ(requests.back(), "@03004200000000") << "RemoteConnectStatus 0 at deactivation";
}

TEST(KxscopeRefusals, BadUsageExitsTwoBeforeAnythingIsWritten)
{
	MicroscopeSimulator microscope;
	Stage stage;
	// Both devices are there and would answer, so that untouched records at the end mean the words
	// were refused first, and not that there was nobody to talk to.
	const std::string m = microscope.slavePath().string(), s = stage.slavePath().string();
	struct Case {
		std::vector<std::string> arguments;
		std::string message;
	} cases[] = {
		{ { "microscope", "--port", m, "goto", "65536" }, "65536 is out of range" },
		{ { "microscope", "--port", m, "setFocusArea", "256" }, "area number from 0 to 255" },
		{ { "microscope", "--port", m, "zoomIn" }, "zoomIn takes 1 argument, got 0" },
		{ { "microscope", "--port", m, "resetMotor", "now" }, "unknown action 'now' after resetMotor" },
		{ { "microscope", "--port", m, "warp" }, "unknown action 'warp'" },
		{ { "stage", "--port", s, "setLedLevel", "top", "-1" }, "-1 is out of range" },
		{ { "stage", "--port", s, "setSpeed", "y", "accel" }, "setSpeed takes 3 arguments, got 2" },
		{ { "stage", "--port", s, "goForward", "xy" }, "no register" },
		{ { "stage", "--port", s + ":10C4:XYZ" }, "hexadecimal" },
		{ { "microscope", "--port", m, "--watch", "-1" }, "--watch" },
		{ { "devices", "--port", m, "goto" }, "goto" },
		{ { "devices", "--port" }, "--port" },
		{ { "scan" }, "unknown command 'scan' (commands: version, demo, devices, microscope, stage, media, autofocus, camera, acquire, stitch, focus-stack)" },
		{ { "media", "frobnicate" }, "unknown command 'frobnicate' (commands: convert, info, list, watch)" },
		{ {}, "A subcommand is required" },
	};
	// The rows do without --json, so the reason is expected on stderr and stdout stays empty.
	for (const auto &c : cases) {
		ToolProcess tool(c.arguments);
		EXPECT_EQ(tool.wait(), 2) << c.message << "\n"
					  << tool.errors();
		EXPECT_NE(tool.errors().find(c.message), std::string::npos) << tool.errors();
		EXPECT_TRUE(tool.lines().empty()) << c.message;
	}
	// The simulators are shared by the whole table, so a single request from any of the rows would
	// show up here.
	EXPECT_TRUE(microscope.requests().empty());
	EXPECT_TRUE(stage.requests().empty());
}

TEST(KxscopeVersion, NamesTheFiveLibrariesAndTheComponentsInUse)
{
	// This name hides the json alias of the file inside the test, which is why the type is written
	// out in full below.
	ToolProcess json({ "version", "--json" });
	ASSERT_EQ(json.wait(), 0) << json.errors();
	ASSERT_EQ(json.lines().size(), 1u);
	EXPECT_EQ(json.lines()[0].rfind(R"({"event":"version","KXBase":)", 0), 0u) << json.lines()[0];
	const auto event = nlohmann::json::parse(json.lines()[0]);
	// A missing name gives the empty default, so a member that is absent and one without a version
	// fail in the same way.
	for (const char *name : { "KXBase", "KXSerial", "KXDeviceKit", "KXCameraKit", "KXMediaKit", "GStreamer", "FFmpeg", "OpenImageIO" })
		EXPECT_FALSE(event.value(name, std::string()).empty()) << name;
	EXPECT_EQ(event["GStreamer"].get<std::string>().rfind("1.", 0), 0u) << event;

	ToolProcess text({ "version" });
	ASSERT_EQ(text.wait(), 0);
	// One line for each of the eight names above, and in the same order, which makes GStreamer the
	// sixth, index 5.
	ASSERT_EQ(text.lines().size(), 8u);
	EXPECT_EQ(text.lines()[5], "GStreamer " + event["GStreamer"].get<std::string>());

	ToolProcess flag({ "--version" });
	ASSERT_EQ(flag.wait(), 0);
	// The flag prints the version of KXBase as the version of the tool.
	EXPECT_EQ(flag.lines(), std::vector<std::string>{ "kxscope " + event["KXBase"].get<std::string>() });
}

TEST(KxscopeRefusals, APortThatIsNoTerminalExitsOneWithTheReason)
{
	char pattern[] = "/tmp/kxscope-port-XXXXXX";
	const std::filesystem::path directory = ::mkdtemp(pattern);
	std::ofstream(directory / "file") << "x";
	// A missing node, a directory, a regular file and a character device that is no terminal. The
	// last one shows that being a device is not enough for a port.
	const std::pair<std::string, std::string> cases[] = {
		{ "/dev/pts/no-such-node", "no such device node" },
		{ directory.string(), "not a terminal (a serial port or a pseudo-terminal) but a directory" },
		{ (directory / "file").string(), "not a terminal (a serial port or a pseudo-terminal) but a regular file" },
		{ "/dev/null", "not a terminal (a serial port or a pseudo-terminal) but a device of the class mem" },
	};
	for (const auto &[path, reason] : cases) {
		ToolProcess tool({ "devices", "--port", path });
		// The option is well formed and the port unusable, hence 1 and not 2.
		EXPECT_EQ(tool.wait(), 1) << path;
		// The message is put together in full, so that it names the option, the path as typed and
		// the reason.
		EXPECT_NE(tool.errors().find("kxscope: --port " + path + ": " + reason), std::string::npos) << tool.errors();
	}
	std::filesystem::remove_all(directory);
}

namespace {

/// Pumps the tool's output until its stderr holds the text; false once the tool has ended or
/// the time-out passed without it.
bool waitForErrors(ToolProcess &tool, const std::string &text, double timeoutSeconds = 10)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
	// The text is looked for in everything collected so far, so it is found even when it arrived
	// in pieces or before this call.
	while (tool.errors().find(text) == std::string::npos) {
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		// Reading is what moves the tool's stderr forward. The pause keeps the loop from spinning
		// when the call returns at once, as it can after the tool has ended.
		if (!tool.readLine(0.1))
			std::this_thread::sleep_for(std::chrono::milliseconds(10)); // ended, or quiet
	}
	return true;
}

} // namespace

// A port that another program holds: the user is told which and why, without --verbose, and the
// port is found once the other program lets go, at the next identification attempt.
TEST(KxscopePortTrouble, BusyPortIsNamedAndTriedAgain)
{
	MicroscopeSimulator microscope(MicroscopeSimulator::Model::RZ31);
	const std::string path = microscope.slavePath().string();
	// O_NOCTTY keeps the port from becoming the test's controlling terminal. O_CLOEXEC keeps the
	// descriptor out of the tool: an inherited copy would share the lock and hold it even after
	// the close below.
	const int holder = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
	ASSERT_GE(holder, 0);
	// Without waiting, so that a port that is already locked fails the test instead of hanging it.
	ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
	ToolProcess tool({ "devices", "--json", "--port", path });
	// The result is kept and judged after the close, so that a failure does not leave the port
	// locked and the descriptor open.
	const bool told = waitForErrors(tool, "busy");
	::close(holder);
	ASSERT_TRUE(told) << tool.errors();
	EXPECT_NE(tool.errors().find("kxscope: cannot open " + path +
				     ": busy, another program holds it open; it is tried again as identification retries"),
		  std::string::npos)
		<< tool.errors();
	// Closing the only descriptor gave up the lock, so the next attempt can open the port. The
	// attempts are 3 s apart, which the time allowed here covers several times.
	auto connected = tool.readUntilEvent("connected", 20);
	ASSERT_TRUE(connected) << tool.errors();
	EXPECT_EQ((*connected)["port"], portName(microscope.slavePath()));
	EXPECT_EQ(tool.wait(20), 0) << tool.errors();
}

// A port the user may not open: which one, why, and the fix. Run as "nobody" on a pty that only
// root may open, which needs the test to run as root.
TEST(KxscopePortTrouble, PermissionDeniedIsNamedWithTheFix)
{
	if (::geteuid() != 0)
		GTEST_SKIP() << "running the tool as another user needs root";
	const passwd *nobody = ::getpwnam("nobody");
	if (!nobody)
		GTEST_SKIP() << "there is no user nobody to run the tool as";
	MicroscopeSimulator microscope(MicroscopeSimulator::Model::RZ31);
	const std::string path = microscope.slavePath().string();
	// Reading and writing for the owner alone, so the other user the tool runs as is turned away
	// when it opens the port.
	ASSERT_EQ(::chmod(path.c_str(), 0600), 0) << std::strerror(errno);
	ToolProcess tool({ "devices", "--port", path }, ToolProcess::Identity{ nobody->pw_uid, nobody->pw_gid });
	// Without the message there are two explanations: the tool misbehaved, or it could not be
	// started as that user at all.
	if (!waitForErrors(tool, "permission denied")) {
		tool.signal(SIGTERM);
		// 127 is the customary status for a command that could not be run. That says something
		// about the machine and nothing about the tool, so the test is skipped and not failed.
		if (tool.wait(20) == 127)
			GTEST_SKIP() << "the user nobody cannot run " KXSCOPE_PATH " (is a directory above it closed?)";
		FAIL() << tool.errors();
	}
	EXPECT_NE(tool.errors().find("kxscope: cannot open " + path + ": permission denied;"), std::string::npos)
		<< tool.errors();
	EXPECT_NE(tool.errors().find("dialout group"), std::string::npos) << tool.errors();
	// The tool would go on trying the port, so it is told to stop; that counts as a normal end
	// with status 0.
	tool.signal(SIGTERM);
	EXPECT_EQ(tool.wait(20), 0) << tool.errors();
	// A port that could not be opened cannot have been written to.
	EXPECT_TRUE(microscope.requests().empty());
}

TEST(KxscopeDemo, RunsTheThreeLibrariesInOneSession)
{
	// The demo keeps its media where --out says, and its bookmark store in a scratch home.
	char pattern[] = "/tmp/kxscope-demo-test-XXXXXX";
	ASSERT_NE(::mkdtemp(pattern), nullptr);
	const std::filesystem::path scratch = pattern;
	::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
	const auto out = scratch / "out";
	// The session loads many GStreamer plugins, which grows GLib's quark table; LeakSanitizer
	// matches the block it leaves behind on purpose only with a full unwind.
	const char *asanOptions = std::getenv("ASAN_OPTIONS");
	// Copied before the variable is changed, since setenv may invalidate the pointer that getenv
	// returned. An unset variable is treated as an empty one.
	const std::string savedAsanOptions = asanOptions ? asanOptions : "";
	::setenv("ASAN_OPTIONS", (savedAsanOptions + ":fast_unwind_on_malloc=0").c_str(), 1);
	// The process takes its environment when it is started, so the sanitizer options can be put
	// back straight afterwards and do not reach the later runs.
	ToolProcess tool({ "demo", "--json", "--out", out.string() });
	::setenv("ASAN_OPTIONS", savedAsanOptions.c_str(), 1);
	// Longer than the other tests allow, as the session goes through six steps with two devices
	// and a camera.
	ASSERT_EQ(tool.wait(90), 0) << tool.errors();
	::unsetenv("XDG_DATA_HOME");
	const auto events = parseLines(tool.lines());

	std::vector<int> steps;
	for (const auto &event : eventsNamed(events, "step"))
		steps.push_back(event["step"]);
	// The order is compared too: no step may be skipped, repeated or announced late.
	EXPECT_EQ(steps, (std::vector<int>{ 1, 2, 3, 4, 5, 6 }));

	const auto connected = eventsNamed(events, "connected");
	ASSERT_EQ(connected.size(), 2u);
	std::vector<std::string> kinds{ connected[0]["kind"], connected[1]["kind"] };
	// The two devices may be found in either order, so the kinds are sorted before they are
	// compared.
	std::sort(kinds.begin(), kinds.end());
	EXPECT_EQ(kinds, (std::vector<std::string>{ "QD640", "RZDevice" }));
	// One shape per event, in every command: "activated" as the device commands print it, naming
	// the device as "connected" does.
	const auto activated = eventsNamed(events, "activated");
	ASSERT_EQ(activated.size(), 2u);
	// Activation does have a fixed order, the microscope first and then the stage, so these two
	// are paired by index.
	for (const auto &[event, kind] : { std::pair{ activated[0], "RZDevice" }, std::pair{ activated[1], "QD640" } }) {
		// The port is looked up by kind in the "connected" events, since its number differs from
		// run to run.
		const auto device = std::find_if(connected.begin(), connected.end(), [&](const json &c) { return c["kind"] == kind; });
		ASSERT_NE(device, connected.end());
		EXPECT_EQ(event, (json{ { "event", "activated" }, { "kind", kind }, { "port", (*device)["port"] }, { "success", true } }));
	}
	// Actions in the words the device commands take, as their "action" events print them.
	const auto microscopeEvents = eventsNamed(events, "microscope");
	ASSERT_FALSE(microscopeEvents.empty());
	EXPECT_EQ(microscopeEvents[0]["action"], "goto");
	EXPECT_EQ(microscopeEvents[0]["arguments"], json::array({ "1200" }));
	const auto stageEvents = eventsNamed(events, "stage");
	ASSERT_FALSE(stageEvents.empty());
	EXPECT_EQ(stageEvents[0]["action"], "setSpeed");
	EXPECT_EQ(stageEvents[0]["arguments"], json::array({ "x", "normal", "20" }));
	const auto sessions = eventsNamed(events, "session");
	ASSERT_FALSE(sessions.empty());
	EXPECT_EQ(sessions[0]["camera"].get<std::string>().rfind("virtual:", 0), 0u) << "the camera's identity";
	for (const auto &event : events)
		EXPECT_FALSE(event.contains("file")) << "paths are \"path\": " << event;

	// Tells whether any event of the name has the member with this value. A missing member reads
	// as null, which none of the values asked for below equals, so events about other attributes
	// do no harm.
	auto reported = [&](const std::string &event, const std::string &key, const json &value) {
		const auto named = eventsNamed(events, event);
		return std::any_of(named.begin(), named.end(), [&](const json &e) { return e.value(key, json()) == value; });
	};
	EXPECT_TRUE(reported("microscope", "position", 1200)) << "the microscope zoomed to its target";
	EXPECT_TRUE(reported("microscope", "ledMode", 3));
	EXPECT_TRUE(reported("stage", "positionX", 400)) << "the stage's x drive reached its target";
	EXPECT_TRUE(reported("stage", "trayState", "ejected"));
	EXPECT_TRUE(reported("stage", "trayState", "closed"));
	// The button is pressed once in the session, and it must not be reported twice.
	EXPECT_EQ(eventsNamed(events, "capture").size(), 1u);

	// Two snapshots and a movie saved, both watched directories reported and listed, both
	// conversions made: every file is there, as --out keeps them.
	const auto saved = eventsNamed(events, "saved");
	ASSERT_EQ(saved.size(), 3u);
	EXPECT_TRUE(reported("filesChanged", "kind", "image"));
	EXPECT_TRUE(reported("filesChanged", "kind", "video"));
	EXPECT_TRUE(reported("flip", "flip", "mirrored")) << "flips as --flip takes them";
	const auto listings = eventsNamed(events, "listing");
	ASSERT_EQ(listings.size(), 2u);
	// The first listing is that of the pictures and holds the two snapshots; the movie is the
	// third of the saved files.
	ASSERT_EQ(listings[0]["files"].size(), 2u);
	EXPECT_NE(listings[0]["files"][0].get<std::string>().find("_mirrored.png"), std::string::npos)
		<< "newest first: " << listings[0];
	// The slash at the end is part of the comparison, so a folder whose name merely starts with
	// "images" would not pass.
	EXPECT_EQ(listings[0]["files"][0].get<std::string>().rfind((out / "images").string() + "/", 0), 0u)
		<< "absolute paths: " << listings[0];

	// Every line starts with its event, and every event of a name has the same members.
	for (const auto &line : tool.lines())
		EXPECT_EQ(line.rfind(R"({"event":)", 0), 0u) << line;
	// Keeps the member names of the first event seen under each name, against which the later ones
	// are measured.
	std::map<std::string, std::vector<std::string>> shapes;
	for (const auto &event : events) {
		std::vector<std::string> keys;
		for (const auto &[key, value] : event.items())
			keys.push_back(key);
		// emplace leaves an existing entry as it is and returns it, so the first event of a name
		// is compared with itself and the following ones with the first. The parsed object sorts
		// its members, so this compares which there are and not their order.
		const auto [shape, first] = shapes.emplace(event["event"], keys);
		EXPECT_EQ(shape->second, keys) << event;
	}
	const auto converted = eventsNamed(events, "converted");
	ASSERT_EQ(converted.size(), 2u);
	for (const auto &event : saved)
		EXPECT_TRUE(std::filesystem::is_regular_file(event["path"].get<std::string>())) << event;
	// The snapshots carry the microscope's scale where another program reads it, and the
	// conversion to JPEG 2000 keeps it.
	for (const auto &event : saved) {
		// The movie is among the saved files but carries no scale to be checked here.
		if (event["kind"] != "image")
			continue;
		ASSERT_TRUE(event["pixelSizeMicrometres"].is_number()) << event;
		const double pixelSize = event["pixelSizeMicrometres"].get<double>();
		const auto resolution = identifiedPixelsPerCentimetre(event["path"].get<std::string>());
		ASSERT_TRUE(resolution) << event;
		// Pixels per centimetre times micrometres per pixel gives the micrometres in a centimetre,
		// 10000. The tolerance of 1 is a ten-thousandth of that and leaves room for rounding in
		// the file. The next line does the same for the other direction.
		EXPECT_NEAR(resolution->first * pixelSize, 1e4, 1) << event;
		EXPECT_NEAR(resolution->second * pixelSize, 1e4, 1) << event;
	}
	// The picture is converted first and the movie second, which the extensions checked below
	// confirm.
	ToolProcess info({ "media", "info", converted[0]["to"].get<std::string>(), "--json" });
	ASSERT_EQ(info.wait(), 0) << info.errors();
	const auto described = parseLines(info.lines());
	ASSERT_EQ(described.size(), 1u);
	EXPECT_EQ(described[0]["type"], "image/jp2");
	// A thousandth of a micrometre is allowed here, looser than for the TIFF snapshot in the scale
	// test above.
	EXPECT_NEAR(described[0]["pixelSizeMicrometres"].get<double>(), saved[0]["pixelSizeMicrometres"].get<double>(), 1e-3);
	EXPECT_EQ(std::filesystem::path(converted[0]["to"].get<std::string>()).extension(), ".jp2");
	EXPECT_EQ(std::filesystem::path(converted[1]["to"].get<std::string>()).extension(), ".mkv");
	for (const auto &event : converted)
		EXPECT_GT(std::filesystem::file_size(event["to"].get<std::string>()), 0u) << event;

	const auto disconnected = eventsNamed(events, "disconnected");
	// Only the microscope is reported as gone during the session; the stage gets no such event.
	ASSERT_EQ(disconnected.size(), 1u);
	EXPECT_EQ(disconnected[0]["kind"], "RZDevice");
	// The closing event has to be the last line, so a reader can take it as the sign that the
	// session ran to its end.
	EXPECT_EQ(events.back(), (json{ { "event", "demo" }, { "message", "done" } }));
	std::filesystem::remove_all(scratch);
}
