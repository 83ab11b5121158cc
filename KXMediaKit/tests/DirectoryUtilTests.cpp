// The directory watcher on real directories: its delegate sequences, synthetic batches fed to
// handleFileEvents, and real changes seen through its FileMonitor.
#include "ScratchDirectory.h"

#include <KXBase/RunLoop.h>
#include <KXMediaKit/Bookmark.h>
#include <KXMediaKit/DirectoryUtil.h>
#include <KXMediaKit/Locations.h>

#include <gtest/gtest.h>

using namespace KXMediaKit;
using KXBase::RunLoop;
using KXBase::URL;
namespace fs = std::filesystem;

namespace KXBase {
// GoogleTest finds this overload by argument-dependent lookup, so it has to stand in URL's own
// namespace. It makes a failed comparison of URLs show their paths.
void PrintTo(const URL &url, std::ostream *stream) { *stream << url.path(); }
} // namespace KXBase

namespace {

using Flags = FileMonitor::EventFlags;

/// One delegate call: which one, and the directories it carried.
struct Report {
	std::string kind;
	std::vector<URL> directories;
	// Compares the kind, then the directories element by element, so an expected report also fixes
	// the order of its directories.
	bool operator==(const Report &) const = default;
};

// GoogleTest uses this to print a failed comparison. A report without directories prints as
// "stopped [ ]", one with a directory as "changed [ /x/a ]".
std::ostream &operator<<(std::ostream &stream, const Report &report)
{
	stream << report.kind << " [";
	for (const auto &url : report.directories)
		stream << " " << url.path().string();
	return stream << " ]";
}

// Turns each delegate callback into a Report appended in call order, so a test can compare the
// whole sequence and not just the fact that something was called.
class RecordingDelegate : public DirectoryUtilDelegate
{
public:
	void directoryUtilDidStartMonitoring(DirectoryUtil &util, const std::vector<URL> &directories) override
	{
		record(util, "started", directories);
	}
	void directoryUtilDidStopMonitoring(DirectoryUtil &util, const std::vector<URL> &directories) override
	{
		record(util, "stopped", directories);
	}
	void directoryUtilDidReceiveFileEventsIn(DirectoryUtil &util, const std::vector<URL> &directories) override
	{
		record(util, "changed", directories);
		// The report is recorded before the hook runs, so whatever the hook makes the watcher
		// report comes after this "changed". Without the check, an unset hook would throw
		// std::bad_function_call.
		if (onChange)
			onChange(util);
	}
	void directoryUtilDirectoriesWasRemoved(DirectoryUtil &util, const std::vector<URL> &directories) override
	{
		record(util, "removed", directories);
	}

	std::vector<Report> reports;
	// Lets a test call back into the watcher while it is still delivering a change.
	std::function<void(DirectoryUtil &)> onChange;

private:
	void record(DirectoryUtil &, std::string kind, const std::vector<URL> &directories)
	{
		reports.push_back({ std::move(kind), directories });
	}
};

URL url(const fs::path &path) { return URL::fileURL(path); }

// Every synthetic event gets the same id, so the expected reports rest on paths and flags alone.
FileMonitor::Event event(const fs::path &path, Flags flags)
{
	return { path.string(), flags, FileMonitor::EventId::id(1) };
}

/// A watcher over a store of its own, in a support directory below a scratch XDG_DATA_HOME,
/// with three directories to watch.
class DirectoryWatcher : public testing::Test
{
protected:
	// The members are initialised before this body runs, so XDG_DATA_HOME already points at the
	// scratch directory when the watcher opens its store. The delegate is set after that and hears
	// nothing of the creation itself.
	DirectoryWatcher()
	{
		// The directories have to exist first, because a start on a missing path is refused.
		for (const auto &path : { a, b, c })
			fs::create_directory(path);
		util = makeUtil();
		util->setDelegate(delegate);
	}

	// Each call uses the same store name, so a second watcher made in one test loads what the
	// first one stored. A failure is recorded with EXPECT, since ASSERT cannot be used in a
	// function that returns a value, and gives null.
	DirectoryUtilPtr makeUtil()
	{
		auto made = DirectoryUtil::make("watcher-test.bookmark", 0.05);
		EXPECT_TRUE(made);
		return made ? *made : nullptr;
	}

	/// Iterates the main loop until the delegate has heard that many reports.
	bool waitForReports(std::size_t count)
	{
		// The count is a minimum, as more reports may arrive in the same pass. The result is false
		// when the limit passes first, so callers have to assert on it.
		return RunLoop::runUntil([&] { return delegate->reports.size() >= count; }, 20);
	}

	// The declaration order matters: the override below reads this path, and destruction runs in
	// reverse, so the watcher goes first, then the override, then the directory its store lives
	// in.
	ScratchDirectory data;
	EnvironmentOverride xdg{ "XDG_DATA_HOME", data.path().string() };
	ScratchDirectory media;
	fs::path a = media / "a";
	fs::path b = media / "b";
	fs::path c = media / "c";
	std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
	DirectoryUtilPtr util;
};

} // namespace

// Starting a second directory replaces the running monitor: the delegate hears "stopped" with an
// empty list, then "started" with just the new directory. An explicit stop carries the directory
// that was stopped.
TEST_F(DirectoryWatcher, StartAndStopReportAsARebuildDoes)
{
	ASSERT_TRUE(util->startMonitoringDirectory(url(a)));
	EXPECT_EQ(delegate->reports, (std::vector<Report>{ { "started", { url(a) } } })) << "no stop: no monitor before";

	ASSERT_TRUE(util->startMonitoringDirectory(url(b)));
	// The empty last component gives the path a trailing slash. It still has to be recognised as
	// b, which is monitored already, so it succeeds and adds no report.
	ASSERT_TRUE(util->startMonitoringDirectory(url(media / "b" / "")));
	EXPECT_EQ(delegate->reports,
		  (std::vector<Report>{ { "started", { url(a) } }, { "stopped", {} }, { "started", { url(b) } } }))
		<< "an already monitored directory is not rebuilt";
	EXPECT_EQ(util->monitoredDirectoryURLs(), (std::vector{ url(a), url(b) }));
	EXPECT_EQ(util->userSelectedDirectoryURLs(), (std::vector{ url(a), url(b) }));

	delegate->reports.clear();
	util->stopMonitoringDirectory(url(a));
	// This directory was never started, so stopping it must leave the single report from the line
	// before.
	util->stopMonitoringDirectory(url(c));
	EXPECT_EQ(delegate->reports, (std::vector<Report>{ { "stopped", { url(a) } } }));
	util->stopMonitoringDirectory(url(b));
	EXPECT_EQ(delegate->reports.back(), (Report{ "stopped", { url(b) } }));
	EXPECT_TRUE(util->monitoredDirectoryURLs().empty());
	// Stopping also takes the directory out of the stored selection, not just out of the monitor.
	EXPECT_TRUE(util->userSelectedDirectoryURLs().empty());
}

// A regular file and a missing path are both turned down before anything is stored, monitored or
// reported.
TEST_F(DirectoryWatcher, StartRefusesWhatIsNoDirectory)
{
	writeFile(media / "file", "x");
	EXPECT_FALSE(util->startMonitoringDirectory(url(media / "file")));
	EXPECT_FALSE(util->startMonitoringDirectory(url(media / "missing")));
	EXPECT_TRUE(delegate->reports.empty());
	EXPECT_TRUE(util->monitoredDirectoryURLs().empty());
	EXPECT_TRUE(util->userSelectedDirectoryURLs().empty());
}

TEST_F(DirectoryWatcher, UserSelectedDirectoriesAreStoredWithoutMonitoring)
{
	// Adding a selection stores the directory but starts no monitor, so neither this nor the
	// removal below reaches the delegate. A missing directory is refused here too.
	EXPECT_TRUE(util->addUserSelectedDirectory(url(a)));
	EXPECT_FALSE(util->addUserSelectedDirectory(url(media / "missing")));
	EXPECT_TRUE(util->monitoredDirectoryURLs().empty());
	EXPECT_EQ(util->userSelectedDirectoryURLs(), (std::vector{ url(a) }));

	util->removeUserSelectedDirectory(url(a));
	EXPECT_TRUE(util->userSelectedDirectoryURLs().empty());
	EXPECT_TRUE(delegate->reports.empty());

	ASSERT_TRUE(util->startMonitoringDirectory(url(b)));
	// Starting b also selected it, so taking the selection away has to stop the monitoring as
	// well, with the usual report.
	util->removeUserSelectedDirectory(url(b));
	EXPECT_EQ(delegate->reports.back(), (Report{ "stopped", { url(b) } }));
	EXPECT_TRUE(util->monitoredDirectoryURLs().empty());
}

TEST_F(DirectoryWatcher, StoredDirectoriesThatStillExistAreMonitoredAtOnce)
{
	ASSERT_TRUE(util->startMonitoringDirectory(url(a)));
	ASSERT_TRUE(util->startMonitoringDirectory(url(b)));
	ASSERT_TRUE(util->startMonitoringDirectory(url(c)));
	// The first watcher is gone before b is removed, so no running monitor can notice the loss.
	// Dropping b is left to the second watcher when it loads the store.
	util.reset();
	fs::remove(b);

	const auto again = makeUtil();
	EXPECT_EQ(again->monitoredDirectoryURLs(), (std::vector{ url(a), url(c) }));
	// The vanished directory is missing from the stored selection too, not just from the monitored
	// list.
	EXPECT_EQ(again->userSelectedDirectoryURLs(), (std::vector{ url(a), url(c) }));
}

TEST_F(DirectoryWatcher, StoreNamesAreOnePathComponent)
{
	for (const char *bad : { "", ".", "..", "../escape", "a/b" }) {
		// The name becomes a file name in the support directory, so an empty name, a dot name or
		// one with a slash is refused.
		const auto made = DirectoryUtil::make(std::string(bad), 0.1);
		EXPECT_TRUE(!made && made.error() == DirectoryUtil::Error::invalidBookmarkName) << bad;
	}
	// The fixture's own valid name shows where a store lands: below XDG_DATA_HOME, in a directory
	// named after the application.
	EXPECT_TRUE(fs::exists(data / applicationName() / "watcher-test.bookmark"));
}

TEST_F(DirectoryWatcher, FileEventIsReportedAsItsMonitoredDirectory)
{
	ASSERT_TRUE(util->startMonitoringDirectory(url(a)));
	ASSERT_TRUE(util->startMonitoringDirectory(url(b)));
	delegate->reports.clear();
	// The paths need not exist, as the batch is handed over directly. The file below b/sub counts
	// for b, the two events for x.jpg fold into one entry for a, and "elsewhere" lies in no
	// monitored directory. The result is one report listing b before a, the order in which the
	// batch first touches them.
	util->handleFileEvents({ event(b / "sub" / "y.png", Flags::itemCreated | Flags::itemIsFile),
				 event(a / "x.jpg", Flags::itemCreated | Flags::itemIsFile),
				 event(a / "x.jpg", Flags::itemModified | Flags::itemIsFile),
				 event(media / "elsewhere", Flags::itemCreated) });
	EXPECT_EQ(delegate->reports, (std::vector<Report>{ { "changed", { url(b), url(a) } } }));
	delegate->reports.clear();
	util->handleFileEvents({});
	EXPECT_TRUE(delegate->reports.empty());
}

// An event belongs to a directory when the directory's components are the leading components of
// its path. Img therefore holds Img/a.jpg and itself, but neither Img-old/a.jpg nor Imgs.
TEST_F(DirectoryWatcher, DirectoryMatchesOnlyWholeLeadingComponents)
{
	const auto img = media / "Img";
	const auto imgOld = media / "Img-old";
	const auto nested = img / "sub";
	// The order of this list matters: nested lies in img, and create_directory makes no parents.
	for (const auto &path : { img, imgOld, nested })
		fs::create_directory(path);
	for (const auto &path : { img, imgOld, nested })
		ASSERT_TRUE(util->startMonitoringDirectory(url(path)));

	struct Case {
		fs::path eventPath;
		// Empty means that the delegate must not be called at all, which is checked apart from a
		// "changed" with an empty list.
		std::vector<URL> reported;
	};
	const Case cases[] = {
		{ imgOld / "a.jpg", { url(imgOld) } }, // a plain substring test takes Img for Img-old
		{ imgOld, { url(imgOld) } },
		{ img / "a.jpg", { url(img) } },
		{ img, { url(img) } },
		// Nested: every monitored directory that holds it, so each one's listing refreshes.
		{ nested / "b.jpg", { url(img), url(nested) } },
		{ nested, { url(img), url(nested) } },
		{ media / "Imgs", {} },
		{ media / "x" / "Img" / "a.jpg", {} },
	};
	for (const auto &c : cases) {
		delegate->reports.clear();
		util->handleFileEvents({ event(c.eventPath, Flags::itemCreated | Flags::itemIsFile) });
		if (!c.reported.empty())
			EXPECT_EQ(delegate->reports, (std::vector<Report>{ { "changed", c.reported } })) << c.eventPath;
		else
			EXPECT_TRUE(delegate->reports.empty()) << c.eventPath;
	}
}

TEST_F(DirectoryWatcher, RootChangeOfAnExistingDirectoryIsAChange)
{
	ASSERT_TRUE(util->startMonitoringDirectory(url(a)));
	delegate->reports.clear();
	// The directory still exists, so the flag alone does not make it count as removed: it is
	// reported as changed and stays monitored.
	util->handleFileEvents({ event(a, Flags::rootChanged) });
	EXPECT_EQ(delegate->reports, (std::vector<Report>{ { "changed", { url(a) } } }));
	EXPECT_EQ(util->monitoredDirectoryURLs(), (std::vector{ url(a) }));
}

TEST_F(DirectoryWatcher, VanishedDirectoryIsReportedStoppedThenRemoved)
{
	for (const auto &path : { a, b, c })
		ASSERT_TRUE(util->startMonitoringDirectory(url(path)));
	delegate->reports.clear();
	// Removed for real before the batch is handed over. With a directory still in place,
	// rootChanged would count as a plain change.
	fs::remove_all(b);
	// Three events speak of the same loss, yet each kind of report comes once. The monitors left
	// for a and c cause no "started" report.
	util->handleFileEvents({ event(b / "f.jpg", Flags::itemRemoved | Flags::itemIsFile),
				 event(b, Flags::itemRemoved | Flags::itemIsDir | Flags::rootChanged),
				 event(b, Flags::rootChanged) });
	EXPECT_EQ(delegate->reports, (std::vector<Report>{ { "changed", { url(b) } },
							   { "stopped", { url(b) } },
							   { "removed", { url(b) } } }));
	EXPECT_EQ(util->monitoredDirectoryURLs(), (std::vector{ url(a), url(c) }));
	EXPECT_EQ(util->userSelectedDirectoryURLs(), (std::vector{ url(a), url(c) }));
}

TEST_F(DirectoryWatcher, RemovalKeepsWhatTheDelegateChangedBeforeIt)
{
	for (const auto &path : { a, b, c })
		ASSERT_TRUE(util->startMonitoringDirectory(url(path)));
	// This runs during the "changed" report, before a is dropped. If the removal worked from a
	// list taken before the callback, b would come back into the monitored and stored directories.
	// Just c must remain.
	delegate->onChange = [this](DirectoryUtil &watcher) { watcher.stopMonitoringDirectory(url(b)); };
	fs::remove(a);
	util->handleFileEvents({ event(b / "f.jpg", Flags::itemCreated), event(a, Flags::rootChanged) });
	EXPECT_EQ(util->monitoredDirectoryURLs(), (std::vector{ url(c) }));
	EXPECT_EQ(util->userSelectedDirectoryURLs(), (std::vector{ url(c) }));
	EXPECT_EQ(delegate->reports.back(), (Report{ "removed", { url(a) } }));
}

TEST_F(DirectoryWatcher, RealChangesAreReportedThroughTheMonitor)
{
	ASSERT_TRUE(util->startMonitoringDirectory(url(a)));
	ASSERT_TRUE(util->startMonitoringDirectory(url(b)));
	delegate->reports.clear();

	writeFile(b / "new.jpg", "x");
	ASSERT_TRUE(waitForReports(1));
	// Looks at the first report alone, since one write may lead to more than one batch.
	EXPECT_EQ(delegate->reports.front(), (Report{ "changed", { url(b) } }));

	// A deleted directory: its files' changes, then stopped and removed.
	writeFile(a / "old.jpg", "x");
	// Searches for the report instead of counting, because late reports for b may still arrive
	// between the two writes.
	ASSERT_TRUE(RunLoop::runUntil(
		[&] {
			return std::find(delegate->reports.begin(), delegate->reports.end(),
					 Report{ "changed", { url(a) } }) != delegate->reports.end();
		},
		20));
	delegate->reports.clear();
	fs::remove_all(a);
	ASSERT_TRUE(RunLoop::runUntil([&] { return !delegate->reports.empty() && delegate->reports.back().kind == "removed"; },
				      20));
	const auto &reports = delegate->reports;
	// Guards the size() - 2 below, which would wrap around on a shorter list.
	ASSERT_GE(reports.size(), 2u);
	EXPECT_EQ(reports[reports.size() - 2], (Report{ "stopped", { url(a) } }));
	EXPECT_EQ(reports.back(), (Report{ "removed", { url(a) } }));
	// How the deletions split into batches depends on timing, so any number of "changed" may come
	// first. With four reports, 0 and 1 are checked here, while 2 is "stopped" and 3 is "removed".
	for (std::size_t i = 0; i + 2 < reports.size(); ++i)
		EXPECT_EQ(reports[i].kind, "changed") << reports[i];
	EXPECT_EQ(util->monitoredDirectoryURLs(), (std::vector{ url(b) }));
	EXPECT_EQ(util->userSelectedDirectoryURLs(), (std::vector{ url(b) }));

	// The rebuilt monitor still watches what is left.
	delegate->reports.clear();
	writeFile(b / "another.jpg", "x");
	ASSERT_TRUE(waitForReports(1));
	EXPECT_EQ(delegate->reports.front(), (Report{ "changed", { url(b) } }));
}

TEST_F(DirectoryWatcher, DirectoryMovedAwayIsRemovedAndItsNewPlaceNotWatched)
{
	ASSERT_TRUE(util->startMonitoringDirectory(url(a)));
	ASSERT_TRUE(util->startMonitoringDirectory(url(b)));
	delegate->reports.clear();
	// The new name is still in the parent of the watched directories, yet the watcher must not
	// follow it there.
	fs::rename(a, media / "a-moved");
	ASSERT_TRUE(RunLoop::runUntil([&] { return !delegate->reports.empty() && delegate->reports.back().kind == "removed"; },
				      20));
	EXPECT_EQ(delegate->reports.back(), (Report{ "removed", { url(a) } }));
	EXPECT_EQ(util->monitoredDirectoryURLs(), (std::vector{ url(b) }));
	EXPECT_EQ(util->userSelectedDirectoryURLs(), (std::vector{ url(b) }));

	// A directory of the same name made again is a new directory: not watched until asked.
	delegate->reports.clear();
	fs::create_directory(a);
	writeFile(a / "x.jpg", "x");
	writeFile(b / "y.jpg", "x");
	ASSERT_TRUE(waitForReports(1));
	// Compares the whole list and not just its front, so a report that names the new a would fail
	// the test.
	EXPECT_EQ(delegate->reports, (std::vector<Report>{ { "changed", { url(b) } } }));
}

TEST(DefaultDirectoryUtil, WatchesTheDefaultStore)
{
	ScratchDirectory data;
	ScratchDirectory media;
	EnvironmentOverride xdg("XDG_DATA_HOME", data.path().string());
	// The bookmark has to be in the default store before the default watcher is first asked for,
	// because a watcher takes up its stored directories when it is made.
	ASSERT_TRUE(Bookmark::defaultStore()->addBookmark(url(media.path())));
	const auto &util = DirectoryUtil::defaultUtil();
	// Both calls have to give the same shared watcher.
	EXPECT_EQ(util, DirectoryUtil::defaultUtil());
	EXPECT_EQ(util->monitoredDirectoryURLs(), (std::vector{ url(media.path()) }));
	// The stop reaches through to the default bookmark store, which is empty afterwards.
	util->stopMonitoringDirectory(url(media.path()));
	EXPECT_TRUE(Bookmark::defaultStore()->urls().empty());
}
