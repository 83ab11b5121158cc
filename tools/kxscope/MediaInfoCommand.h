#pragma once

#include "JsonOutput.h"

#include <string>

namespace kxscope {

class MediaCommand;

struct MediaInfoOptions {
	std::string file;
	bool json = false;
};

/// Adds `media info FILE [--json]`.
void addMediaInfoCommand(MediaCommand &media);

/// kxscope media info: a picture's type (by its content), size, scale (pixelSizeMicrometres,
/// null when the file has none), the info text of its name and the other metadata it holds.
/// Throws a Failure. Main thread.
void runMediaInfo(const MediaInfoOptions &options, const JsonOutput &output);

} // namespace kxscope
