// kxsim station: the microscope, the stage and a camera on a specimen, for programs in other
// processes.
#include <KXSimulators/Station.h>

#include "../common/src/StdinCommands.h"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

namespace KXSimulators {

namespace {

constexpr const char *usage =
	"usage: kxsim station [--seed N] [--model RZ31|RZ31A|RZ45|RZ47] [--lens N] [--size WxH] [--rate FPS]\n"
	"                     [--speed STEPS_PER_S] [--backlash STEPS] [--repeatability UM]\n"
	"                     [--exposure MS] [--gain X] [--no-noise]\n"
	"Prints KX_DEVICE_PORTS=<microscope>:<stage> and KX_STATION_CAMERA=<socket>, then reads\n"
	"commands on stdin until \"quit\", SIGINT or SIGTERM (after the end of stdin it runs on).\n";

constexpr const char *commands =
	"commands:\n"
	"  truth                 the true stage position, focus and zoom now\n"
	"  zoom N                set the zoom position\n"
	"  place X Y             put the stage at X, Y micrometres at once (no move)\n"
	"  exposure MS           set the camera's exposure\n"
	"  gain X                set the camera's gain\n"
	"  noise on|off          the sensor's noise\n"
	"  clients               how many clients the camera feed has\n"
	"  freeze on|off         stop the camera's frames (a stalled camera), or let them come again\n"
	"  quit\n";

// Takes the text only when strtod consumed it to the end: "12.5" passes, "12x" fails on the
// left-over character, and "" fails because end stays at text. The value is stored even when the
// result is false, and ranges are left to the callers.
bool parseNumber(const char *text, double &value)
{
	char *end = nullptr;
	value = std::strtod(text, &end);
	return end != text && *end == '\0';
}

void printTruth(const Station &station)
{
	const StationTruth t = station.truth();
	std::printf("x %.2f um  y %.2f um  focus %.2f um  zoom %d  field %.1f um  depth of field %.1f um\n", t.x, t.y,
		    t.focus, t.zoomPosition, station.optics().fieldOfViewWidth(t.zoomPosition),
		    station.optics().depthOfField(t.zoomPosition));
}

/// One command line; false to quit.
bool runCommand(Station &station, const std::string &line)
{
	std::istringstream words(line);
	std::string command, argument;
	words >> command >> argument;
	double number = 0;
	// Tells whether the first argument is a number. A second one stays unread in the stream, where
	// the place command picks it up.
	const bool hasNumber = !argument.empty() && parseNumber(argument.c_str(), number);
	// A copy of the current settings, so a command that changes one field hands the others back
	// unchanged.
	StationCamera::Settings settings = station.camera().settings();
	if (command.empty())
		return true;
	if (command == "quit" || command == "q")
		return false;
	if (command == "truth") {
		printTruth(station);
	} else if (command == "zoom" && hasNumber) {
		// The cast drops a fraction, so "zoom 800.9" sets 800.
		station.microscope().setPosition(static_cast<int>(number));
		printTruth(station);
	} else if (command == "place" && hasNumber) {
		double y = 0;
		std::string second;
		if (words >> second && parseNumber(second.c_str(), y)) {
			const double step = station.options().xyStepSize;
			// The registers count steps, so micrometres are divided by the step size and rounded
			// to the nearest step: at 0.5 um per step, 100.3 um is 200.6 steps and is stored as
			// 201.
			station.stage().setRegisterValue(StageSimulator::singleDriveGetBlocks[0], std::llround(number / step));
			station.stage().setRegisterValue(StageSimulator::singleDriveGetBlocks[1], std::llround(y / step));
			printTruth(station);
		} else {
			std::printf("%s", commands);
		}
	} else if (command == "exposure" && hasNumber && number > 0) {
		// Typed in milliseconds but kept in seconds: 25 becomes 0.025.
		settings.exposure = number / 1000;
		station.camera().setSettings(settings);
	} else if (command == "gain" && hasNumber && number > 0) {
		settings.gain = number;
		station.camera().setSettings(settings);
	} else if (command == "noise" && (argument == "on" || argument == "off")) {
		settings.noise = argument == "on";
		station.camera().setSettings(settings);
	} else if (command == "clients") {
		std::printf("%d\n", station.feedClients());
	} else if (command == "freeze" && (argument == "on" || argument == "off")) {
		station.setFeedFrozen(argument == "on");
	} else {
		std::printf("%s", commands);
	}
	// Output to a pipe is block-buffered, so without the flush a controlling process would wait
	// for an answer still held in this one.
	std::fflush(stdout);
	return true;
}

} // namespace

int runStationCommandLine(int argc, char **argv)
{
	Station::Options options;
	StationCamera::Settings settings;
	for (int i = 1; i < argc; ++i) {
		const std::string option = argv[i];
		// Looks ahead without consuming. It is null for the last argument, so an option that needs
		// a value but has none ends in the bad-option branch.
		const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
		double number = 0;
		const bool numeric = value && parseNumber(value, number);
		// Apart from --help, which returns, and --no-noise, an accepted option uses up the next
		// argument, and the extra ++i at the end of the loop skips it.
		bool takesValue = true;
		if (option == "--help" || option == "-h") {
			std::printf("%s%s", usage, commands);
			return 0;
		} else if (option == "--no-noise") {
			settings.noise = false;
			takesValue = false;
		} else if (option == "--model" && value && MicroscopeSimulator::modelNamed(value)) {
			options.model = *MicroscopeSimulator::modelNamed(value);
		} else if (option == "--size" && value &&
			   std::sscanf(value, "%dx%d", &options.width, &options.height) == 2 && options.width > 0 &&
			   options.height > 0 && options.width <= 8192 && options.height <= 8192) {
		} else if (option == "--seed" && numeric && number >= 0) {
			options.seed = static_cast<std::uint64_t>(number);
		} else if (option == "--lens" && numeric && number >= 0 && number <= 3) {
			options.lensType = static_cast<int>(number);
		} else if (option == "--rate" && numeric && number > 0 && number <= 240) {
			options.frameRate = number;
		} else if (option == "--speed" && numeric && number >= 1) {
			options.stageSpeed = static_cast<std::int64_t>(number);
		} else if (option == "--backlash" && numeric && number >= 0) {
			options.backlashSteps = static_cast<int>(number);
		} else if (option == "--repeatability" && numeric && number >= 0) {
			options.repeatabilitySigma = number;
		} else if (option == "--exposure" && numeric && number > 0) {
			settings.exposure = number / 1000;
		} else if (option == "--gain" && numeric && number > 0) {
			settings.gain = number;
		} else {
			// Reached by an unknown option and also by a known one whose value is missing, not a
			// number or out of range, such as --rate 300 or --lens 4.
			std::fprintf(stderr, "kxsim station: bad option %s\n%s", option.c_str(), usage);
			return 2;
		}
		if (takesValue)
			++i;
	}

	// Held in an optional so that it can be built inside the try block and still live until the
	// function returns.
	std::optional<Station> station;
	std::filesystem::path camera;
	try {
		station.emplace(options);
		// Applied before the feed starts, so the first frame sent already has the requested
		// exposure, gain and noise.
		station->camera().setSettings(settings);
		camera = station->startFeed();
	} catch (const std::exception &error) {
		std::fprintf(stderr, "kxsim station: %s\n", error.what());
		return 1;
	}
	stopOnSignals();
	std::printf("KX_DEVICE_PORTS=%s:%s\nKX_STATION_CAMERA=%s\n", station->microscope().slavePath().c_str(),
		    station->stage().slavePath().c_str(), camera.c_str());
	// Pushed out now, since a parent process may wait for both lines before it connects or sends a
	// command.
	std::fflush(stdout);

	runStdinCommands([&station](const std::string &line) { return runCommand(*station, line); });
	// Returning destroys the station, which removes the socket and its directory.
	return 0;
}

} // namespace KXSimulators
