/*
 * Holds the number checks and the option definitions that device subcommands share. The three
 * public validators are settings of one numberValidator, which answers any refusal with the same
 * sentence about what is expected. The add functions bind options to the fields of the caller's
 * DeviceOptions, which must therefore stay alive until parsing is over.
 */
#include "Options.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace kxscope {

namespace {

/// CLI11's range checks print the whole range of a double; these say what is meant, and
/// refuse nan and inf, which compare false with every bound. A range, where given, is named.
CLI::Validator numberValidator(const std::string &unit, bool zeroAllowed, double lowest = 0,
			       double highest = std::numeric_limits<double>::infinity())
{
	std::string meaning = zeroAllowed ? "must be zero or a positive number of " + unit
					  : "must be a positive number of " + unit;
	// The default upper bound is infinity, and then no range is named.
	if (std::isfinite(highest))
		meaning += ", from " + CLI::detail::to_string(lowest) + " to " + CLI::detail::to_string(highest);
	return CLI::Validator(
		[zeroAllowed, lowest, highest, meaning](std::string &text) -> std::string {
			double value = 0;
			const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
			// The number must take up the whole text: "5s" stops at the "s" and is refused, as is
			// an empty text.
			const bool number = error == std::errc() && end == text.data() + text.size();
			// Zero is tested apart from the range, so it is refused without zeroAllowed even
			// though the default lowest is 0.
			if (!number || !std::isfinite(value) || value < 0 || (value == 0 && !zeroAllowed) ||
			    value < lowest || value > highest)
				return meaning + ", not '" + text + "'";
			// CLI11 takes an empty string as acceptance and any other as the error message.
			return {};
		},
		"", unit);
}

} // namespace

CLI::Validator positiveSeconds() { return numberValidator("seconds", false); }

CLI::Validator nonNegativeSeconds() { return numberValidator("seconds", true); }

CLI::Validator micrometresWithin(double lowest, double highest)
{
	return numberValidator("micrometres", false, lowest, highest);
}

void addDeviceOptions(CLI::App &command, DeviceOptions &options, const std::string &watchHelp)
{
	// take_all collects repeated --port options, while allow_extra_args(false) gives each just one
	// value; otherwise the action words after it could be taken as more ports.
	command.add_option("--port", options.ports,
			   "register PATH as a serial port with the bridge's USB identifiers, or PATH:VVVV:PPPP "
			   "with others (hexadecimal); repeatable. Real ports are always included")
		->type_name("PATH[:VVVV:PPPP]")
		->take_all()
		->allow_extra_args(false);
	command.add_flag("--json", options.json, "print one JSON object per line");
	command.add_flag("--verbose", options.verbose,
			 "print the libraries' log texts and every byte written and read, with time stamps, on stderr");
	command.add_option("--watch", options.watch, watchHelp)->type_name("SECONDS")->check(nonNegativeSeconds());
}

void addActionWords(CLI::App &command, DeviceOptions &options, const std::string &help)
{
	command.add_option("actions", options.words, help)->type_name("ACTION [ARG]...");
}

} // namespace kxscope
