// The bookmark store through its public interface, on real files in temporary directories.
#include "ScratchDirectory.h"

#include <KXBase/UUID.h>
#include <KXMediaKit/Bookmark.h>
#include <KXMediaKit/Locations.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace KXMediaKit;
using KXBase::URL;
namespace fs = std::filesystem;

namespace {

// Equality compares inode and bytes together, so a rewrite with identical contents still counts as
// a change. A freed inode number may be used again after a later save, so the states mean most
// when taken around a single operation.
struct FileState {
	ino_t inode;
	std::string contents;
	bool operator==(const FileState &) const = default;
};

/// The file as it stands: a save always writes a new inode, so an equal state means untouched.
FileState fileState(const fs::path &path)
{
	struct stat status {};
	// A file that cannot be examined gives inode 0 and no text, so two states of a missing file
	// compare equal.
	if (::stat(path.c_str(), &status) != 0)
		return { 0, "" };
	return { status.st_ino, readFile(path) };
}

// Builds the expected list through the same URL::fileURL the tests hand to the store. Comparing
// vectors checks order as well as membership, and an empty list stands for an empty store.
std::vector<URL> urlsOf(std::initializer_list<fs::path> paths)
{
	std::vector<URL> urls;
	for (const auto &path : paths)
		urls.push_back(URL::fileURL(path));
	return urls;
}

/// A store file in a scratch directory, with two directories to bookmark.
class BookmarkStore : public testing::Test
{
protected:
	// The members are initialised before this body runs, so both paths are ready. Only the
	// directories are created: the store file itself does not exist when a test begins.
	BookmarkStore()
	{
		fs::create_directory(a);
		fs::create_directory(b);
	}

	// Must stay the first member: the initialisers of the three paths below use it, and members
	// are initialised in order of declaration.
	ScratchDirectory scratch;
	fs::path file = scratch / ".bookmark";
	fs::path a = scratch / "a";
	fs::path b = scratch / "b";
};

} // namespace

TEST_F(BookmarkStore, MissingFileStartsEmptyAndIsWrittenEmpty)
{
	const auto store = Bookmark::make(URL::fileURL(file));
	EXPECT_TRUE(store->urls().empty());
	EXPECT_FALSE(store->readError());
	EXPECT_EQ(store->bookmarkURL(), URL::fileURL(file));
	// Nothing has been added yet, so it is make() itself that wrote the empty store.
	ASSERT_TRUE(fs::exists(file));
	EXPECT_TRUE(Bookmark::make(URL::fileURL(file))->urls().empty());
	struct stat status {};
	ASSERT_EQ(::stat(file.c_str(), &status), 0);
	// The mask drops the file type bits and keeps the permissions with the setuid, setgid and
	// sticky bits: exactly owner read and write must remain.
	EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(BookmarkStore, CreatesNoDirectory)
{
	const auto store = Bookmark::make(URL::fileURL(scratch / "missing" / ".bookmark"));
	// The add succeeds although the store's parent directory is absent: the result tells whether
	// the entry was taken, not whether it reached the disk.
	EXPECT_TRUE(store->addBookmark(URL::fileURL(a)));
	EXPECT_EQ(store->urls(), urlsOf({ a }));
	EXPECT_FALSE(fs::exists(scratch / "missing"));
}

TEST_F(BookmarkStore, ForeignOrNewerFileLoadsEmptyAndIsNeverOverwritten)
{
	// A well-formed empty store of the given version. Version 1 is the readable one, so the cases
	// that cut or pad it fail for that change alone.
	const auto valid = [](int version) {
		return R"({"format": "KXMediaKit bookmark store", "version": )" + std::to_string(version) +
		       R"(, "bookmarks": {}})";
	};
	struct Case {
		const char *what;
		std::string contents;
		Bookmark::ReadError error;
	};
	// The archive's explicit length of 13 keeps its two trailing zero bytes, where a plain C
	// string would end. Cutting at 20 characters stops inside the format name, after "KXMediaK".
	// The 2 MiB of trailing spaces are legal JSON, so only the size can be the reason for refusal.
	const Case cases[] = {
		{ "newer version", valid(2), Bookmark::ReadError::newerVersion },
		{ "foreign JSON", R"({"recent": ["/home"]})", Bookmark::ReadError::malformed },
		{ "binary archive", std::string("bplist00\xd1\x01\x02\0\0", 13), Bookmark::ReadError::malformed },
		{ "cut short", valid(1).substr(0, 20), Bookmark::ReadError::malformed },
		{ "too large", valid(1) + std::string(2 << 20, ' '), Bookmark::ReadError::malformed },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		writeFile(file, c.contents);
		// Taken before make(), so the comparison at the end covers loading as well as the add and
		// the remove.
		const auto before = fileState(file);
		const auto store = Bookmark::make(URL::fileURL(file));
		EXPECT_EQ(store->readError(), c.error);
		EXPECT_TRUE(store->urls().empty());
		// The store works in memory, and the file stays as it was.
		EXPECT_TRUE(store->addBookmark(URL::fileURL(a)));
		EXPECT_EQ(store->urls(), urlsOf({ a }));
		EXPECT_EQ(store->removeBookmark(URL::fileURL(a)), URL::fileURL(a));
		EXPECT_EQ(fileState(file), before);
	}
}

TEST_F(BookmarkStore, AddAndRemoveAreIdempotent)
{
	const auto store = Bookmark::make(URL::fileURL(file));
	EXPECT_TRUE(store->addBookmark(URL::fileURL(a)));
	const auto afterAdd = fileState(file);
	EXPECT_TRUE(store->addBookmark(URL::fileURL(a)));
	// Another spelling of directory a, through a parent step and with a trailing slash: it must
	// match the stored entry instead of adding a second.
	EXPECT_TRUE(store->addBookmark(URL::fileURL(scratch / "b" / ".." / "a" / "")));
	EXPECT_EQ(store->urls(), urlsOf({ a }));
	EXPECT_EQ(fileState(file), afterAdd) << "an add of a stored URL writes nothing";

	EXPECT_FALSE(store->removeBookmark(URL::fileURL(b)));
	EXPECT_EQ(fileState(file), afterAdd) << "a remove of an unstored URL writes nothing";

	EXPECT_FALSE(store->addBookmark(URL::fileURL(scratch / "missing")));
	EXPECT_EQ(store->urls(), urlsOf({ a }));
	EXPECT_EQ(fileState(file), afterAdd) << "a failed add writes nothing";

	// A remove returns the URL it took out, and an empty result when there was nothing to take;
	// the repeat below gets the latter.
	EXPECT_EQ(store->removeBookmark(URL::fileURL(a)), URL::fileURL(a));
	EXPECT_TRUE(store->urls().empty());
	EXPECT_FALSE(store->removeBookmark(URL::fileURL(a)));
	EXPECT_TRUE(Bookmark::make(URL::fileURL(file))->urls().empty());
}

TEST_F(BookmarkStore, SurvivesARestartInOrder)
{
	{
		const auto store = Bookmark::make(URL::fileURL(file));
		// b goes in before a, so a store that sorted its entries would fail the final comparison.
		EXPECT_TRUE(store->addBookmark(URL::fileURL(b)));
		EXPECT_TRUE(store->addBookmark(URL::fileURL(a)));
		fs::create_directory(scratch / "c");
		EXPECT_TRUE(store->addBookmark(URL::fileURL(scratch / "c")));
		// Removing the last entry must leave the order of the other two alone.
		EXPECT_TRUE(store->removeBookmark(URL::fileURL(scratch / "c")));
	}
	EXPECT_EQ(Bookmark::make(URL::fileURL(file))->urls(), urlsOf({ b, a }));
}

TEST_F(BookmarkStore, VanishedOrReplacedDirectoryIsGoneAfterTheNextLoad)
{
	const auto c = scratch / "c";
	fs::create_directory(c);
	{
		const auto store = Bookmark::make(URL::fileURL(file));
		for (const auto &path : { a, b, c })
			EXPECT_TRUE(store->addBookmark(URL::fileURL(path)));
	}
	fs::remove(a);
	fs::remove(c);
	// The path of c exists again but names a new directory, so a load that checked only the path
	// would wrongly keep the entry.
	fs::create_directory(c);

	const auto store = Bookmark::make(URL::fileURL(file));
	EXPECT_EQ(store->urls(), urlsOf({ b }));
	// Dropped entries stay in the file until the next save, which writes only what loaded.
	EXPECT_NE(readFile(file).find(URL::fileURL(a).absoluteString()), std::string::npos);
	// Adding c again makes the save that rewrites the file; the new entry goes to the end, after
	// b.
	EXPECT_TRUE(store->addBookmark(URL::fileURL(c)));
	EXPECT_EQ(readFile(file).find(URL::fileURL(a).absoluteString()), std::string::npos);
	EXPECT_EQ(Bookmark::make(URL::fileURL(file))->urls(), urlsOf({ b, c }));
}

TEST_F(BookmarkStore, SaveFailingBeforeTheRenameLeavesTheOldFileWhole)
{
	const auto store = Bookmark::make(URL::fileURL(file));
	ASSERT_TRUE(store->addBookmark(URL::fileURL(a)));
	const auto before = fileState(file);

	// A file-size limit below the new document's size makes the write of the temporary file
	// fail (EFBIG) after some bytes are written: the step a full disk or a crash would cut.
	const auto deep = scratch / std::string(200, 'd');
	fs::create_directory(deep);
	struct rlimit old {};
	ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
	// The default action of SIGXFSZ ends the process. Ignored, it lets the write return an error
	// the store can handle.
	const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
	struct rlimit small = old;
	// The new entry's path alone has a 200-character component, far more than the 16 bytes of
	// room: a 300-byte file would give a limit of 316, while the new document needs over 500. Only
	// the soft limit is lowered, so it can be raised again.
	small.rlim_cur = before.contents.size() + 16;
	ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
	// The result is kept and checked later, because the limit holds for every file this process
	// writes, and should be lifted before anything is reported.
	const bool added = store->addBookmark(URL::fileURL(deep));
	::setrlimit(RLIMIT_FSIZE, &old);
	std::signal(SIGXFSZ, oldHandler);

	EXPECT_TRUE(added) << "the entry is in memory even though the file could not be written";
	EXPECT_EQ(store->urls(), urlsOf({ a, deep }));
	EXPECT_EQ(fileState(file), before);
	// A second store sees the disk alone, so it lacks the entry that the first still holds in
	// memory.
	EXPECT_EQ(Bookmark::make(URL::fileURL(file))->urls(), urlsOf({ a }));
	for (const auto &entry : fs::directory_iterator(scratch.path()))
		EXPECT_FALSE(entry.path().filename().string().starts_with("..bookmark")) << "temporary left behind";

	// The next save writes what memory holds.
	ASSERT_TRUE(store->addBookmark(URL::fileURL(b)));
	EXPECT_EQ(Bookmark::make(URL::fileURL(file))->urls(), urlsOf({ a, deep, b }));
}

TEST_F(BookmarkStore, AStoreReachedThroughALinkIsWrittenBesideItsTarget)
{
	const auto real = scratch / "real";
	fs::create_directory(real);
	// The middle link is made before its target exists; the loop creates the target when it
	// reaches the chained case.
	fs::create_symlink(real / "chained.json", scratch / "middle");
	struct Case {
		const char *what;
		fs::path link;
		// Kept apart from the target because a relative text is resolved from the link's own
		// directory, and the test checks that the text itself survives a save.
		fs::path linkText;
		fs::path target;
		bool targetExists;
	};
	const Case cases[] = {
		{ "absolute link", scratch / "absolute", real / "absolute.json", real / "absolute.json", true },
		{ "relative link", scratch / "relative", "real/relative.json", real / "relative.json", true },
		{ "link to a link", scratch / "chain", "middle", real / "chained.json", true },
		{ "link to a file yet to be", scratch / "dangling", real / "new.json", real / "new.json", false },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.targetExists) {
			// Seeds the target through its real path, so finding b through the link proves that
			// the load followed it.
			ASSERT_TRUE(Bookmark::make(URL::fileURL(c.target))->addBookmark(URL::fileURL(b)));
		}
		fs::create_symlink(c.linkText, c.link);
		const auto store = Bookmark::make(URL::fileURL(c.link));
		ASSERT_FALSE(store->readError());
		EXPECT_EQ(store->urls(), c.targetExists ? urlsOf({ b }) : urlsOf({}));
		ASSERT_TRUE(store->addBookmark(URL::fileURL(a)));

		EXPECT_TRUE(fs::is_symlink(c.link)) << "the link became a file";
		EXPECT_EQ(fs::read_symlink(c.link), c.linkText);
		// Read by the target's own path: the save must have gone there, with the old entry kept
		// first.
		EXPECT_EQ(Bookmark::make(URL::fileURL(c.target))->urls(), c.targetExists ? urlsOf({ b, a }) : urlsOf({ a }));
	}
	std::set<std::string> left;
	for (const auto &entry : fs::directory_iterator(real))
		left.insert(entry.path().filename().string());
	// An exact match also rules out temporary files left beside the targets. The extra parentheses
	// keep the macro from splitting the list at its commas.
	EXPECT_EQ(left, (std::set<std::string>{ "absolute.json", "relative.json", "chained.json", "new.json" }));
}

// Each process rewrites the whole file; without a lock and a fresh read, the last writer's view
// of the store was all that remained.
TEST_F(BookmarkStore, TwoProcessesKeepEachOthersEntries)
{
	constexpr int perProcess = 25;
	// Loaded while the store is still empty; it stays unaware of the children's 50 entries until
	// it saves at the end.
	const auto stale = Bookmark::make(URL::fileURL(file));
	std::vector<fs::path> expected;
	// Serves as a starting gate: nothing is ever written to it, and the children wait in read()
	// until the last write end is closed.
	int start[2];
	ASSERT_EQ(::pipe(start), 0);
	std::vector<pid_t> children;
	for (int process = 0; process < 2; ++process) {
		std::vector<fs::path> mine;
		for (int i = 0; i < perProcess; ++i) {
			mine.push_back(scratch / ("p" + std::to_string(process) + "-" + std::to_string(i)));
			fs::create_directory(mine.back());
		}
		expected.insert(expected.end(), mine.begin(), mine.end());
		const pid_t child = ::fork();
		ASSERT_GE(child, 0);
		// The child must close its own copy of the write end, or its read would never see the end
		// of the pipe. It leaves through _exit, which skips destructors and exit handlers, so the
		// parent's fixture and test run are not torn down twice.
		if (child == 0) {
			::close(start[1]);
			char go;
			// Zero bytes read means end of file, the signal to start; an error gives -1 and makes
			// the child report failure.
			const bool started = ::read(start[0], &go, 1) == 0;
			const auto store = Bookmark::make(URL::fileURL(file));
			// In the loop the add stands left of &&, so one failure does not skip the remaining
			// directories.
			bool added = started;
			for (const auto &path : mine)
				added = store->addBookmark(URL::fileURL(path)) && added;
			::_exit(added ? 0 : 1);
		}
		children.push_back(child);
	}
	// Both load and add at once.
	::close(start[0]);
	::close(start[1]);
	for (const pid_t child : children) {
		int status = 0;
		ASSERT_EQ(::waitpid(child, &status, 0), child);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	// The two children interleave freely, so only the set of entries is predictable. The list is
	// taken by value, leaving the caller's order alone.
	const auto sorted = [](std::vector<URL> urls) {
		std::ranges::sort(urls, {}, &URL::absoluteString);
		return urls;
	};
	std::vector<URL> wanted;
	for (const auto &path : expected)
		wanted.push_back(URL::fileURL(path));
	EXPECT_EQ(sorted(Bookmark::make(URL::fileURL(file))->urls()), sorted(wanted));

	// A store loaded before both keeps their entries when it saves, and removes only its own change.
	ASSERT_TRUE(stale->addBookmark(URL::fileURL(a)));
	ASSERT_TRUE(stale->addBookmark(URL::fileURL(b)));
	ASSERT_TRUE(stale->removeBookmark(URL::fileURL(a)));
	// Of the two changes made by the stale store only b remains, which brings the total to 51.
	wanted.push_back(URL::fileURL(b));
	EXPECT_EQ(sorted(Bookmark::make(URL::fileURL(file))->urls()), sorted(wanted));
}

// A write killed before its rename leaves a temporary file, which the next load removes; names
// that only look alike stay.
TEST_F(BookmarkStore, LoadingRemovesTemporariesOfKilledWrites)
{
	ASSERT_TRUE(Bookmark::make(URL::fileURL(file))->addBookmark(URL::fileURL(a)));
	const char *leftovers[] = { "..bookmark.a1B2c3", "..bookmark.zzzzzz" };
	// Each differs from a temporary's name in one way: five characters instead of six at the end,
	// an added extension, one leading dot instead of two, and a hyphen among the six.
	const char *kept[] = { "..bookmark.a1B2c", "..bookmark.a1B2c3.txt", ".bookmark.a1B2c3", "..bookmark.a-B2c3" };
	for (const char *name : leftovers)
		writeFile(scratch / name, "half a store");
	for (const char *name : kept)
		writeFile(scratch / name, "somebody's");
	EXPECT_EQ(Bookmark::make(URL::fileURL(file))->urls(), urlsOf({ a }));
	for (const char *name : leftovers)
		EXPECT_FALSE(fs::exists(scratch / name)) << name;
	for (const char *name : kept)
		EXPECT_TRUE(fs::exists(scratch / name)) << name;
}

TEST(BookmarkStoreOnFat, WorksWithoutUnnamedFilesOrHardLinks)
{
	FatMount fat;
	if (!fat.mounted())
		GTEST_SKIP() << "no FAT through FUSE here (fusefat, mkfs.fat and /dev/fuse are needed)";
	// The bookmarked directory lies outside the FAT mount; only the store file is put to the test
	// there.
	ScratchDirectory scratch;
	const auto file = fat.path() / ".bookmark";
	const auto a = scratch / "a";
	fs::create_directory(a);
	{
		const auto store = Bookmark::make(URL::fileURL(file));
		ASSERT_FALSE(store->readError());
		EXPECT_TRUE(fs::exists(file));
		EXPECT_TRUE(store->addBookmark(URL::fileURL(a)));
	}
	// Planted after the first store is gone, so that the load on the next line has a leftover to
	// remove.
	writeFile(fat.path() / "..bookmark.a1B2c3", "half a store");
	EXPECT_EQ(Bookmark::make(URL::fileURL(file))->urls(), urlsOf({ a }));
	std::set<std::string> names;
	for (const auto &entry : fs::directory_iterator(fat.path()))
		names.insert(entry.path().filename().string());
	EXPECT_EQ(names, std::set<std::string>{ ".bookmark" });
}

TEST_F(BookmarkStore, BookmarkExistsForAnyReachableItem)
{
	// This plain file is named "file"; the fixture's member of that name is the store's path,
	// which must stay absent.
	writeFile(scratch / "file", "x");
	EXPECT_TRUE(Bookmark::bookmarkExists(URL::fileURL(a)));
	EXPECT_TRUE(Bookmark::bookmarkExists(URL::fileURL(scratch / "file")));
	EXPECT_FALSE(Bookmark::bookmarkExists(URL::fileURL(scratch / "missing")));
	EXPECT_FALSE(fs::exists(file)) << "no store is read or written";
}

TEST(Locations, SupportDirectoryFollowsXdgThenHome)
{
	ScratchDirectory scratch;
	const auto name = applicationName();
	{
		EnvironmentOverride xdg("XDG_DATA_HOME", (scratch / "data").string());
		// HOME is set as well, to show that XDG_DATA_HOME wins when both are usable.
		EnvironmentOverride home("HOME", (scratch / "home").string());
		EXPECT_EQ(supportDirectory(), URL::fileURL(scratch / "data" / name));
		struct stat status {};
		ASSERT_EQ(::stat((scratch / "data" / name).c_str(), &status), 0);
		EXPECT_EQ(status.st_mode & 07777, 0700u);
		// The missing parent was created on the way and must be just as private as the
		// application's directory.
		ASSERT_EQ(::stat((scratch / "data").c_str(), &status), 0);
		EXPECT_EQ(status.st_mode & 07777, 0700u);
	}
	// A relative XDG_DATA_HOME is ignored, as the XDG rules ask.
	for (const std::optional<std::string> &xdgValue : { std::optional<std::string>("relative/data"),
							    std::optional<std::string>() }) {
		EnvironmentOverride xdg("XDG_DATA_HOME", xdgValue);
		EnvironmentOverride home("HOME", (scratch / "home").string());
		EXPECT_EQ(supportDirectory(), URL::fileURL(scratch / "home" / ".local" / "share" / name));
	}
	EXPECT_TRUE(fs::is_directory(scratch / "home" / ".local" / "share" / name));
	// Checked against the working directory, where a relative value would have been created.
	EXPECT_FALSE(fs::exists("relative"));
}

TEST(Locations, ApplicationNameIsOnePathComponent)
{
	for (const char *bad : { "", ".", "..", "a/b", "/abs" })
		EXPECT_FALSE(setApplicationName(bad)) << bad;
	// The explicit length keeps the zero byte inside the view; a plain literal would end after "a"
	// and be a valid name.
	EXPECT_FALSE(setApplicationName(std::string_view("a\0b", 3)));
	// Has to come before the successful call below: it also shows that the refused names changed
	// nothing.
	EXPECT_EQ(applicationName(), "KXMediaKitBookmarkTests") << "the program name by default";
	EXPECT_TRUE(setApplicationName("Viewer"));
	EXPECT_EQ(applicationName(), "Viewer");
}

TEST(Locations, TempURLIsANewUnusedNameInTheTemporaryDirectory)
{
	ScratchDirectory scratch;
	EnvironmentOverride tmpdir("TMPDIR", scratch.path().string());
	const auto first = tempURL();
	EXPECT_EQ(first.deletingLastPathComponent(), URL::fileURL(scratch.path()));
	const auto name = first.lastPathComponent();
	ASSERT_TRUE(KXBase::UUID::fromString(name));
	// Formatting the parsed UUID must give back the same text, which fixes the letter case as well
	// as the value.
	EXPECT_EQ(KXBase::UUID::fromString(name)->uuidString(), name) << "upper case";
	EXPECT_FALSE(fs::exists(first.path()));
	EXPECT_NE(tempURL(), first);

	// Laid over the first override; a relative directory is passed over in favour of /tmp.
	EnvironmentOverride relative("TMPDIR", "relative");
	EXPECT_EQ(tempURL().deletingLastPathComponent(), URL::fileURL("/tmp"));
}

TEST(DefaultStore, LivesInTheSupportDirectory)
{
	ScratchDirectory scratch;
	// Must be set before the first call of defaultStore() in this process, since later calls
	// return the same store with the location it already has.
	EnvironmentOverride xdg("XDG_DATA_HOME", scratch.path().string());
	const auto &store = Bookmark::defaultStore();
	EXPECT_EQ(store, Bookmark::defaultStore());
	EXPECT_EQ(store->bookmarkURL(), URL::fileURL(scratch / applicationName() / ".bookmark"));
	EXPECT_FALSE(store->readError());
	EXPECT_TRUE(fs::exists(scratch / applicationName() / ".bookmark"));
}
