#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace kxscope {

/// The `media` subcommand group. Each media subcommand adds itself (see MediaCommand.cpp) with
/// add(), binding its options to storage of its own and giving the function that runs it.
class MediaCommand
{
public:
	/// Runs the subcommand once parsed; reports failure by throwing a Failure.
	using Runner = std::function<void()>;

	/// Adds "media" to the tool and every media subcommand to it.
	explicit MediaCommand(CLI::App &app);

	/// Adds one media subcommand; returns it for its options.
	CLI::App &add(const std::string &name, const std::string &description, Runner runner);
	/// Whether "media" was on the command line.
	bool parsed() const;
	/// Runs the parsed media subcommand; a Failure becomes its message on stderr and the exit
	/// status. Main thread.
	int run() const;

private:
	CLI::App *group_;
	std::vector<std::pair<CLI::App *, Runner>> commands_;
};

} // namespace kxscope
