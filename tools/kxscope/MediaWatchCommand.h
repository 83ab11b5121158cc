#pragma once

#include "JsonOutput.h"

#include <KXBase/URL.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kxscope {

class MediaCommand;

struct MediaWatchOptions {
	std::vector<std::string> directories;
	std::optional<double> seconds;
	bool json = false;
};

/// The store the watch command keeps its directories in, in the tool's support directory:
/// never the user's default store, which belongs to the application.
inline constexpr const char *mediaWatchBookmarkName = "media-watch.bookmark";

/// One report of the watcher: event "changed", "started", "stopped" or "removed", with the
/// directories' paths.
Json watchReport(std::string_view event, const std::vector<KXBase::URL> &directories);

/// Adds `media watch DIR... [--seconds S] [--json]`.
void addMediaWatchCommand(MediaCommand &media);

/// kxscope media watch: monitors the directories and prints every report of the watcher until
/// the time is up or a signal comes; stops monitoring them before it returns. Throws a Failure.
/// Main thread.
void runMediaWatch(const MediaWatchOptions &options, const JsonOutput &output);

} // namespace kxscope
