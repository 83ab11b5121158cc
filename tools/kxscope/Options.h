#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kxscope {

/// The options that every device subcommand shares, and its action words.
struct DeviceOptions {
	std::vector<std::string> ports;
	bool json = false;
	bool verbose = false;
	std::optional<double> watch;
	std::vector<std::string> words;
};

/// Accepts a finite number of seconds above zero ("must be a positive number of seconds").
CLI::Validator positiveSeconds();
/// Accepts a finite number of seconds, zero or more.
CLI::Validator nonNegativeSeconds();
/// Accepts a number of micrometres from lowest to highest ("must be a positive number of
/// micrometres, from 0.001 to 100000").
CLI::Validator micrometresWithin(double lowest, double highest);

/// Adds --port, --json, --verbose and --watch to a subcommand.
void addDeviceOptions(CLI::App &command, DeviceOptions &options, const std::string &watchHelp);
/// Adds the ACTION [ARG]... words.
void addActionWords(CLI::App &command, DeviceOptions &options, const std::string &help);

} // namespace kxscope
