/*
 * Sets up the media command group and runs the chosen member. The constructor lets each subcommand
 * register itself through add(), which stores its parser with its runner; after parsing, run()
 * calls the runner whose parser was used.
 */
#include "MediaCommand.h"

#include "Failure.h"
#include "MediaConvertCommand.h"
#include "MediaInfoCommand.h"
#include "MediaListCommand.h"
#include "MediaWatchCommand.h"

#include <cstdio>

namespace kxscope {

MediaCommand::MediaCommand(CLI::App &app)
	: group_(app.add_subcommand("media", "the media library: list, convert and describe media files, watch directories"))
{
	group_->require_subcommand(1);
	addMediaConvertCommand(*this);
	addMediaInfoCommand(*this);
	addMediaListCommand(*this);
	addMediaWatchCommand(*this);
}

CLI::App &MediaCommand::add(const std::string &name, const std::string &description, Runner runner)
{
	auto *command = group_->add_subcommand(name, description);
	commands_.emplace_back(command, std::move(runner));
	return *command;
}

bool MediaCommand::parsed() const { return group_->parsed(); }

/// Main thread.
int MediaCommand::run() const
{
	for (const auto &[command, runner] : commands_) {
		if (!command->parsed())
			continue;
		try {
			runner();
		} catch (const Failure &failure) {
			// The runner's options are out of reach here, so --json is read from the parser. CLI11
			// throws when asked for an unknown option, so every media subcommand must define that
			// flag.
			return reportFailure(failure, JsonOutput(command->count("--json") > 0));
		}
		break;
	}
	return exitSuccess;
}

} // namespace kxscope
