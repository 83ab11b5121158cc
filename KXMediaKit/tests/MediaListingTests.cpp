/*
 * Checks how media files are listed, ordered and named, partly on real files in a temporary
 * directory and partly on made-up entries. Listing keeps the visible files whose extension fits
 * the asked kind and does not descend into subdirectories. Ordering puts the newest first and
 * settles equal times by name, from Z to A. Naming joins a local time stamp, an optional info text
 * and the extension of the type, and gives no URL for an info that could act as a path.
 */
#include "media/MediaFileName.h"
#include "media/MediaListing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using namespace KXMediaKit;
using KXBase::URL;
namespace fs = std::filesystem;

namespace {

class TemporaryDirectory
{
public:
	TemporaryDirectory()
	{
		// mkdtemp() writes the chosen name over the X's, so it needs a writable string of our own.
		std::string pattern = (fs::temp_directory_path() / "kx-listing-XXXXXX").string();
		path_ = ::mkdtemp(pattern.data());
	}
	~TemporaryDirectory() { fs::remove_all(path_); }
	const fs::path &path() const { return path_; }
	URL url() const { return URL::fileURL(path_); }
	void touch(const std::string &name) const { std::ofstream(path_ / name) << name; }

private:
	fs::path path_;
};

std::vector<std::string> names(const std::vector<URL> &urls)
{
	std::vector<std::string> result;
	for (const URL &url : urls)
		result.push_back(url.lastPathComponent());
	return result;
}

} // namespace

TEST(MediaListing, KeepsVisibleFilesOfTheKindByExtension)
{
	TemporaryDirectory directory;
	// "c.MP4" shows that the case of an extension does not matter; "e." has an empty extension and
	// "noextension" has none, so neither kind takes them.
	for (const char *name : { "a.mov", "b.jpg", ".hidden.mov", "c.MP4", "notes.txt", "noextension", "d.tiff", "e." })
		directory.touch(name);
	fs::create_directory(directory.path() / "sub");
	std::ofstream(directory.path() / "sub" / "inner.mov") << "x";
	fs::create_directory(directory.path() / "folder.mov"); // a directory is no movie, whatever its name

	auto movies = names(listMediaFiles(directory.url(), UniformType::movie()));
	// The files are made within moments of each other, so their order by time says nothing here;
	// sorting leaves the set of names to compare.
	std::ranges::sort(movies);
	EXPECT_EQ(movies, (std::vector<std::string>{ "a.mov", "c.MP4" }));
	auto images = names(listMediaFiles(directory.url(), UniformType::image()));
	std::ranges::sort(images);
	EXPECT_EQ(images, (std::vector<std::string>{ "b.jpg", "d.tiff" }));

	EXPECT_TRUE(listMediaFiles(URL::fileURL(directory.path() / "absent"), UniformType::movie()).empty());
}

TEST(MediaListing, NewestFirstWithTiesByNameFromZToA)
{
	// The fields count in turn: 200 comes before 100, then 7 before 5, and the three entries at
	// 100 and 5 fall back on their names: c, b, a.
	std::vector<MediaFileEntry> entries{
		{ 100, 5, "c.png" },
		{ 200, 0, "z.png" },
		{ 100, 5, "a.png" },
		{ 100, 7, "b.png" },
		{ 100, 5, "b.png" },
	};
	orderNewestFirst(entries);
	std::vector<std::string> order;
	for (const auto &entry : entries)
		order.push_back(entry.name);
	EXPECT_EQ(order, (std::vector<std::string>{ "z.png", "b.png", "c.png", "b.png", "a.png" }));

	// Two saves in one tick of the clock: the later time-stamped name is the newer.
	std::vector<MediaFileEntry> saves{ { 100, 5, "2027-01-04 10-00-00.100.png" },
					   { 100, 5, "2027-01-04 10-00-00.101.png" } };
	orderNewestFirst(saves);
	EXPECT_EQ(saves.front().name, "2027-01-04 10-00-00.101.png");

	// Thousands of equal times: a comparison that is no strict weak order breaks a sort here.
	std::vector<MediaFileEntry> same;
	// 7919 and 5000 share no factor, so the 5000 names all differ and come scrambled: i = 1 gives
	// "2919", i = 2 gives "838".
	for (int i = 0; i < 5000; ++i)
		same.push_back({ 42, 0, std::to_string((i * 7919) % 5000) });
	orderNewestFirst(same);
	EXPECT_TRUE(std::ranges::is_sorted(same, std::ranges::greater(), &MediaFileEntry::name));
}

TEST(MediaListing, ListsRealFilesInCreationOrderAndLeavesOutUnreadableOnes)
{
	TemporaryDirectory directory;
	for (int i = 0; i < 40; ++i)
		directory.touch("frame" + std::to_string(i) + ".png");
	// A name whose date cannot be read, as when a file is deleted while the listing runs.
	fs::create_symlink(directory.path() / "deleted.png", directory.path() / "gone.png");

	const auto urls = listMediaFiles(directory.url(), UniformType::image());
	// The directory holds 41 names, but the dangling link has no file behind it and must drop out
	// without spoiling the rest.
	ASSERT_EQ(urls.size(), 40u);
	for (std::size_t i = 1; i < urls.size(); ++i) {
		struct statx previous {
		}, current{};
		ASSERT_EQ(::statx(AT_FDCWD, urls[i - 1].path().c_str(), 0, STATX_BTIME | STATX_MTIME, &previous), 0);
		ASSERT_EQ(::statx(AT_FDCWD, urls[i].path().c_str(), 0, STATX_BTIME | STATX_MTIME, &current), 0);
		// Not every file system records a birth time. The mask tells whether the kernel filled it
		// in; without it the modification time stands in.
		const auto time = [](const struct statx &s) {
			const auto &t = (s.stx_mask & STATX_BTIME) ? s.stx_btime : s.stx_mtime;
			return std::pair{ t.tv_sec, t.tv_nsec };
		};
		ASSERT_GE(time(previous), time(current));
		// Files made within one clock tick have equal times, and then the greater name must come
		// first.
		if (time(previous) == time(current)) {
			EXPECT_GT(urls[i - 1].lastPathComponent(), urls[i].lastPathComponent());
		}
	}
}

TEST(MediaFileName, TimestampIsLocalTimeWithTruncatedMilliseconds)
{
	const char *oldZone = std::getenv("TZ");
	// Copied, because the setenv() below may invalidate the text getenv() pointed to. The pointer
	// itself still tells an unset variable from an empty one when the zone is restored.
	const std::string saved = oldZone ? oldZone : "";
	::setenv("TZ", "Asia/Taipei", 1);
	::tzset();
	// 2026-12-23 22:56:31.1239 UTC is 06:56:31 on the 24th in Taipei.
	const auto time = std::chrono::system_clock::time_point(std::chrono::microseconds(1'798'066'591'123'900));
	// The 123.9 milliseconds are cut to 123; rounding would give 124.
	EXPECT_EQ(timestampName(time), "20261224065631.123");
	if (oldZone)
		::setenv("TZ", saved.c_str(), 1);
	else
		::unsetenv("TZ");
	::tzset();
}

TEST(MediaFileName, InfoThatWouldLeaveTheDirectoryIsRefused)
{
	struct Case {
		std::string info;
		bool safe;
	};
	const Case cases[] = {
		{ "x", true },
		{ "", true },
		{ "slide 3 (10x)", true },
		{ "...", true },
		{ "顯微", true },
		{ "/", false },
		{ "../up", false },
		{ "a/b", false },
		{ ".", false },
		{ "..", false },
		{ std::string("a\0b", 3), false },
	};
	const URL directory = URL::fileURL("/media/images");
	const auto png = *UniformType::forIdentifier("image/png");
	// Read once, so that the URL and the expected name carry the same millisecond.
	const auto now = std::chrono::system_clock::now();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.info);
		EXPECT_EQ(isSafeInfo(c.info), c.safe);
		const auto url = mediaFileURL(directory, png, c.info, now);
		ASSERT_EQ(url.has_value(), c.safe);
		if (url) {
			EXPECT_EQ(url->deletingLastPathComponent(), directory);
			// An empty info still brings its underscore, so its name ends in "_.png".
			EXPECT_EQ(url->lastPathComponent(), timestampName(now) + "_" + c.info + ".png");
		}
	}
	// Without an info the underscore goes too, unlike with an empty one.
	EXPECT_EQ(mediaFileURL(directory, png, std::nullopt, now)->lastPathComponent(), timestampName(now) + ".png");
	// A type without an extension names no file.
	EXPECT_FALSE(mediaFileURL(directory, UniformType::image(), std::nullopt, now));
}
