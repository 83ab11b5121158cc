#pragma once

#include "JsonOutput.h"

#include <string>

namespace kxscope {

class MediaCommand;

struct MediaListOptions {
	std::string directory;
	std::string kind = "image";
	bool json = false;
};

/// Adds `media list DIR --kind image|video [--json]`.
void addMediaListCommand(MediaCommand &media);

/// kxscope media list: the directory's pictures or movies (by extension) as the media manager
/// lists them, newest first, one path a line, without storing or watching the directory.
/// Throws a Failure. Main thread.
void runMediaList(const MediaListOptions &options, const JsonOutput &output);

} // namespace kxscope
