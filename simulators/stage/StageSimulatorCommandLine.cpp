// kxsim stage: a stage controller simulator on a new pseudo-terminal, driven from stdin.
#include <KXSimulators/StageSimulator.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace KXSimulators {

namespace {

void printUsage(std::FILE *to)
{
	std::fprintf(to, "usage: kxsim stage [--serial TEXT] [--version TEXT] [--wire-timing]\n"
			 "  TEXT: 8 to 13 characters\n");
}

void printCommands()
{
	std::printf("commands:\n"
		    "  frame REG VALUE      send \"@\" REG VALUE CR (REG in hex)\n"
		    "  get REG              show a register (REG in hex)\n"
		    "  corner N on|off      set the state of corner N (0-3)\n"
		    "  drop|corrupt|split N fault on the next N answers\n"
		    "  delay N MS           answer the next N reads MS milliseconds late\n"
		    "  ignore REG|none      leave reads of REG unanswered\n"
		    "  silence N|none       send nothing when corner N is selected\n"
		    "  garbage              send bytes that are no frame\n"
		    "  requests             list the requests received\n"
		    "  unplug               close the line\n"
		    "  quit\n");
}

/// One command line; std::stoul and friends throw on bad numbers.
void runCommand(StageSimulator &simulator, const std::string &command, std::istringstream &words)
{
	if (command == "help") {
		printCommands();
	} else if (command == "frame") {
		std::string reg, value;
		// REG is parsed as hex while VALUE stays text: "frame 1F 25" means register 31 and the
		// string "25". Without REG std::stoul throws on the empty string, so nothing is sent.
		words >> reg >> value;
		simulator.sendFrame(static_cast<std::uint16_t>(std::stoul(reg, nullptr, 16)), value);
	} else if (command == "get") {
		std::string reg;
		words >> reg;
		// An unknown register comes back as an empty optional, not an exception. REG is read as
		// hex but the value is printed in decimal, so 0x10 shows as 16.
		const auto value = simulator.registerValue(static_cast<std::uint16_t>(std::stoul(reg, nullptr, 16)));
		std::printf("%s\n", value ? std::to_string(*value).c_str() : "no such register");
	} else if (command == "corner") {
		int corner = -1;
		std::string state;
		words >> corner >> state;
		// A bare "corner" keeps -1 and changes nothing, as does any number outside 0 to 3. Every
		// state but "on" counts as off.
		if (corner >= 0 && corner <= 3)
			simulator.setCornerState(corner, state == "on");
	} else if (command == "drop" || command == "corrupt" || command == "split") {
		// With nothing after the command the extraction leaves this default, so "drop" alone asks
		// for one answer.
		int count = 1;
		words >> count;
		if (command == "drop")
			simulator.dropAnswers(count);
		else if (command == "corrupt")
			simulator.corruptAnswers(count);
		else
			simulator.splitAnswers(count);
	} else if (command == "delay") {
		int count = 1, milliseconds = 50;
		words >> count >> milliseconds;
		simulator.delayAnswers(count, std::chrono::milliseconds(milliseconds));
	} else if (command == "ignore") {
		std::string reg;
		words >> reg;
		// "none" becomes an empty optional; other text must parse as hex, so a bare "ignore"
		// throws instead of passing for "none".
		simulator.ignoreReads(reg == "none" ? std::nullopt
						    : std::optional(static_cast<std::uint16_t>(
							      std::stoul(reg, nullptr, 16))));
	} else if (command == "silence") {
		std::string corner;
		words >> corner;
		simulator.silenceCorner(corner == "none" ? std::nullopt : std::optional(std::stoi(corner)));
	} else if (command == "garbage") {
		// After two stray bytes come the "@" and CR of a frame, but around Z, which is no hex
		// digit.
		simulator.insertGarbage(KXBase::Data{ 0x00, 0xFF, '@', 'Z', 'Z', '\r' });
	} else if (command == "requests") {
		for (const auto &request : simulator.requests())
			std::printf("%s\n", request.c_str());
	} else if (command == "unplug") {
		simulator.unplug();
	} else {
		std::printf("unknown command \"%s\" (help lists them)\n", command.c_str());
	}
}

} // namespace

/// The simulator runs on its own thread; this thread reads commands.
int runStageSimulatorCommandLine(int argc, char **argv)
{
	std::string serial = "QD640-00123";
	std::string version = "2.01.0007";
	bool wireTiming = false;
	for (int i = 1; i < argc; ++i) {
		const std::string option = argv[i];
		// The value is taken only if one follows: a trailing "--serial" falls through to the usage
		// text and exit status 2.
		if ((option == "--serial" || option == "--version") && i + 1 < argc) {
			(option == "--serial" ? serial : version) = argv[++i];
		} else if (option == "--wire-timing") {
			wireTiming = true;
		} else if (option == "--help" || option == "-h") {
			printUsage(stdout);
			return 0;
		} else {
			printUsage(stderr);
			return 2;
		}
	}

	// An optional lets the constructor run inside the try block while the simulator lives on
	// through the command loop.
	std::optional<StageSimulator> simulator;
	try {
		simulator.emplace(serial, version);
	} catch (const std::exception &error) {
		std::fprintf(stderr, "kxsim stage: %s\n", error.what());
		return 1;
	}
	simulator->setWireTiming(wireTiming);
	std::printf("%s\n", simulator->slavePath().c_str());
	// Stdout is block buffered when piped, so without the flush a program that started this one
	// could wait for the path indefinitely.
	std::fflush(stdout);

	std::string line;
	while (std::getline(std::cin, line)) {
		std::istringstream words(line);
		std::string command;
		words >> command;
		if (command.empty())
			continue;
		if (command == "quit")
			return 0;
		// A bad number costs one command, not the session: the exception ends here and the next
		// line is read.
		try {
			runCommand(*simulator, command, words);
		} catch (const std::exception &) {
			std::printf("bad arguments for \"%s\" (help lists the commands)\n", command.c_str());
		}
		std::fflush(stdout);
	}
	// Started in the background with no input: serve until interrupted.
	for (;;)
		::pause();
}

} // namespace KXSimulators
