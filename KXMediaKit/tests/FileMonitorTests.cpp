/*
 * Checks FileMonitor against real file system changes, and against dropped events staged through
 * the testing hooks of EventHub. Most tests build a Recorder, which starts a monitor and waits
 * until its trees are watched; they then change files, call settle() and count the events by path
 * and flags. Batches reach the handler on the main queue, so nothing is seen until the run loop
 * has run. The hub is shared by all monitors in the process, so a test that pauses or limits it
 * has to put it back. Tests that need mounts, a lower watch limit or fewer capabilities run
 * themselves again in a process with namespaces of its own.
 */
#include <KXMediaKit/FileMonitor.h>

#include "fileevents/EventHub.h"
#include "fileevents/MountTable.h"

#include <KXBase/MainQueue.h>
#include <KXBase/NotificationCenter.h>
#include <KXBase/RunLoop.h>

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <unistd.h>

using namespace KXMediaKit;
using KXBase::RunLoop;
using Event = FileMonitor::Event;
using Flags = FileMonitor::EventFlags;
using Create = FileMonitor::CreateFlags;
namespace fs = std::filesystem;

namespace {

/// A fresh directory under the temporary directory, removed afterwards.
struct TemporaryDirectory {
	TemporaryDirectory()
	{
		std::string pattern = (fs::temp_directory_path() / "kx-filemonitor-XXXXXX").string();
		// mkdtemp replaces the X letters in place, so the path can be taken from the pattern only
		// after this call.
		EXPECT_NE(mkdtemp(pattern.data()), nullptr);
		path = pattern;
	}
	~TemporaryDirectory()
	{
		// The error_code overload keeps a failed removal from throwing out of a destructor.
		std::error_code ignored;
		fs::remove_all(path, ignored);
	}
	// Plain concatenation without tidying up: a trailing slash or ".." in the argument stays as
	// written, which the test of paths reported as given relies on.
	std::string operator/(const std::string &rel) const { return path + "/" + rel; }
	std::string path;
};

// Opens for appending, so a missing file is created and an existing one grows, which makes a
// second call a modification. The temporary stream is closed at the end of the statement.
void writeFile(const std::string &path, const std::string &text = "x")
{
	std::ofstream(path, std::ios::app) << text;
}

/// Runs the main loop until everything queued to the main queue so far has run.
void runQueued()
{
	bool done = false;
	// A marker queued behind everything that is already waiting: once it has run, so has all
	// before it. It refers to a local variable, so the wait has to end before this function
	// returns.
	KXBase::MainQueue::async([&] { done = true; });
	ASSERT_TRUE(RunLoop::runUntil([&] { return done; }, 10));
}

/// Events with this path whose flags hold all of these.
int countFlagged(const std::vector<Event> &events, const std::string &path, Flags flags)
{
	// The path must match exactly, but an event may carry more flags than those asked for and
	// still count.
	return int(std::count_if(events.begin(), events.end(),
				 [&](const Event &event) { return event.path == path && event.flags.contains(flags); }));
}

/// A started monitor that records its batches.
struct Recorder {
	// The handler is set before the start, so that batches caused by the start are caught. They
	// are kept in startEvents and then cleared, which lets each test count from an empty list.
	explicit Recorder(std::vector<std::string> paths, Create flags = Create::fileEvents, double latency = 0.05,
			  FileMonitor::EventId since = FileMonitor::EventId::sinceNow())
		: monitor(FileMonitor::make(std::move(paths), FileMonitor::Type::host(), flags, latency, since))
	{
		// The handler holds this object's address, so a Recorder has to stay where it was built
		// for as long as its monitor can call it.
		monitor->setEventHandler([this](const std::vector<Event> &batch) { batches.push_back(batch); });
		monitor->start();
		// The trees are watched once the start has been through the collector.
		startEvents = settle();
		batches.clear();
	}

	/// Every event so far, after a sync flush.
	std::vector<Event> settle()
	{
		// A sync flush puts the collected events on the main queue but does not run the handler,
		// so the queue has to be run afterwards. The result holds everything since the last
		// clear(), not just what this call brought in.
		monitor->flush(FileMonitor::FlushMode::sync);
		runQueued();
		return events();
	}

	std::vector<Event> events() const
	{
		std::vector<Event> all;
		for (const auto &batch : batches)
			all.insert(all.end(), batch.begin(), batch.end());
		return all;
	}

	/// Events with this path whose flags hold all of these.
	int count(const std::string &path, Flags flags) const { return countFlagged(events(), path, flags); }

	void clear() { batches.clear(); }

	std::shared_ptr<FileMonitor> monitor;
	// Kept as separate batches, because some tests check how many there were or what came first.
	std::vector<std::vector<Event>> batches;
	/// What the start itself reported.
	std::vector<Event> startEvents;
};

// Text for failure messages, one event a line with its flags in hexadecimal, for example "/tmp/x/f
// 0x100".
std::string describe(const std::vector<Event> &events)
{
	std::string text;
	for (const auto &event : events) {
		char flags[16];
		std::snprintf(flags, sizeof flags, "%#x", event.flags.rawValue());
		text += event.path + " " + flags + "\n";
	}
	return text;
}

} // namespace

// Takes one file through its whole life, first in the root and then in a directory that is made
// while the monitor runs.
TEST(FileMonitor, FileCreatedModifiedRenamedRemovedInRootAndNewSubdirectory)
{
	TemporaryDirectory root;
	Recorder recorder({ root.path });
	for (std::string directory : { std::string(), std::string("sub") }) {
		SCOPED_TRACE("in '" + directory + "'");
		// The empty name stands for the root itself. Joining it with the operator would leave a
		// trailing slash, and the event paths would no longer match.
		std::string base = directory.empty() ? root.path : root / directory;
		if (!directory.empty()) {
			fs::create_directory(base);
			// Created just before the file: the file is reported through the new directory's scan
			// or its watch, either way once.
		}
		writeFile(base + "/f");
		auto events = recorder.settle();
		if (!directory.empty()) {
			// Exactly one: the new directory must be neither missed nor reported twice.
			EXPECT_EQ(recorder.count(base, Flags::itemCreated | Flags::itemIsDir), 1) << describe(events);
		}
		EXPECT_EQ(recorder.count(base + "/f", Flags::itemCreated | Flags::itemIsFile), 1) << describe(events);
		recorder.clear();

		writeFile(base + "/f", "more");
		events = recorder.settle();
		// At least one, since the number of modification events for a single write is left open.
		EXPECT_GE(recorder.count(base + "/f", Flags::itemModified | Flags::itemIsFile), 1) << describe(events);
		recorder.clear();

		fs::rename(base + "/f", base + "/g");
		events = recorder.settle();
		// Both names lie in the watched tree, so the old and the new one each get a rename event
		// instead of a removal and a creation.
		EXPECT_EQ(recorder.count(base + "/f", Flags::itemRenamed | Flags::itemIsFile), 1) << describe(events);
		EXPECT_EQ(recorder.count(base + "/g", Flags::itemRenamed | Flags::itemIsFile), 1) << describe(events);
		recorder.clear();

		fs::remove(base + "/g");
		events = recorder.settle();
		EXPECT_EQ(recorder.count(base + "/g", Flags::itemRemoved | Flags::itemIsFile), 1) << describe(events);
		recorder.clear();
	}
}

// Only written data is a modification: an editor opening read-write to look, or touch, writes none.
TEST(FileMonitor, ModifiedOnlyWhenDataWasWritten)
{
	TemporaryDirectory root;
	writeFile(root / "old", "data");
	Recorder recorder({ root.path });
	// One action on one path, and whether it must lead to an itemModified event.
	struct Case {
		const char *name;
		std::string path;
		std::function<void(const std::string &)> act;
		bool modified;
	};
	const Case cases[] = {
		{ "opened read-write, closed", root / "old",
		  [](const std::string &path) { close(open(path.c_str(), O_RDWR | O_CLOEXEC)); }, false },
		{ "touched", root / "old",
		  [](const std::string &path) { ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0); }, false },
		{ "touched into being", root / "new",
		  [](const std::string &path) {
			  // Creates the file and closes it without writing. This must count as a creation but
			  // not as a modification.
			  close(open(path.c_str(), O_CREAT | O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0644));
			  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0);
		  },
		  false },
		{ "written", root / "old", [](const std::string &path) { writeFile(path, "more"); }, true },
		{ "truncated", root / "old", [](const std::string &path) { fs::resize_file(path, 0); }, true },
	};
	// The cases share "old" and run in order: the write appends to "data", so the truncation cuts
	// "datamore", 8 bytes, down to 0.
	for (const auto &testCase : cases) {
		SCOPED_TRACE(testCase.name);
		testCase.act(testCase.path);
		auto events = recorder.settle();
		// Compares yes with no, so a modification that is missing fails just as one that should
		// not be there.
		EXPECT_EQ(recorder.count(testCase.path, Flags::itemModified) > 0, testCase.modified) << describe(events);
		recorder.clear();
	}
}

TEST(FileMonitor, NestedDirectoriesMadeAtOnceAreEachReportedOnce)
{
	TemporaryDirectory root;
	Recorder recorder({ root.path });
	// Repeated: whether a level is seen by its parent's watch or by a scan depends on timing.
	for (int round = 0; round < 20; ++round) {
		// A fresh name in each round keeps the events of one round from being mistaken for those
		// of another.
		std::string top = root / ("t" + std::to_string(round));
		fs::create_directories(top + "/b/c");
		writeFile(top + "/b/c/f");
		auto events = recorder.settle();
		// Each level may be met by a watch, by a scan or by both, and still has to come out as
		// exactly one creation.
		for (const auto &[path, kind] : { std::pair{ top, Flags::itemIsDir }, std::pair{ top + "/b", Flags::itemIsDir },
						  std::pair{ top + "/b/c", Flags::itemIsDir },
						  std::pair{ top + "/b/c/f", Flags::itemIsFile } })
			EXPECT_EQ(recorder.count(path, Flags::itemCreated | kind), 1) << path << "\n"
										      << describe(events);
		recorder.clear();
		// And the deepest level is watched.
		writeFile(top + "/b/c/g");
		recorder.settle();
		EXPECT_EQ(recorder.count(top + "/b/c/g", Flags::itemCreated), 1);
		recorder.clear();
	}
}

// start() does not wait for the walk of a large tree; what changes after it returns, also in
// directories the walk has not reached yet, is reported, and a creation once.
TEST(FileMonitor, ChangesAfterStartReturnsAreReportedBeforeTheWalkEnds)
{
	TemporaryDirectory root;
	std::vector<std::string> leaves;
	// Makes 50 times 100, so 5000 leaf directories with a file in each, to keep the walk busy
	// while the changes below are made.
	for (int top = 0; top < 50; ++top) {
		for (int leaf = 0; leaf < 100; ++leaf) {
			leaves.push_back(root / ("t" + std::to_string(top) + "/l" + std::to_string(leaf)));
			fs::create_directories(leaves.back());
			writeFile(leaves.back() + "/old");
		}
	}
	// No Recorder here: its constructor settles, which would wait for the very walk that this test
	// wants to overlap.
	auto monitor = FileMonitor::make({ root.path }, FileMonitor::Type::host(), Create::fileEvents, 0.05,
					 FileMonitor::EventId::sinceNow());
	std::vector<Event> events;
	monitor->setEventHandler([&](const std::vector<Event> &batch) { events.insert(events.end(), batch.begin(), batch.end()); });
	monitor->start();
	for (std::size_t i = 0; i < leaves.size(); ++i) {
		writeFile(leaves[i] + "/new");
		// Leaves with an odd index lose their old file, those with an even index have it appended
		// to, so both kinds of change are spread over the whole tree.
		if (i % 2)
			fs::remove(leaves[i] + "/old");
		else
			writeFile(leaves[i] + "/old", "more");
	}
	monitor->flush(FileMonitor::FlushMode::sync);
	runQueued();
	// Grouped by path, so that checking 5000 leaves does not search the full event list each time.
	std::map<std::string, std::vector<Event>> byPath;
	for (const auto &event : events)
		byPath[event.path].push_back(event);
	// Looking up an unknown path adds an empty entry, which simply counts as 0.
	auto count = [&](const std::string &path, Flags flags) { return countFlagged(byPath[path], path, flags); };
	for (std::size_t i = 0; i < leaves.size(); ++i) {
		const std::string &leaf = leaves[i];
		ASSERT_EQ(count(leaf + "/new", Flags::itemCreated | Flags::itemIsFile), 1) << leaf;
		// A removal may be reported as such, or by a mustScanSubDirs on the leaf that tells the
		// client to look for itself. A modification below must name the file.
		if (i % 2)
			ASSERT_GE(count(leaf + "/old", Flags::itemRemoved) + count(leaf, Flags::mustScanSubDirs), 1) << leaf;
		else
			ASSERT_GE(count(leaf + "/old", Flags::itemModified), 1) << leaf;
	}
}

TEST(FileMonitor, DirectoryMovedInMovedOutAndRenamed)
{
	TemporaryDirectory root;
	TemporaryDirectory outside;
	// The tree is filled before it is moved in, so the move is all that happens inside the root.
	// Its contents can be reported just by scanning the directory that arrived.
	fs::create_directories(outside / "in/deep");
	writeFile(outside / "in/deep/file");
	Recorder recorder({ root.path });

	fs::rename(outside / "in", root / "in");
	auto events = recorder.settle();
	// With its other end outside the root, the move counts as a creation, and each item below the
	// directory is reported as created as well.
	EXPECT_EQ(recorder.count(root / "in", Flags::itemCreated | Flags::itemIsDir), 1) << describe(events);
	EXPECT_EQ(recorder.count(root / "in/deep", Flags::itemCreated | Flags::itemIsDir), 1) << describe(events);
	EXPECT_EQ(recorder.count(root / "in/deep/file", Flags::itemCreated | Flags::itemIsFile), 1) << describe(events);
	recorder.clear();
	writeFile(root / "in/deep/new");
	recorder.settle();
	EXPECT_EQ(recorder.count(root / "in/deep/new", Flags::itemCreated), 1) << "a moved-in tree is watched";
	recorder.clear();

	fs::rename(root / "in", root / "renamed");
	events = recorder.settle();
	// A move inside the root is a rename at both names, and the contents are not expected to be
	// reported again.
	EXPECT_EQ(recorder.count(root / "in", Flags::itemRenamed | Flags::itemIsDir), 1) << describe(events);
	EXPECT_EQ(recorder.count(root / "renamed", Flags::itemRenamed | Flags::itemIsDir), 1) << describe(events);
	recorder.clear();
	// The inotify watch on "deep" stays with the directory through the rename, so the paths built
	// from it have to change with the parent's name.
	writeFile(root / "renamed/deep/after");
	events = recorder.settle();
	EXPECT_EQ(recorder.count(root / "renamed/deep/after", Flags::itemCreated), 1)
		<< "paths below a renamed directory follow it\n"
		<< describe(events);
	recorder.clear();

	fs::rename(root / "renamed", outside / "back");
	events = recorder.settle();
	// The new name is not watched, so the move out counts as a removal.
	EXPECT_EQ(recorder.count(root / "renamed", Flags::itemRemoved | Flags::itemIsDir), 1) << describe(events);
	recorder.clear();
	// An inotify watch follows a directory wherever it is moved. Unless the watches of the whole
	// tree are taken away, this write would still be reported.
	writeFile(outside / "back/deep/outside");
	events = recorder.settle();
	EXPECT_TRUE(events.empty()) << "a moved-out tree is no longer watched\n"
				    << describe(events);
}

// Both roots belong to the same monitor, so the move shows as a rename at each end and not as a
// removal and a creation.
TEST(FileMonitor, DirectoryMovedFromOneRootToAnother)
{
	TemporaryDirectory first;
	TemporaryDirectory second;
	fs::create_directories(first / "moving/deep");
	Recorder recorder({ first.path, second.path });
	fs::rename(first / "moving", second / "moved");
	auto events = recorder.settle();
	EXPECT_EQ(recorder.count(first / "moving", Flags::itemRenamed | Flags::itemIsDir), 1) << describe(events);
	EXPECT_EQ(recorder.count(second / "moved", Flags::itemRenamed | Flags::itemIsDir), 1) << describe(events);
	recorder.clear();
	writeFile(second / "moved/deep/f");
	events = recorder.settle();
	ASSERT_FALSE(events.empty());
	// Each event must use the path below the second root; one that still named the first would
	// mean that the old place is remembered.
	for (const auto &event : events)
		EXPECT_EQ(event.path, second / "moved/deep/f") << describe(events);
	// The table of the first root must have let go of "moving" and "deep", leaving the entry of
	// the root itself.
	EXPECT_EQ(EventHub::shared().treeWatchesForTesting(first.path).size(), 1u) << "only the first root is left there";
}

TEST(FileMonitor, DirectoryRemovedAndMadeAgainUnderItsName)
{
	TemporaryDirectory root;
	fs::create_directories(root / "again/inner");
	Recorder recorder({ root.path });
	for (int round = 0; round < 5; ++round) {
		// Removed and made again without a pause, so the name already exists when the events are
		// read. The removal of the old directory still has to be reported once.
		fs::remove_all(root / "again");
		fs::create_directories(root / "again/inner");
		writeFile(root / "again/inner/f");
		auto events = recorder.settle();
		EXPECT_EQ(recorder.count(root / "again/inner", Flags::itemRemoved | Flags::itemIsDir), 1) << describe(events);
		EXPECT_EQ(recorder.count(root / "again/inner/f", Flags::itemCreated), 1) << describe(events);
		recorder.clear();
		// Removing the file shows that the new directory is watched, not just that its contents
		// were scanned once.
		fs::remove(root / "again/inner/f");
		events = recorder.settle();
		EXPECT_EQ(recorder.count(root / "again/inner/f", Flags::itemRemoved), 1) << describe(events);
		recorder.clear();
	}
	// The three are the root, "again" and "again/inner". Leftovers of the five rounds would raise
	// the number.
	EXPECT_EQ(EventHub::shared().treeWatchesForTesting(root.path).size(), 3u)
		<< "the descriptors of the removed directories are gone from the table";
}

TEST(FileMonitor, SeveralEventsForOnePathStayInOrder)
{
	TemporaryDirectory root;
	// The long latency keeps the window open until the flush, so that all three changes end up in
	// the same batch.
	Recorder recorder({ root.path }, Create::fileEvents, 10.0);
	std::string file = root / "f";
	writeFile(file);
	fs::permissions(file, fs::perms::owner_all);
	fs::remove(file);
	auto events = recorder.settle();
	ASSERT_EQ(recorder.batches.size(), 1u) << "a long latency collects everything in one batch";
	std::vector<Flags> seen;
	for (const auto &event : events) {
		if (event.path == file)
			seen.push_back(event.flags);
	}
	// The index of the first event for the file that carries the flag, or -1 if there is none.
	auto position = [&](Flags flag) {
		for (std::size_t i = 0; i < seen.size(); ++i)
			if (seen[i].contains(flag))
				return int(i);
		return -1;
	};
	// The creation has to come first, at 0. A missing metadata event would be at -1 and fail the
	// next check, since 0 is not less than -1, so the chain also proves that all three events
	// exist.
	EXPECT_EQ(position(Flags::itemCreated), 0) << describe(events);
	EXPECT_LT(position(Flags::itemCreated), position(Flags::itemInodeMetaMod)) << describe(events);
	EXPECT_LT(position(Flags::itemInodeMetaMod), position(Flags::itemRemoved)) << describe(events);
	// Event ids rise with the order of events.
	for (std::size_t i = 1; i < events.size(); ++i)
		EXPECT_LT(*events[i - 1].id.value(), *events[i].id.value());
}

TEST(FileMonitor, OverflowReportsEveryRootAndWatchesWhatWasMadeMeanwhile)
{
	TemporaryDirectory first;
	TemporaryDirectory second;
	Recorder recorder({ first.path, second.path });
	auto &hub = EventHub::shared();
	// With the reader paused, the creation below waits unread in the queue and can be thrown away
	// before the hub learns of it.
	hub.pauseReaderForTesting();
	fs::create_directory(first / "made-meanwhile");
	// What the kernel would have dropped.
	hub.discardQueuedForTesting();
	// Builds an overflow record as inotify delivers it: the bare structure without a name, with
	// descriptor -1 because it belongs to no single watch.
	std::vector<std::byte> overflow(sizeof(inotify_event));
	inotify_event record{};
	record.wd = -1;
	record.mask = IN_Q_OVERFLOW;
	std::memcpy(overflow.data(), &record, sizeof record);
	hub.injectForTesting(std::move(overflow));
	hub.resumeReaderForTesting();

	auto events = recorder.settle();
	// The overflow does not tell where events were lost, so each root is flagged, once, for its
	// client to scan again.
	for (const auto &root : { first.path, second.path })
		EXPECT_EQ(recorder.count(root, Flags::mustScanSubDirs | Flags::kernelDropped), 1) << describe(events);
	recorder.clear();
	// The creation of this directory was discarded, so the write can be reported only if the
	// overflow made the hub walk the tree again and watch what it found.
	writeFile(first / "made-meanwhile/f");
	events = recorder.settle();
	EXPECT_EQ(recorder.count(first / "made-meanwhile/f", Flags::itemCreated), 1) << describe(events);
}

TEST(FileMonitor, OurOwnQueueFullDropsAndWalksAgain)
{
	TemporaryDirectory root;
	Recorder recorder({ root.path });
	auto &hub = EventHub::shared();
	// The paused reader lets the changes pile up, so that they are there together when it resumes
	// and meets the lowered limit.
	hub.pauseReaderForTesting();
	fs::create_directory(root / "made-meanwhile");
	for (int i = 0; i < 10; ++i)
		writeFile(root / ("file-" + std::to_string(i)));
	// Less than what the reader will find: it drops the read.
	hub.setMaximumQueuedBytesForTesting(sizeof(inotify_event));
	hub.resumeReaderForTesting();
	auto events = recorder.settle();
	// The hub is shared with the tests that follow, so the normal limit has to come back.
	hub.setMaximumQueuedBytesForTesting(EventHub::defaultMaximumQueuedBytes);
	// Carries userDropped instead of kernelDropped, which tells a loss in the hub's own queue from
	// an overflow in the kernel.
	EXPECT_EQ(recorder.count(root.path, Flags::mustScanSubDirs | Flags::userDropped), 1) << describe(events);
	// The dropped creations are not made up for one by one; the flag on the root stands for them.
	EXPECT_EQ(recorder.count(root / "file-0", Flags::itemCreated), 0) << describe(events);
	recorder.clear();
	// The walk that follows the drop must have put a watch on the directory whose creation was
	// lost.
	writeFile(root / "made-meanwhile/f");
	events = recorder.settle();
	EXPECT_EQ(recorder.count(root / "made-meanwhile/f", Flags::itemCreated), 1) << describe(events);
}

TEST(FileMonitor, RootDeletedMovedAndBackWithWatchRoot)
{
	TemporaryDirectory parent;
	std::string root = parent / "root";
	fs::create_directories(root + "/sub");
	Recorder recorder({ root }, Create::fileEvents | Create::watchRoot);

	// The root's name no longer leads anywhere, which watchRoot reports once as rootChanged.
	fs::rename(root, parent / "elsewhere");
	auto events = recorder.settle();
	EXPECT_EQ(recorder.count(root, Flags::rootChanged), 1) << describe(events);
	recorder.clear();
	writeFile(parent / "elsewhere/sub/f");
	events = recorder.settle();
	EXPECT_TRUE(events.empty()) << "the moved root is no longer watched\n"
				    << describe(events);

	// The name comes back: watched and scanned again.
	fs::create_directory(root);
	writeFile(root + "/back");
	events = recorder.settle();
	// The return of the name is again one rootChanged, and what the new directory already holds is
	// reported as created.
	EXPECT_EQ(recorder.count(root, Flags::rootChanged), 1) << describe(events);
	EXPECT_EQ(recorder.count(root + "/back", Flags::itemCreated), 1) << describe(events);
	recorder.clear();

	fs::remove_all(root);
	events = recorder.settle();
	EXPECT_EQ(recorder.count(root, Flags::rootChanged), 1) << describe(events);
	// The contents are reported as removed in addition to the change of the root itself.
	EXPECT_EQ(recorder.count(root + "/back", Flags::itemRemoved), 1) << describe(events);
}

TEST(FileMonitor, DirectoryAboveRootMovedWithWatchRoot)
{
	TemporaryDirectory parent;
	std::string root = parent / "a/b/root";
	fs::create_directories(root);
	Recorder recorder({ root }, Create::fileEvents | Create::watchRoot);
	// Moves a directory two levels above the root. The root and its parent keep their own names,
	// so the loss can be noticed only by looking at the directories higher up.
	fs::rename(parent / "a", parent / "moved");
	auto events = recorder.settle();
	EXPECT_EQ(recorder.count(root, Flags::rootChanged), 1) << describe(events);
	recorder.clear();
	fs::rename(parent / "moved", parent / "a");
	events = recorder.settle();
	EXPECT_EQ(recorder.count(root, Flags::rootChanged), 1) << "the root's name came back\n"
							       << describe(events);
}

// The counterpart to the tests with watchRoot: the same move must not give a rootChanged. Other
// events are left open.
TEST(FileMonitor, WithoutWatchRootTheRootsOwnFateIsNotReported)
{
	TemporaryDirectory parent;
	std::string root = parent / "root";
	fs::create_directory(root);
	Recorder recorder({ root });
	fs::rename(root, parent / "elsewhere");
	auto events = recorder.settle();
	EXPECT_EQ(recorder.count(root, Flags::rootChanged), 0) << describe(events);
}

TEST(FileMonitor, LifecycleCallsInTheWrongStateDoNothing)
{
	TemporaryDirectory root;
	auto make = [&] {
		return FileMonitor::make({ root.path }, FileMonitor::Type::host(), Create::fileEvents, 0.01,
					 FileMonitor::EventId::sinceNow());
	};

	auto neverStarted = make();
	ASSERT_TRUE(neverStarted->isValid());
	// Invalidating is final, even for a monitor that never ran: the later start has no effect, and
	// neither does a second invalidate.
	neverStarted->invalidate();
	EXPECT_FALSE(neverStarted->isValid());
	EXPECT_FALSE(neverStarted->isMonitoring());
	neverStarted->start();
	EXPECT_FALSE(neverStarted->isMonitoring()) << "start() after invalidate()";
	neverStarted->invalidate();

	auto stopped = make();
	int batches = 0;
	stopped->setEventHandler([&](const std::vector<Event> &) { ++batches; });
	stopped->start();
	// Gets the start over with before the monitor is stopped, so the zero batches below also show
	// that the start itself reported nothing.
	stopped->flush(FileMonitor::FlushMode::sync);
	stopped->stop();
	EXPECT_FALSE(stopped->isMonitoring());
	writeFile(root / "f");
	stopped->flush(FileMonitor::FlushMode::sync);
	runQueued();
	EXPECT_EQ(batches, 0) << "a stopped monitor reports nothing, flushed or not";
	// A second stop has no effect, and a stopped monitor can be started again, unlike an
	// invalidated one.
	stopped->stop();
	stopped->start();
	EXPECT_TRUE(stopped->isMonitoring());
}

// With no path that exists, the monitor is still created and remembers its paths as given, but it
// is invalid and a start does nothing.
TEST(FileMonitor, MonitorOverNothingWatchableIsInvalidFromTheStart)
{
	auto monitor = FileMonitor::make({ "/nonexistent/kx-filemonitor" }, FileMonitor::Type::host(), Create::none, 0.1,
					 FileMonitor::EventId::sinceNow());
	EXPECT_FALSE(monitor->isValid());
	monitor->start();
	EXPECT_FALSE(monitor->isMonitoring());
	EXPECT_EQ(monitor->paths(), std::vector<std::string>{ "/nonexistent/kx-filemonitor" });
}

TEST(FileMonitor, BatchesArePostedWithoutAHandler)
{
	TemporaryDirectory root;
	auto monitor = FileMonitor::make({ root.path }, FileMonitor::Type::host(), Create::fileEvents, 0.01,
					 FileMonitor::EventId::sinceNow());
	std::vector<Event> posted;
	const void *sender = nullptr;
	// Observes this monitor alone as the sender. No event handler is set, so the notification has
	// to carry the batch without one.
	auto token = KXBase::NotificationCenter::defaultCenter().addObserver(
		fileMonitorDidReceiveEvent, monitor.get(), [&](const KXBase::Notification &notification) {
			sender = notification.object<FileMonitor>().get();
			// The value is looked up by key and type and comes back as a pointer, so it is checked
			// before use.
			if (auto *batch = notification.userInfoValue<std::vector<Event>>(FileMonitorEventsKey))
				posted.insert(posted.end(), batch->begin(), batch->end());
		});
	monitor->start();
	// Waits for the start to be through, so that the tree is watched when the file is made. The
	// delivery afterwards is left to the short latency.
	monitor->flush(FileMonitor::FlushMode::sync);
	writeFile(root / "f");
	EXPECT_TRUE(RunLoop::runUntil([&] { return !posted.empty(); }, 10));
	EXPECT_EQ(sender, monitor.get());
	ASSERT_FALSE(posted.empty());
	EXPECT_EQ(posted.front().path, root / "f");
}

TEST(FileMonitor, HandlerRunsBeforeTheNotificationWithTheSameBatch)
{
	TemporaryDirectory root;
	Recorder recorder({ root.path });
	std::vector<std::string> order;
	std::vector<Event> handled, posted;
	// Takes the place of the Recorder's own handler, so its batches stay empty from here on.
	recorder.monitor->setEventHandler([&](const std::vector<Event> &batch) {
		order.push_back("handler");
		handled = batch;
	});
	auto token = KXBase::NotificationCenter::defaultCenter().addObserver(
		fileMonitorDidReceiveEvent, recorder.monitor.get(), [&](const KXBase::Notification &notification) {
			order.push_back("notification");
			posted = *notification.userInfoValue<std::vector<Event>>(FileMonitorEventsKey);
		});
	writeFile(root / "f");
	recorder.settle();
	EXPECT_EQ(order, (std::vector<std::string>{ "handler", "notification" }));
	EXPECT_EQ(handled, posted);
}

TEST(FileMonitor, SyncFlushQueuesTheBatchButNeverRunsTheHandlerInside)
{
	TemporaryDirectory root;
	Recorder recorder({ root.path }, Create::fileEvents, 10.0);
	writeFile(root / "f");
	recorder.monitor->flush(FileMonitor::FlushMode::sync);
	// The batch is on the main queue by now, but the handler must not have been called from within
	// flush(). With a latency of 10, nothing but the flush can have sent it.
	EXPECT_TRUE(recorder.batches.empty());
	runQueued();
	EXPECT_EQ(recorder.count(root / "f", Flags::itemCreated), 1);
}

TEST(FileMonitor, BatchQueuedBeforeInvalidateIsStillDelivered)
{
	TemporaryDirectory root;
	Recorder recorder({ root.path }, Create::fileEvents, 10.0);
	writeFile(root / "queued");
	recorder.monitor->flush(FileMonitor::FlushMode::sync);
	writeFile(root / "collected");
	// The first file's batch is already on the main queue and is still delivered. The second file
	// is still being collected and is dropped.
	recorder.monitor->invalidate();
	runQueued();
	EXPECT_EQ(recorder.count(root / "queued", Flags::itemCreated), 1);
	RunLoop::runFor(0.05); // a batch of what was still being collected would show up here
	EXPECT_EQ(recorder.count(root / "collected", Flags::itemCreated), 0);
}

TEST(FileMonitor, AsyncFlushDeliversBeforeTheLatencyEnds)
{
	TemporaryDirectory root;
	// The latency is far longer than the wait below, so nothing but the flush can bring the event
	// in time.
	Recorder recorder({ root.path }, Create::fileEvents, 60.0);
	writeFile(root / "f");
	recorder.monitor->flush(FileMonitor::FlushMode::async);
	EXPECT_TRUE(RunLoop::runUntil([&] { return recorder.count(root / "f", Flags::itemCreated) == 1; }, 10));
}

TEST(FileMonitor, NoDeferDeliversTheFirstEventAtOnce)
{
	TemporaryDirectory root;
	Recorder recorder({ root.path }, Create::fileEvents | Create::noDefer, 60.0);
	writeFile(root / "f");
	// Well before the 60 s window ends.
	EXPECT_TRUE(RunLoop::runUntil([&] { return !recorder.batches.empty(); }, 10));
	ASSERT_FALSE(recorder.batches.empty());
	EXPECT_EQ(recorder.batches.front().front().path, root / "f");
}

TEST(FileMonitor, LatencyWindowCollectsABatch)
{
	TemporaryDirectory root;
	Recorder recorder({ root.path }, Create::fileEvents, 0.05);
	writeFile(root / "f");
	EXPECT_TRUE(RunLoop::runUntil([&] { return !recorder.batches.empty(); }, 10)) << "delivered without a flush";
}

// Without fileEvents the events name directories. Three new files in "sub" and one in the root
// come down to two events, and the long latency keeps them in one batch.
TEST(FileMonitor, WithoutFileEventsTheChangedDirectoryIsReportedOncePerBatch)
{
	TemporaryDirectory root;
	fs::create_directory(root / "sub");
	Recorder recorder({ root.path }, Create::none, 10.0);
	for (const char *name : { "a", "b", "c" })
		writeFile(root / (std::string("sub/") + name));
	writeFile(root / "top");
	auto events = recorder.settle();
	EXPECT_EQ(recorder.count(root / "sub", Flags::none), 1) << describe(events);
	EXPECT_EQ(recorder.count(root.path, Flags::none), 1) << describe(events);
	EXPECT_EQ(events.size(), 2u) << describe(events);
}

TEST(FileMonitor, PathsAreReportedAsGiven)
{
	TemporaryDirectory root;
	fs::create_directory(root / "real");
	fs::create_directory_symlink(root / "real", root / "link");
	fs::create_directory_symlink(root / "real", root / "real/looped");
	struct Case {
		std::string given;
		std::string reported;
	};
	// The root is given as a symlink, with a trailing slash and with "..". The resulting "//" may
	// be folded, but the spelling is otherwise kept and not resolved to the real path.
	for (const auto &c : { Case{ root / "link", root / "link/f" }, Case{ root / "real/", root / "real/f" },
			       Case{ root / "real/../real", root / "real/../real/f" } }) {
		SCOPED_TRACE(c.given);
		Recorder recorder({ c.given });
		writeFile(root / "real/f");
		auto events = recorder.settle();
		EXPECT_EQ(recorder.count(c.reported, Flags::itemCreated | Flags::itemIsFile), 1) << describe(events);
		// "looped" leads back to "real", so this makes real/g. It is to be reported once, below
		// the given root and not below the link.
		writeFile(root / "real/looped/g");
		events = recorder.settle();
		// Swaps the last letter of the expected path, so ".../link/f" becomes ".../link/g".
		EXPECT_EQ(recorder.count(c.reported.substr(0, c.reported.size() - 1) + "g", Flags::itemCreated), 1)
			<< "reached through the link below the root, which is not followed, but as the root itself\n"
			<< describe(events);
		// Both files have to go, so that the next spelling sees them created and not merely
		// appended to.
		fs::remove(root / "real/f");
		fs::remove(root / "real/g");
		recorder.settle();
	}
}

TEST(FileMonitor, SymlinkBelowRootIsReportedAsOneAndNotFollowed)
{
	TemporaryDirectory root;
	TemporaryDirectory outside;
	Recorder recorder({ root.path });
	fs::create_directory_symlink(outside.path, root / "link");
	auto events = recorder.settle();
	// The link is an item of its own kind. Its target is not watched, which the write below shows.
	EXPECT_EQ(recorder.count(root / "link", Flags::itemCreated | Flags::itemIsSymlink), 1) << describe(events);
	recorder.clear();
	writeFile(outside / "f");
	events = recorder.settle();
	EXPECT_TRUE(events.empty()) << describe(events);
}

TEST(FileMonitor, HistoryRequestedFromAnIdEndsAtOnce)
{
	TemporaryDirectory root;
	auto monitor = FileMonitor::make({ root.path }, FileMonitor::Type::host(), Create::fileEvents, 0.01,
					 FileMonitor::EventId::id(0));
	std::vector<Event> events;
	monitor->setEventHandler([&](const std::vector<Event> &batch) { events.insert(events.end(), batch.begin(), batch.end()); });
	monitor->start();
	// Puts the marker through before the file is made, so that the order checked below is fixed.
	monitor->flush(FileMonitor::FlushMode::sync);
	writeFile(root / "f");
	monitor->flush(FileMonitor::FlushMode::sync);
	runQueued();
	ASSERT_GE(events.size(), 2u) << describe(events);
	EXPECT_EQ(events.front().flags, Flags::historyDone);
	EXPECT_EQ(events.back().path, root / "f");
	// The marker takes its id from the same rising sequence as the real events.
	EXPECT_LT(*events.front().id.value(), *events.back().id.value());
}

TEST(FileMonitor, MonitorsShareTheWatchesOfARootAndARebuildKeepsThem)
{
	TemporaryDirectory root;
	fs::create_directories(root / "a/b");
	auto &hub = EventHub::shared();
	Recorder first({ root.path });
	// Maps paths relative to the root to their watch descriptors. Here there are three: "" for the
	// root itself, "a" and "a/b".
	auto watches = hub.treeWatchesForTesting(root.path);
	ASSERT_EQ(watches.size(), 3u);

	// The second root lies inside the first, so "a" is reached both as a root and as an item below
	// one.
	Recorder second({ root.path, root / "a" });
	EXPECT_EQ(hub.treeWatchesForTesting(root.path), watches);
	auto nested = hub.treeWatchesForTesting(root / "a");
	EXPECT_EQ(nested.at(""), watches.at("a")) << "one descriptor per directory, reached by two paths";
	EXPECT_EQ(nested.at("b"), watches.at("a/b"));
	writeFile(root / "a/f");
	first.settle();
	second.settle();
	// Each monitor gets its own event, though a single watch stands behind them.
	EXPECT_EQ(first.count(root / "a/f", Flags::itemCreated), 1);
	EXPECT_EQ(second.count(root / "a/f", Flags::itemCreated), 1) << "one item reached through two roots is one event";

	// A rebuild: the old monitors go, a new one over the same root keeps the same watches.
	first.monitor->invalidate();
	second.monitor->invalidate();
	Recorder rebuilt({ root.path });
	// Compares the descriptors and not just the paths, so the watches must have been kept through
	// the change of monitors.
	EXPECT_EQ(hub.treeWatchesForTesting(root.path), watches);
	writeFile(root / "a/b/g");
	rebuilt.settle();
	EXPECT_EQ(rebuilt.count(root / "a/b/g", Flags::itemCreated), 1);
}

TEST(FileMonitor, InvalidateFromInsideTheHandler)
{
	TemporaryDirectory root;
	Recorder recorder({ root.path });
	int calls = 0;
	// The monitor is invalidated while it is in the middle of delivering a batch. The call has to
	// return normally, and no later batch may follow.
	recorder.monitor->setEventHandler([&](const std::vector<Event> &) {
		++calls;
		recorder.monitor->invalidate();
	});
	writeFile(root / "f");
	EXPECT_TRUE(RunLoop::runUntil([&] { return calls == 1; }, 10));
	EXPECT_FALSE(recorder.monitor->isValid());
	// Made after the monitor has ended, to provoke the second call that must not come.
	writeFile(root / "g");
	runQueued();
	RunLoop::runFor(0.1); // a later batch would show up here
	EXPECT_EQ(calls, 1);
}

namespace {

// Set in the environment of the re-run; its presence tells the test that it is already inside.
constexpr const char *insideNamespace = "KX_FILEMONITOR_TEST_IN_NAMESPACE";

/// Whether the test goes on here: true inside the re-run. Outside, runs the current test again
/// in a new process inside new user and mount namespaces, where we are root, after the shell
/// prelude and under the launcher (a command that execs its arguments), and records that run's
/// outcome here: its failure, or a skip with the reason it could not run.
bool rerunInNamespaceOrSkip(const std::string &prelude, const std::string &launcher = "")
{
	if (std::getenv(insideNamespace))
		return true;
	// GTEST_SKIP returns from the function it stands in without a value, which does not fit a
	// function returning bool, so it gets a lambda of its own.
	auto skip = [](const std::string &reason) { GTEST_SKIP() << reason; };
	// Tries the namespaces with a command that does nothing, so that a machine that forbids them
	// gives a skip and not a failure.
	if (std::system("unshare -U -r -m true >/dev/null 2>&1") != 0) {
		skip("unshare -U -r -m is not allowed on this machine");
		return false;
	}
	const auto *info = testing::UnitTest::GetInstance()->current_test_info();
	// Resolved here, because inside the command this link would name the shell or another helper
	// instead of the test program.
	std::string self = fs::read_symlink("/proc/self/exe").string();
	// The program's path follows the quoted script and so becomes its $0. With the prelude "true"
	// and no launcher, the script is: true && exec "$0" --gtest_filter=Suite.Name. The prelude
	// stands between single quotes and must not contain one. The filter limits the new process to
	// the current test.
	std::string command = std::string("env ") + insideNamespace + "=1 unshare -U -r -m sh -c '" + prelude + " && exec " +
			      launcher + " \"$0\" --gtest_filter=" + info->test_suite_name() + "." + info->name() + "' " + self;
	int status = std::system(command.c_str());
	// Separates a run that never started or was ended by a signal from one that exited. Of the
	// exit codes, 77 is reserved for a prelude that could not set things up and becomes a skip;
	// other nonzero codes are failures.
	if (status == -1 || !WIFEXITED(status))
		ADD_FAILURE() << "the namespaced run did not finish";
	else if (WEXITSTATUS(status) == 77)
		skip("the namespaced run could not set up: " + prelude);
	else if (WEXITSTATUS(status) != 0)
		ADD_FAILURE() << "the namespaced run failed";
	// False even after a successful run: the body has done its work in the other process and must
	// not run out here as well.
	return false;
}

} // namespace

// The watch limit is per user, shared by every process of the user; a user namespace of our own
// has a limit of its own that we may lower.
TEST(FileMonitorLimits, WatchLimitFlagsTheSubtreeAndKeepsTheRestWatched)
{
	// The parentheses make a subshell, so exit 77 ends just that. The && behind the prelude then
	// stops the script, and 77 becomes its exit code.
	if (!rerunInNamespaceOrSkip("(echo 40 > /proc/sys/user/max_inotify_watches || exit 77)"))
		return;
	TemporaryDirectory root;
	fs::create_directories(root / "before/a");
	Recorder recorder({ root.path });
	// Made while watched: the walks of the new directories meet the limit.
	for (int i = 0; i < 3; ++i) {
		// Together 3 directories and 60 below them, so 63, more than the 40 watches allowed.
		for (int j = 0; j < 20; ++j)
			fs::create_directories(root / ("d" + std::to_string(i) + "/e" + std::to_string(j)));
	}
	auto events = recorder.settle();
	int flagged = 0;
	// Leaves out events with kernelDropped, so that an overflow of the queue is not taken for the
	// watch limit.
	for (const auto &event : events)
		flagged += event.flags.contains(Flags::mustScanSubDirs) && !event.flags.contains(Flags::kernelDropped);
	EXPECT_GT(flagged, 0) << describe(events);
	EXPECT_LE(EventHub::shared().watchCountForTesting(), 40u);
	recorder.clear();
	// The root had its watch before the limit was met and must not lose it to the new directories.
	writeFile(root / "still-watched");
	recorder.settle();
	EXPECT_EQ(recorder.count(root / "still-watched", Flags::itemCreated), 1);
}

TEST(FileMonitorLimits, MountAndUnmountOnAWatchedDirectory)
{
	if (!rerunInNamespaceOrSkip("true"))
		return;
	TemporaryDirectory root;
	fs::create_directory(root / "mnt");
	// Lies in the directory below the mount point and is covered while the tmpfs is mounted.
	writeFile(root / "mnt/hidden");
	Recorder recorder({ root.path });
	ASSERT_EQ(mount("kx-test", (root / "mnt").c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
	// Waits for the event itself instead of relying on a flush, and asks for exactly one.
	EXPECT_TRUE(RunLoop::runUntil([&] { return recorder.count(root / "mnt", Flags::mount | Flags::itemIsDir) == 1; }, 10))
		<< describe(recorder.events());
	recorder.clear();
	// The file is made on the mounted tmpfs, so reporting it needs a watch there; the one on the
	// covered directory would not see it.
	writeFile(root / "mnt/on-tmpfs");
	auto events = recorder.settle();
	EXPECT_EQ(recorder.count(root / "mnt/on-tmpfs", Flags::itemCreated), 1) << "the mounted file system is watched\n"
										<< describe(events);
	recorder.clear();
	ASSERT_EQ(umount((root / "mnt").c_str()), 0) << std::strerror(errno);
	EXPECT_TRUE(RunLoop::runUntil([&] { return recorder.count(root / "mnt", Flags::unmount) == 1; }, 10))
		<< describe(recorder.events());
	recorder.clear();
	// With the tmpfs gone, the name leads to the original directory again, which needs to be
	// watched as before.
	writeFile(root / "mnt/under");
	events = recorder.settle();
	EXPECT_EQ(recorder.count(root / "mnt/under", Flags::itemCreated), 1) << "the directory below is watched again\n"
									     << describe(events);
}

namespace {

/// Whether permission bits bind us: without CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH.
bool permissionsBind()
{
	// Reads the effective capabilities of this process, a hexadecimal mask behind "CapEff:". The
	// two capabilities are bits 1 and 2, so the mask is 0x6: a value of 0 means that permissions
	// bind, while 1ffffffffff keeps both bits and they do not. Without such a line, permissions
	// are taken to bind.
	std::ifstream status("/proc/self/status");
	std::string line;
	while (std::getline(status, line)) {
		if (line.starts_with("CapEff:"))
			return (std::stoull(line.substr(7), nullptr, 16) & ((1ull << CAP_DAC_OVERRIDE) | (1ull << CAP_DAC_READ_SEARCH))) == 0;
	}
	return true;
}

} // namespace

// Run with the rights to read everything (root), a test of unreadable directories proves
// nothing: then it runs again without the capabilities, as a user would.
TEST(FileMonitorLimits, UnreadableDirectoryIsFlaggedAndWatchedOnceReadable)
{
	// An ordinary user goes straight on. With the capabilities, the test runs again under setpriv,
	// which empties the bounding and inheritable sets so that the program it executes starts
	// without them. A machine without setpriv gives a skip.
	if (!permissionsBind() && !rerunInNamespaceOrSkip("(command -v setpriv >/dev/null || exit 77)",
							  "setpriv --bounding-set=-all --inh-caps=-all --"))
		return;
	// Also catches a re-run that still has the capabilities, in which the rest would prove
	// nothing.
	ASSERT_TRUE(permissionsBind());
	TemporaryDirectory root, outside;
	fs::create_directories(root / "locked/inner");
	writeFile(root / "locked/inner/old");
	fs::create_directories(outside / "locked-too/inner");
	writeFile(outside / "locked-too/inner/old");
	// Unreadable but writable and searchable, so it can still be moved in.
	for (const auto &locked : { root / "locked", outside / "locked-too" })
		fs::permissions(locked, fs::perms::owner_write | fs::perms::owner_exec);

	Recorder recorder({ root.path });
	// Looks at the events of the start, because the Recorder has already cleared them from its
	// batches.
	EXPECT_EQ(countFlagged(recorder.startEvents, root / "locked", Flags::mustScanSubDirs | Flags::itemIsDir), 1)
		<< "found by the first walk\n"
		<< describe(recorder.startEvents);
	fs::rename(outside / "locked-too", root / "locked-too");
	auto events = recorder.settle();
	EXPECT_EQ(recorder.count(root / "locked-too", Flags::mustScanSubDirs | Flags::itemIsDir), 1)
		<< "moved in\n"
		<< describe(events);
	recorder.clear();

	for (const char *name : { "locked", "locked-too" }) {
		SCOPED_TRACE(name);
		const std::string locked = root / name;
		// The change of permissions is the one thing that happens here; nothing inside is touched.
		// It has to be enough to scan and watch the directory. It also lets the scratch directory
		// be removed at the end.
		fs::permissions(locked, fs::perms::owner_all);
		events = recorder.settle();
		// The file is older than the monitor but could not be seen until now, so it is reported as
		// created.
		EXPECT_EQ(recorder.count(locked + "/inner/old", Flags::itemCreated | Flags::itemIsFile), 1)
			<< "what became visible is reported\n"
			<< describe(events);
		recorder.clear();
		writeFile(locked + "/inner/new");
		events = recorder.settle();
		EXPECT_EQ(recorder.count(locked + "/inner/new", Flags::itemCreated | Flags::itemIsFile), 1)
			<< "and watched\n"
			<< describe(events);
		recorder.clear();
	}
}

// A disk that holds a root is unmounted and mounted again: the root is lost, then back,
// watched and scanned. The disk is a tmpfs, mounted by a bind so its content outlives the
// unmount.
TEST(FileMonitorLimits, UnmountAboveARootLosesItAndTheMountBringsItBack)
{
	if (!rerunInNamespaceOrSkip("true"))
		return;
	TemporaryDirectory root;
	fs::create_directories(root / "disk");
	fs::create_directories(root / "stick");
	ASSERT_EQ(mount("kx-stick", (root / "stick").c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
	fs::create_directories(root / "stick/photos/day");
	writeFile(root / "stick/photos/day/a.jpg");
	// Shows the content of "stick" at "disk" as well. Calling it again after an unmount brings
	// back the same files.
	auto plug = [&] { return mount((root / "stick").c_str(), (root / "disk").c_str(), nullptr, MS_BIND, nullptr); };
	ASSERT_EQ(plug(), 0) << std::strerror(errno);

	const std::string photos = root / "disk/photos";
	// Two monitors over the same root, with and without watchRoot, show which events depend on
	// that flag.
	Recorder withRoot({ photos }, Create::fileEvents | Create::watchRoot);
	Recorder plain({ photos });

	// The file system itself stays mounted at "stick", so its directories live on. What is lost is
	// the path to them.
	ASSERT_EQ(umount((root / "disk").c_str()), 0) << std::strerror(errno);
	EXPECT_TRUE(RunLoop::runUntil([&] { return withRoot.count(photos, Flags::rootChanged) == 1; }, 10))
		<< describe(withRoot.events());
	withRoot.settle();
	// Both monitors learn of the unmount, but rootChanged goes to the one with watchRoot alone.
	EXPECT_EQ(withRoot.count(photos, Flags::unmount | Flags::itemIsDir), 1) << describe(withRoot.events());
	plain.settle();
	EXPECT_EQ(plain.count(photos, Flags::unmount | Flags::itemIsDir), 1) << describe(plain.events());
	EXPECT_EQ(plain.count(photos, Flags::rootChanged), 0) << describe(plain.events());
	withRoot.clear();
	plain.clear();

	ASSERT_EQ(plug(), 0) << std::strerror(errno);
	EXPECT_TRUE(RunLoop::runUntil([&] { return withRoot.count(photos, Flags::rootChanged) == 1; }, 10))
		<< describe(withRoot.events());
	// The monitor without watchRoot also finds its root again, with the contents reported as
	// created and later changes seen.
	for (auto *recorder : { &withRoot, &plain }) {
		auto events = recorder->settle();
		EXPECT_EQ(recorder->count(photos + "/day/a.jpg", Flags::itemCreated | Flags::itemIsFile), 1) << describe(events);
		recorder->clear();
	}
	writeFile(photos + "/day/b.jpg");
	for (auto *recorder : { &withRoot, &plain }) {
		auto events = recorder->settle();
		EXPECT_EQ(recorder->count(photos + "/day/b.jpg", Flags::itemCreated | Flags::itemIsFile), 1)
			<< "watched again\n"
			<< describe(events);
	}

	// A file system of its own unmounted (its watches get IN_UNMOUNT too) is the same loss.
	fs::create_directories(root / "card");
	ASSERT_EQ(mount("kx-card", (root / "card").c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
	const std::string dcim = root / "card/dcim";
	fs::create_directories(dcim + "/100");
	// Nothing else holds this tmpfs, so unmounting it ends the file system itself, unlike the bind
	// mount above.
	Recorder card({ dcim }, Create::fileEvents | Create::watchRoot);
	ASSERT_EQ(umount((root / "card").c_str()), 0) << std::strerror(errno);
	EXPECT_TRUE(RunLoop::runUntil([&] { return card.count(dcim, Flags::rootChanged) == 1; }, 10)) << describe(card.events());
	card.settle();
	EXPECT_EQ(card.count(dcim, Flags::unmount | Flags::itemIsDir), 1) << describe(card.events());
	// Busy mount points would keep the scratch directory from being removed.
	for (const char *mountPoint : { "disk", "stick" })
		EXPECT_EQ(umount2((root / mountPoint).c_str(), MNT_DETACH), 0) << std::strerror(errno);
}

TEST(FileMonitor, DiskTypeTakesPathsRelativeToTheDevice)
{
	TemporaryDirectory root;
	struct stat status;
	ASSERT_EQ(stat(root.path.c_str(), &status), 0);
	// Builds the device number in the form that both the mount table and the disk type take.
	auto device = encodeDevice(major(status.st_dev), minor(status.st_dev));
	auto mountPoint = MountTable::current().mountPointOf(device);
	if (!mountPoint)
		GTEST_SKIP() << "the temporary directory's file system is not mounted as a whole";
	// With the file system mounted at "/", for example, "/tmp/kx" becomes "tmp/kx". A result that
	// begins with ".." means that the directory does not lie below that mount point.
	std::string rel = fs::path(root.path).lexically_relative(*mountPoint).string();
	if (rel.starts_with(".."))
		GTEST_SKIP() << "the temporary directory is reached through another mount";
	auto monitor = FileMonitor::make({ rel }, FileMonitor::Type::disk(device), Create::fileEvents, 0.01,
					 FileMonitor::EventId::sinceNow());
	ASSERT_TRUE(monitor->isValid());
	std::vector<Event> events;
	monitor->setEventHandler([&](const std::vector<Event> &batch) { events.insert(events.end(), batch.begin(), batch.end()); });
	monitor->start();
	// Lets the start finish before the file is made, so that its creation is seen by a watch.
	monitor->flush(FileMonitor::FlushMode::sync);
	writeFile(root / "f");
	monitor->flush(FileMonitor::FlushMode::sync);
	runQueued();
	ASSERT_FALSE(events.empty());
	EXPECT_TRUE(events.front().flags.contains(Flags::itemCreated)) << describe(events);
	// The events keep to the form of the given path, so they too are relative to the device.
	for (const auto &event : events)
		EXPECT_EQ(event.path, rel + "/f");

	// No mount point is expected for this device, so the path cannot be placed and the monitor is
	// invalid from the start.
	auto unknown = FileMonitor::make({ rel }, FileMonitor::Type::disk(encodeDevice(4095, 0xfffff)), Create::none, 0.01,
					 FileMonitor::EventId::sinceNow());
	EXPECT_FALSE(unknown->isValid());
}
