/*
 * Lists a directory's pictures or movies through a media manager and prints one event per file.
 * The manager takes its directory from a persistent store, so the run empties the store, sets the
 * directory, reads the list and unsets it again before printing.
 */
#include "MediaListCommand.h"

#include "Failure.h"
#include "MediaCommand.h"

#include <KXMediaKit/Locations.h>
#include <KXMediaKit/MediaManager.h>

#include <filesystem>
#include <memory>

namespace kxscope {

using KXBase::URL;
using KXMediaKit::DirectoryUtil;
using KXMediaKit::MediaDirectory;

void addMediaListCommand(MediaCommand &media)
{
	// The parser writes into these fields after this function has returned; the runner's shared
	// pointer keeps them alive until then.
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
	// With an error code the check returns false for a missing or unreadable path instead of
	// throwing, so the user gets the message below.
	std::error_code error;
	if (!std::filesystem::is_directory(options.directory, error))
		throw runFailure("not a directory: " + options.directory);
	const URL directory = URL::fileURL(options.directory).standardized();
	const MediaDirectory kind = options.kind == "video" ? MediaDirectory::video : MediaDirectory::image;

	KXMediaKit::setApplicationName("kxscope");
	auto made = DirectoryUtil::make(mediaListBookmarkName, DirectoryUtil::defaultLatency);
	if (!made)
		throw runFailure("no home directory to keep the listed directory in");
	const auto util = *made;
	// A run that was killed leaves its directory stored; start from an empty store.
	for (const auto &url : util->userSelectedDirectoryURLs())
		util->removeUserSelectedDirectory(url);
	const auto manager = KXMediaKit::MediaManager::make(util);
	if (!manager->setDirectory(directory, kind))
		throw runFailure("cannot use " + directory.path().string());
	// Must come before unsetDirectory(), which takes away the directory being listed.
	const auto urls = manager->fileURLs(kind);
	// Leave the store empty: the directory was the command line's, not the user's choice.
	manager->unsetDirectory(kind);
	// Without a list the loop runs over an empty vector and prints nothing. value_or() returns a
	// copy, which the loop keeps alive until its end.
	for (const URL &url : urls.value_or(std::vector<URL>{}))
		output.emit({ { "event", "file" }, { "kind", options.kind }, { "path", url.path().string() } }, url.path().string());
}

} // namespace kxscope
