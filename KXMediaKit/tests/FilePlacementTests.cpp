/*
 * Runs placeData, placeCopy, PendingFile and removeStalePendingFiles against real directories and
 * checks the path or error they return together with what is on disk afterwards. Fixture tests
 * compare the complete listing of a private directory, so a stray temporary file fails them as
 * surely as a wrong result. The later tests bring in other writers: a held lock, a forked process
 * that gets killed, and threads saving under one name. There the order matters, since a pending
 * file must survive cleanup while its writer lives and go once it has died.
 */
#include "ScratchDirectory.h"
#include "files/FilePlacement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

using KXMediaKit::NameConflict;
using KXMediaKit::PendingFile;
namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture object for each TEST_F, so every test starts with an empty
// directory of its own and may assert on the full listing.
class FilePlacement : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// mkdtemp replaces the X characters in place, so it needs this writable string, and the
		// real path can be read from it only after the call.
		std::string pattern = (fs::temp_directory_path() / "kx-placement-XXXXXX").string();
		ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
		directory = pattern;
	}
	void TearDown() override { fs::remove_all(directory); }

	static std::string contents(const fs::path &path)
	{
		std::ifstream in(path, std::ios::binary);
		// A file that can't be opened reads as an empty string, not as a failure.
		return std::string(std::istreambuf_iterator<char>(in), {});
	}
	static void writeFile(const fs::path &path, std::string_view text)
	{
		// The temporary stream is destroyed at the end of the statement, so the bytes are flushed
		// and the file closed before a caller goes on. An existing file is truncated, and a
		// symbolic link is followed.
		std::ofstream(path, std::ios::binary) << text;
	}
	// Every name in the directory, hidden ones included, so leftovers show.
	std::set<std::string> names() const
	{
		std::set<std::string> result;
		for (const auto &entry : fs::directory_iterator(directory))
			result.insert(entry.path().filename().string());
		return result;
	}

	fs::path directory;
};

// The span only borrows the text, which must outlive its use. A temporary string passed within a
// call's arguments lives until that call returns.
std::span<const std::uint8_t> bytesOf(std::string_view text)
{
	return { reinterpret_cast<const std::uint8_t *>(text.data()), text.size() };
}

} // namespace

TEST_F(FilePlacement, TakenNamesGetANumberBeforeTheLastExtension)
{
	struct Case {
		const char *wanted;
		const char *first;
		const char *second;
	};
	// Only the last extension counts, so clip.tar.gz becomes clip.tar-1.gz, and the leading dot of
	// .hidden starts a name, not an extension.
	const Case cases[] = {
		{ "snap.png", "snap-1.png", "snap-2.png" },
		{ "noextension", "noextension-1", "noextension-2" },
		{ ".hidden", ".hidden-1", ".hidden-2" },
		{ "clip.tar.gz", "clip.tar-1.gz", "clip.tar-2.gz" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.wanted);
		writeFile(directory / c.wanted, "original");
		auto first = KXMediaKit::placeData(directory / c.wanted, bytesOf("one"), NameConflict::appendNumber);
		// By now both the wanted name and its -1 variant are taken, so the search has to go on to
		// -2.
		auto second = KXMediaKit::placeData(directory / c.wanted, bytesOf("two"), NameConflict::appendNumber);
		ASSERT_TRUE(first) << first.error().message();
		ASSERT_TRUE(second) << second.error().message();
		EXPECT_EQ(*first, directory / c.first);
		EXPECT_EQ(*second, directory / c.second);
		EXPECT_EQ(contents(directory / c.wanted), "original");
		EXPECT_EQ(contents(*first), "one");
		EXPECT_EQ(contents(*second), "two");
	}
	// The four cases share one directory: 4 originals plus 4 x 2 numbered files make 12.
	EXPECT_EQ(names().size(), 12u) << "no temporary file may be left behind";
}

TEST_F(FilePlacement, AFreeNameIsUsedAsItIsWithTheUsualMode)
{
	// The umask belongs to the whole process, so it is put back right after the call, before an
	// assertion can leave the test.
	const mode_t previous = ::umask(027);
	auto placed = KXMediaKit::placeData(directory / "a.jpeg", bytesOf("jpeg bytes"), NameConflict::fail);
	::umask(previous);
	ASSERT_TRUE(placed) << placed.error().message();
	EXPECT_EQ(*placed, directory / "a.jpeg");
	EXPECT_EQ(contents(*placed), "jpeg bytes");
	struct stat status {};
	ASSERT_EQ(::stat(placed->c_str(), &status), 0);
	// 0666 without the bits of 027 is 0640. Masking with 07777 drops the file type but would still
	// show a stray set-id or sticky bit.
	EXPECT_EQ(status.st_mode & 07777, 0640u);
	EXPECT_EQ(names(), std::set<std::string>{ "a.jpeg" });
}

TEST_F(FilePlacement, AFileThatIsThereIsNeverTouched)
{
	writeFile(directory / "target", "precious");
	writeFile(directory / "taken.mov", "existing movie");
	fs::create_symlink("target", directory / "link.mov");
	// The link's target doesn't exist, so a check that follows links would call this name free;
	// the link itself must count as taking it.
	fs::create_symlink("nowhere", directory / "dangling.mov");

	for (const char *name : { "taken.mov", "link.mov", "dangling.mov" }) {
		SCOPED_TRACE(name);
		auto placed = KXMediaKit::placeData(directory / name, bytesOf("new"), NameConflict::fail);
		ASSERT_FALSE(placed);
		EXPECT_EQ(placed.error(), std::errc::file_exists);
	}
	// Unchanged text here shows that nothing was written through link.mov.
	EXPECT_EQ(contents(directory / "target"), "precious");
	EXPECT_EQ(contents(directory / "taken.mov"), "existing movie");
	EXPECT_EQ(fs::read_symlink(directory / "link.mov"), "target");
	EXPECT_EQ(fs::read_symlink(directory / "dangling.mov"), "nowhere");
	EXPECT_EQ(names(), (std::set<std::string>{ "target", "taken.mov", "link.mov", "dangling.mov" }));

	auto copied = KXMediaKit::placeCopy(directory / "target", directory / "taken.mov", NameConflict::fail);
	ASSERT_FALSE(copied);
	EXPECT_EQ(contents(directory / "taken.mov"), "existing movie");
}

TEST_F(FilePlacement, FailuresLeaveNothingBehind)
{
	fs::create_directory(directory / "folder.mov");
	struct Case {
		const char *what;
		bool copy;
		fs::path source;
		fs::path destination;
		std::errc error;
	};
	// The source matters only where copy is true; the placeData rows merely fill the field. With
	// appendNumber, these errors must come back as they are instead of leading to another name.
	const Case cases[] = {
		{ "missing source", true, directory / "none.mov", directory / "out.mov", std::errc::no_such_file_or_directory },
		{ "directory as source", true, directory / "folder.mov", directory / "out.mov", std::errc::invalid_argument },
		{ "missing directory", false, directory / "folder.mov", directory / "gone" / "out.mov",
		  std::errc::no_such_file_or_directory },
		{ "no file name", false, directory / "folder.mov", directory / "..", std::errc::invalid_argument },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		auto placed = c.copy ? KXMediaKit::placeCopy(c.source, c.destination, NameConflict::appendNumber)
				     : KXMediaKit::placeData(c.destination, bytesOf("x"), NameConflict::appendNumber);
		ASSERT_FALSE(placed);
		EXPECT_EQ(placed.error(), c.error);
	}
	EXPECT_EQ(names(), std::set<std::string>{ "folder.mov" });

	// Each pending file is destroyed at the end of the loop body without place() being called,
	// which must leave no name under either kind of storage.
	for (auto storage : { PendingFile::Storage::preferUnnamed, PendingFile::Storage::reopenable }) {
		auto pending = PendingFile::create(directory / "abandoned.mp4", storage);
		ASSERT_TRUE(pending);
		// The result of write tests true on failure, so false is success here.
		ASSERT_FALSE(pending->write(bytesOf("half a movie")));
	}
	EXPECT_EQ(names(), std::set<std::string>{ "folder.mov" });
}

// What a muxer's second pass does: reopen the output by a path and rewrite it; the file stays
// unnamed meanwhile where the file system allows.
TEST_F(FilePlacement, AReopenableFileCanBeRewrittenByPathBeforePlacing)
{
	auto pending = PendingFile::create(directory / "movie.mp4", PendingFile::Storage::reopenable);
	ASSERT_TRUE(pending);
	EXPECT_TRUE(pending->temporaryPath().empty()) << "O_TMPFILE works here";
	EXPECT_TRUE(names().empty());
	// This opens the file a second time, truncates it and closes it, and the text must then be
	// what place() publishes.
	writeFile(pending->reopenPath(), "rewritten by path");

	auto placed = pending->place(NameConflict::fail);
	ASSERT_TRUE(placed) << placed.error().message();
	EXPECT_EQ(contents(*placed), "rewritten by path");
	EXPECT_EQ(names(), std::set<std::string>{ "movie.mp4" });
}

TEST_F(FilePlacement, OnlyStalePendingFilesOfOurPatternAreRemoved)
{
	struct Case {
		const char *name;
		const char *content;
		bool removed;
	};
	// Most kept rows break one part of the pattern: a random part of eight letters or digits, a
	// leading dot, a stem, a known extension. The .young row fits by name and is kept while empty.
	// The first row has a dot within its stem, so the random part has to be found from the end.
	const Case cases[] = {
		{ ".20261225083000.123.AbCdEfGh.png", "half a picture", true },
		{ ".clip.12345678.mp4", "half a movie", true },
		{ ".snap.AbCdEfG.png", "seven letters", false },
		{ ".snap.AbCdEfGh.txt", "not a type of ours", false },
		{ "snap.AbCdEfGh.png", "not hidden", false },
		{ ".snap.Ab-dEfGh.png", "not a random part", false },
		{ ".AbCdEfGh.png", "no stem", false },
		{ ".young.AbCdEfGh.png", "", false },
	};
	for (const Case &c : cases)
		writeFile(directory / c.name, c.content);
	// A directory and a symbolic link with fitting names must stay too, as must the link's target.
	fs::create_directory(directory / ".folder.AbCdEfGh.png");
	writeFile(directory / "target.png", "a link's target");
	fs::create_symlink("target.png", directory / ".link.AbCdEfGh.png");
	// A live writer in another process holds its file locked.
	writeFile(directory / ".held.AbCdEfGh.png", "being written");
	// flock locks belong to the open file description, so another open of this file meets the lock
	// even within the same process. The descriptor stays open until the cleanup has returned.
	const int held = ::open((directory / ".held.AbCdEfGh.png").c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(held, 0);
	ASSERT_EQ(::flock(held, LOCK_EX), 0);

	KXMediaKit::removeStalePendingFiles(directory, [](std::string_view extension) {
		return extension == "png" || extension == "mp4";
	});
	::close(held);
	for (const Case &c : cases)
		EXPECT_EQ(fs::exists(directory / c.name), !c.removed) << c.name;
	// symlink_status looks at the link itself, so its result doesn't depend on whether target.png
	// survived.
	for (const char *name : { ".folder.AbCdEfGh.png", ".link.AbCdEfGh.png", "target.png", ".held.AbCdEfGh.png" })
		EXPECT_TRUE(fs::exists(fs::symlink_status(directory / name))) << name;
}

TEST(FilePlacementOnFat, AKilledWritersHiddenFileIsRemovedOnceItsProcessIsGone)
{
	FatMount fat;
	if (!fat.mounted())
		GTEST_SKIP() << "no FAT through FUSE here (fusefat, mkfs.fat and /dev/fuse are needed)";
	const fs::path directory = fat.path();
	auto saved = KXMediaKit::placeData(directory / "snap.png", bytesOf("a picture"), NameConflict::appendNumber);
	ASSERT_TRUE(saved) << saved.error().message();
	auto again = KXMediaKit::placeData(directory / "snap.png", bytesOf("another"), NameConflict::appendNumber);
	ASSERT_TRUE(again) << again.error().message();
	EXPECT_EQ(again->filename(), "snap-1.png");

	// The pipe makes the parent wait until the child has written its file; otherwise the first
	// listing could come too early.
	int ready[2];
	ASSERT_EQ(::pipe(ready), 0);
	const pid_t writer = ::fork();
	ASSERT_GE(writer, 0);
	if (writer == 0) {
		auto pending = PendingFile::create(directory / "clip.mp4");
		// The answer is 'y' only if the file was created, has a temporary name and took the bytes
		// without an error.
		const bool written = pending && !pending->temporaryPath().empty() && !pending->write(bytesOf("half a movie"));
		const char answer = written ? 'y' : 'n';
		std::ignore = ::write(ready[1], &answer, 1);
		// The child must not return into the test runner, and staying in this scope keeps its
		// pending file open until the kill.
		for (;;)
			::pause();
	}
	::close(ready[1]);
	char answer = 0;
	// With the parent's write end closed, a child that died early gives end of file and a count of
	// 0 instead of blocking this read.
	ASSERT_EQ(::read(ready[0], &answer, 1), 1);
	::close(ready[0]);
	const auto ours = [](std::string_view extension) { return extension == "mp4"; };
	const auto hiddenFiles = [&] {
		std::set<std::string> hidden;
		for (const auto &entry : fs::directory_iterator(directory))
			if (entry.path().filename().string().starts_with("."))
				hidden.insert(entry.path().filename().string());
		return hidden;
	};
	EXPECT_EQ(answer, 'y') << "a hidden name, written";
	EXPECT_EQ(hiddenFiles().size(), 1u);
	KXMediaKit::removeStalePendingFiles(directory, ours);
	EXPECT_EQ(hiddenFiles().size(), 1u) << "its writer still runs";

	::kill(writer, SIGKILL);
	int status = 0;
	// kill only sends the signal. Waiting makes sure the process has ended and its descriptors are
	// closed before the next cleanup.
	ASSERT_EQ(::waitpid(writer, &status, 0), writer);
	EXPECT_EQ(hiddenFiles().size(), 1u) << "what a killed save leaves";
	KXMediaKit::removeStalePendingFiles(directory, ours);
	EXPECT_TRUE(hiddenFiles().empty());
}

// Both go through the file in pieces; an odd size leaves a short last one.
TEST_F(FilePlacement, LargeFilesArriveWhole)
{
	std::string big(5 * 1024 * 1024 + 17, '\0');
	// A fixed seed gives the same bytes on every run, and random content would reveal pieces that
	// were swapped or repeated.
	std::mt19937 generator(7);
	std::ranges::generate(big, [&] { return char(generator()); });
	writeFile(directory / "big.mkv", big);
	auto copied = KXMediaKit::placeCopy(directory / "big.mkv", directory / "copy.mkv", NameConflict::fail);
	ASSERT_TRUE(copied) << copied.error().message();
	// Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of binary data.
	EXPECT_TRUE(contents(*copied) == big);

	auto written = KXMediaKit::placeData(directory / "big.png", bytesOf(big), NameConflict::fail);
	ASSERT_TRUE(written) << written.error().message();
	EXPECT_TRUE(contents(*written) == big);
}

TEST_F(FilePlacement, ConcurrentSavesUnderOneNameAllSurvive)
{
	constexpr int writers = 8;
	// Sized before the threads start, so each one assigns only its own element and no lock is
	// needed.
	std::vector<fs::path> placed(writers);
	std::vector<std::thread> threads;
	for (int i = 0; i < writers; ++i) {
		// The index is captured by value because the loop changes it while threads run.
		threads.emplace_back([&, i] {
			auto result = KXMediaKit::placeData(directory / "same.png", bytesOf(std::to_string(i)),
							    NameConflict::appendNumber);
			if (result)
				placed[i] = *result;
		});
	}
	for (std::thread &thread : threads)
		thread.join();
	std::set<std::string> texts;
	for (const fs::path &path : placed)
		texts.insert(contents(path));
	EXPECT_EQ(texts.size(), std::size_t(writers));
	// A failed save leaves an empty path, which reads as "" and still counts as one distinct text;
	// the number of names shows that eight files really exist.
	EXPECT_EQ(names().size(), std::size_t(writers));
}
