#pragma once

#include "JsonOutput.h"

#include <filesystem>
#include <optional>
#include <string>

namespace kxscope {

class MediaCommand;

struct MediaConvertOptions {
	std::string source;
	std::string destination;
	bool verbose = false;
	bool json = false;
};

/// A "converted" event: the absolute paths of the source and of the new file.
Json convertedEvent(const std::filesystem::path &from, const std::filesystem::path &to);

/// Adds `media convert SRC DST`.
void addMediaConvertCommand(MediaCommand &media);

/// kxscope media convert: converts the file by the types its extensions name, prints the path of
/// the new file, never replaces one. Throws a Failure. Main thread.
void runMediaConvert(const MediaConvertOptions &options);

/// The picture path of the command: when the destination's extension names a bitmap file type,
/// decodes the source (by its content) and writes the new file, never replacing one. The new
/// file's path, or nothing when the destination is no picture by its extension. Throws a Failure
/// for any other failure. Main thread.
std::optional<std::string> convertImage(const MediaConvertOptions &options);

/// The movie path of the command: re-wraps or copies the movie with a progress bar on a terminal;
/// ^C or SIGTERM cancels and leaves no file. The new file's path, or nothing when the source is
/// no movie by its extension. Throws a Failure for any other failure. Main thread.
std::optional<std::string> convertMovie(const MediaConvertOptions &options);

} // namespace kxscope
