/*
 * Lists the pictures or movies of one directory. The parser fills a shared options struct, then
 * the callback checks the directory and emits one event for each file the media manager returns.
 */
#include "MediaListCommand.h"

#include "Failure.h"
#include "MediaCommand.h"

#include <KXMediaKit/MediaManager.h>

#include <filesystem>
#include <memory>

namespace kxscope {

using KXBase::URL;
using KXMediaKit::MediaDirectory;

void addMediaListCommand(MediaCommand &media)
{
	// The callback holds its own shared pointer, so the struct the options write into outlives
	// this function.
	auto options = std::make_shared<MediaListOptions>();
	auto &list = media.add("list", "list a directory's pictures or movies, newest first",
			       [options] { runMediaList(*options, JsonOutput(options->json)); });
	list.add_option("DIR", options->directory, "the directory")->required();
	list.add_option("--kind", options->kind, "image (the default) or video")->check(CLI::IsMember({ "image", "video" }));
	list.add_flag("--json", options->json, "print one JSON object per line");
}

/// Main thread.
void runMediaList(const MediaListOptions &options, const JsonOutput &output)
{
	std::error_code error;
	// With an error_code the test returns false instead of throwing, so a missing path and a plain
	// file end in the same Failure.
	if (!std::filesystem::is_directory(options.directory, error))
		throw runFailure("not a directory: " + options.directory);
	const URL directory = URL::fileURL(options.directory).standardized();
	const MediaDirectory kind = options.kind == "video" ? MediaDirectory::video : MediaDirectory::image;

	// A listing of one level: neither stored nor watched.
	for (const URL &url : KXMediaKit::MediaManager::listFiles(directory, kind))
		output.emit({ { "event", "file" }, { "kind", options.kind }, { "path", url.path().string() } }, url.path().string());
}

} // namespace kxscope
