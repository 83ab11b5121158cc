/*
 * Watches directories through a DirectoryUtil whose delegate turns each report into one output
 * record. The run checks all the paths first, empties the store of what an earlier run left, sets
 * the delegate, and only then starts monitoring, so that the start reports are printed too. It
 * then turns the main loop until the time is up or an interruption is requested. At the end the
 * delegate is detached before the store is emptied, which keeps the closing removals out of the
 * output.
 */
#include "MediaWatchCommand.h"

#include "Failure.h"
#include "Interruption.h"
#include "MediaCommand.h"
#include "Options.h"

#include <KXBase/RunLoop.h>
#include <KXMediaKit/DirectoryUtil.h>
#include <KXMediaKit/Locations.h>

#include <filesystem>
#include <memory>

namespace kxscope {

namespace {

using KXBase::URL;
using KXMediaKit::DirectoryUtil;

/// Prints every report as it comes.
class WatchPrinter : public KXMediaKit::DirectoryUtilDelegate
{
public:
	explicit WatchPrinter(const JsonOutput &output) : output_(output) {}

	void directoryUtilDidStartMonitoring(DirectoryUtil &, const std::vector<URL> &directories) override
	{
		print("started", directories);
	}
	void directoryUtilDidStopMonitoring(DirectoryUtil &, const std::vector<URL> &directories) override
	{
		print("stopped", directories);
	}
	void directoryUtilDidReceiveFileEventsIn(DirectoryUtil &, const std::vector<URL> &directories) override
	{
		print("changed", directories);
	}
	void directoryUtilDirectoriesWasRemoved(DirectoryUtil &, const std::vector<URL> &directories) override
	{
		print("removed", directories);
	}

private:
	void print(std::string_view event, const std::vector<URL> &directories) const
	{
		// The plain text is the event followed by the paths, each after a space: "changed /a /b".
		std::string text(event);
		for (const auto &url : directories)
			text += " " + url.path().string();
		output_.emit(watchReport(event, directories), text);
	}

	// Only a reference is kept, so the output must outlive the printer.
	const JsonOutput &output_;
};

} // namespace

Json watchReport(std::string_view event, const std::vector<URL> &directories)
{
	Json paths = Json::array();
	for (const auto &url : directories)
		paths.push_back(JsonOutput::path(url.path()));
	return { { "event", event }, { "directories", std::move(paths) } };
}

void addMediaWatchCommand(MediaCommand &media)
{
	auto options = std::make_shared<MediaWatchOptions>();
	auto &watch = media.add("watch", "report changes in directories, and directories that vanish",
				[options] { runMediaWatch(*options, JsonOutput(options->json)); });
	watch.add_option("directories", options->directories, "the directories to watch, whole trees")
		->type_name("DIR...")
		->required();
	watch.add_option("--seconds", options->seconds, "stop after this long (default: at SIGINT or SIGTERM)")
		->type_name("S")
		->check(positiveSeconds());
	watch.add_flag("--json", options->json, "print one JSON object per line");
}

/// Main thread.
void runMediaWatch(const MediaWatchOptions &options, const JsonOutput &output)
{
	std::vector<URL> directories;
	// Every path is checked before the store is touched, so one bad argument ends the run with
	// nothing changed.
	for (const auto &directory : options.directories) {
		std::error_code error;
		if (!std::filesystem::is_directory(directory, error))
			throw runFailure("not a directory: " + directory);
		directories.push_back(URL::fileURL(directory).standardized());
	}

	KXMediaKit::setApplicationName("kxscope");
	auto made = DirectoryUtil::make(mediaWatchBookmarkName, DirectoryUtil::defaultLatency);
	if (!made)
		throw runFailure("no home directory to keep the watched directories in");
	const auto util = *made;
	// A run that was killed leaves its directories stored, and the watcher has just started
	// monitoring them: start from exactly those asked for, so each is reported as started.
	for (const auto &url : util->userSelectedDirectoryURLs())
		util->removeUserSelectedDirectory(url);

	// The local pointer keeps the printer alive until the function returns, whatever the util
	// itself holds.
	const auto printer = std::make_shared<WatchPrinter>(output);
	util->setDelegate(printer);
	Interruption interruption;
	for (const auto &url : directories) {
		if (!util->startMonitoringDirectory(url))
			throw runFailure("cannot watch " + url.path().string());
	}
	// Without --seconds the loop runs in slices of an hour, and the condition below starts the
	// next slice until an interruption is requested. With --seconds 5 there is a single pass of at
	// most 5 seconds, because the condition is then false.
	const double limit = options.seconds.value_or(3600.0);
	do {
		KXBase::RunLoop::runUntil([&] { return interruption.requested(); }, limit);
	} while (!options.seconds && !interruption.requested());

	// Leave the store empty: these directories were the command line's, not the user's choice.
	util->setDelegate({});
	for (const auto &url : util->userSelectedDirectoryURLs())
		util->removeUserSelectedDirectory(url);
}

} // namespace kxscope
