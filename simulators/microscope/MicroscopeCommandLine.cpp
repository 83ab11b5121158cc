// kxsim microscope: a microscope simulator for developers without hardware.
#include <KXSimulators/MicroscopeSimulator.h>

#include "../common/src/StdinCommands.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace KXSimulators {

namespace {

constexpr const char *usage =
	"usage: kxsim microscope [--model RZ31|RZ31A|RZ33|RZ45|RZ47] [--wire-timing] [--status HEX]\n"
	"                        [--lens N] [--position N] [--verbose]\n"
	"Prints the pseudo-terminal's path, then reads commands on stdin until \"quit\", SIGINT or SIGTERM.\n";

constexpr const char *commands =
	"commands:\n"
	"  c | capture           press the capture button\n"
	"  status [HEX]          show or set the status flags (8 PC mode, 2 LED off, 1 finished)\n"
	"  position [N]          show or set the zoom position\n"
	"  heartbeat on|off      start or stop the heartbeat\n"
	"  drop N | corrupt N    drop or corrupt the next N answers\n"
	"  delay N [MS]          send the next N answers MS (default 50) ms late\n"
	"  split N               send the next N answers in two pieces\n"
	"  garbage               write a few bytes of noise\n"
	"  requests              show the requests received so far\n"
	"  unplug                close the line (the port sees its device vanish)\n"
	"  quit\n";

// Succeeds only when the whole text is a number: an empty string leaves `end` at `text`, and "12x"
// leaves it on the "x". `value` is overwritten even on failure, so callers must not rely on an
// earlier default surviving a failed call.
bool parseInteger(const char *text, int base, long &value)
{
	char *end = nullptr;
	value = std::strtol(text, &end, base);
	return end != text && *end == '\0';
}

/// One command line; false to quit.
bool runCommand(MicroscopeSimulator &simulator, const std::string &line)
{
	std::istringstream words(line);
	std::string command;
	words >> command;
	std::string argument;
	words >> argument;
	long number = 0;
	// Status flags are read as hexadecimal and other numbers as decimal, so "status 10" means 0x10
	// but "position 10" means ten.
	const bool hasNumber = !argument.empty() && parseInteger(argument.c_str(), command == "status" ? 16 : 10, number);
	if (command.empty())
		return true;
	if (command == "quit" || command == "q")
		return false;
	if (command == "c" || command == "capture") {
		simulator.pressCaptureButton();
		std::printf("capture button pressed\n");
	} else if (command == "status") {
		if (hasNumber)
			simulator.setStatusFlags(static_cast<std::uint8_t>(number));
		// Printed from the simulator after the optional change, so one branch serves both showing
		// and setting.
		std::printf("status 0x%02X\n", simulator.statusFlags());
	} else if (command == "position") {
		if (hasNumber)
			simulator.setPosition(static_cast<int>(number));
		std::printf("position %d\n", simulator.position());
	} else if (command == "heartbeat" && (argument == "on" || argument == "off")) {
		simulator.setHeartbeatEnabled(argument == "on");
	} else if (command == "drop" && hasNumber) {
		simulator.dropAnswers(static_cast<int>(number));
	} else if (command == "corrupt" && hasNumber) {
		simulator.corruptAnswers(static_cast<int>(number));
	} else if (command == "split" && hasNumber) {
		simulator.splitAnswers(static_cast<int>(number));
	} else if (command == "delay" && hasNumber) {
		// The default is restored after a failed parse because parseInteger has then already
		// overwritten it: "delay 3 abc" delays three answers by 50 ms.
		long milliseconds = 50;
		std::string late;
		if (words >> late && !parseInteger(late.c_str(), 10, milliseconds))
			milliseconds = 50;
		simulator.delayAnswers(static_cast<int>(number), std::chrono::milliseconds(milliseconds));
	} else if (command == "garbage") {
		simulator.insertGarbage(KXBase::Data{ 0x00, 0x7F, '@', 'x', 0xFE });
	} else if (command == "requests") {
		for (const std::string &request : simulator.requests())
			std::printf("%s\n", request.c_str());
	} else if (command == "unplug") {
		simulator.unplug();
		std::printf("unplugged\n");
	} else {
		// Also reached by a known command whose argument is missing or malformed, such as "drop"
		// without a number or "heartbeat maybe".
		std::printf("%s", commands);
	}
	// Output to a pipe is normally buffered in blocks; flushing lets a program that drives the
	// simulator read each reply at once.
	std::fflush(stdout);
	return true;
}

} // namespace

// Collects all options in local variables before it creates the simulator, so --help (exit code 0)
// and a bad option (exit code 2) return without opening a terminal.
int runMicroscopeSimulatorCommandLine(int argc, char **argv)
{
	MicroscopeSimulator::Model model = MicroscopeSimulator::Model::RZ47;
	bool wireTiming = false, verbose = false;
	// -1 marks an option that was not given. The checks below accept no negative value, so the two
	// cannot be confused.
	long status = -1, lens = -1, position = -1;
	for (int i = 1; i < argc; ++i) {
		const std::string option = argv[i];
		// Null for the last argument, which sends an option that lacks its value to the bad-option
		// branch.
		const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
		if (option == "--help" || option == "-h") {
			std::printf("%s%s", usage, commands);
			return 0;
		}
		if (option == "--wire-timing") {
			wireTiming = true;
		} else if (option == "--verbose") {
			verbose = true;
		} else if (option == "--model" && value && MicroscopeSimulator::modelNamed(value)) {
			model = *MicroscopeSimulator::modelNamed(value);
			// Skips the value just consumed, which would otherwise be examined as an option
			// itself.
			++i;
		} else if (option == "--status" && value && parseInteger(value, 16, status) && status >= 0 && status < 256) {
			++i;
		} else if (option == "--lens" && value && parseInteger(value, 10, lens) && lens >= 0 && lens < 100) {
			++i;
		} else if (option == "--position" && value && parseInteger(value, 10, position) && position >= 0) {
			++i;
		} else {
			std::fprintf(stderr, "kxsim microscope: bad option %s\n%s", option.c_str(), usage);
			return 2;
		}
	}

	MicroscopeSimulator simulator(model);
	simulator.setWireTiming(wireTiming);
	if (status >= 0)
		simulator.setStatusFlags(static_cast<std::uint8_t>(status));
	if (lens >= 0)
		simulator.setRegisterValue(MicroscopeSimulator::lenstyp, static_cast<std::uint8_t>(lens));
	if (position >= 0)
		simulator.setPosition(static_cast<int>(position));

	// Comes before the path is printed, because a caller that has read the path may send a signal
	// straight away.
	stopOnSignals();
	// The path is announced after the model, timing, flags, lens and position are set, so a client
	// that waits for it meets the configured state. The flush matters to scripts that read the
	// path through a pipe.
	std::printf("%s\n", simulator.slavePath().c_str());
	std::fflush(stdout);
	if (verbose)
		std::fprintf(stderr, "kxsim microscope: serial number %s\n", simulator.serialNumber().c_str());

	// Commands come from stdin while it is open; after its end the simulator runs on until a
	// signal, so it can be started in the background.
	std::uint64_t shownRequests = 0;
	// The first callback runs a command line and returns false to quit; the second prints newly
	// received requests when verbose. These go to stderr, which keeps stdout to the path and the
	// command replies. `shownRequests` lives outside the callback so that its value persists
	// between calls.
	runStdinCommands([&simulator](const std::string &line) { return runCommand(simulator, line); },
			 [&] {
				 if (!verbose)
					 return;
				 for (const std::string &request : simulator.requestsSince(shownRequests))
					 std::fprintf(stderr, "<- %s\n", request.c_str());
			 });
	return 0;
}

} // namespace KXSimulators
