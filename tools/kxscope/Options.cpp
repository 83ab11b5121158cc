/*
 * Declares the command-line options that device subcommands share, binding each to a field of a
 * DeviceOptions that must outlive the parsing.
 */
#include "Options.h"

namespace kxscope {

void addDeviceOptions(CLI::App &command, DeviceOptions &options, const std::string &watchHelp)
{
	// Each --port takes exactly one value and repeats add up: "--port a --port b zoomIn true"
	// gives two ports and leaves the last two words to the actions.
	command.add_option("--port", options.ports,
			   "register PATH as a serial port with the bridge's USB identifiers, or PATH:VVVV:PPPP "
			   "with others (hexadecimal); repeatable. Real ports are always included")
		->type_name("PATH[:VVVV:PPPP]")
		->take_all()
		->allow_extra_args(false);
	command.add_flag("--json", options.json, "print one JSON object per line");
	command.add_flag("--verbose", options.verbose,
			 "print the libraries' log texts and every byte written and read, with time stamps, on stderr");
	command.add_option("--watch", options.watch, watchHelp)->type_name("SECONDS")->check(CLI::NonNegativeNumber);
}

void addActionWords(CLI::App &command, DeviceOptions &options, const std::string &help)
{
	command.add_option("actions", options.words, help)->type_name("ACTION [ARG]...");
}

} // namespace kxscope
