/*
 * Runs the tool's media convert on movies made with ffmpeg and checks the exit status, the
 * messages and above all what is left in the directory. Each test gets a fresh scratch directory
 * holding a one-second clip.mov, and compares the full list of names afterwards, so a stray
 * temporary file fails it. The interrupt and kill tests need an export that is still running: they
 * make a long movie, start the tool, poll until it is seen writing and only then send the signal.
 * As the export may still win that race, they accept a finished file too.
 */
#include "ToolProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Reads the file byte for byte. A file that cannot be opened gives an empty string, not an error.
std::string contents(const fs::path &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

class KxscopeMediaConvert : public ::testing::Test
{
protected:
	void SetUp() override
	{
		std::string pattern = (fs::temp_directory_path() / "kx-tool-convert-XXXXXX").string();
		// A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without
		// its directory or its clip.
		ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
		directory = pattern;
		const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "
					    "testsrc2=size=160x120:rate=30 -t 1 -c:v libx264 -preset ultrafast -y '" +
					    (directory / "clip.mov").string() + "'";
		ASSERT_EQ(std::system(command.c_str()), 0);
	}
	void TearDown() override { fs::remove_all(directory); }

	// Includes hidden files, so leftovers show up. A set is used because directory_iterator gives
	// no fixed order.
	std::set<std::string> names() const
	{
		std::set<std::string> result;
		for (const auto &entry : fs::directory_iterator(directory))
			result.insert(entry.path().filename().string());
		return result;
	}
	std::string path(const char *name) const { return (directory / name).string(); }

	// About 70 MB of noise in H.264, long enough to re-wrap that a signal can land in the middle:
	// ten copies of a short clip end to end.
	void makeLongMovie(const char *name) const
	{
		const std::string clip = (directory / "noise.mov").string();
		// One yuv420p frame of 640x360 takes 640 * 360 * 1.5 = 345600 bytes, so 20736000 bytes
		// make 60 frames, two seconds at 30 frames per second. Random input hardly compresses,
		// which keeps the file large.
		const std::string make = "head -c 20736000 /dev/urandom | ffmpeg -nostdin -hide_banner -loglevel error "
					 "-f rawvideo -pix_fmt yuv420p -s 640x360 -r 30 -i - -c:v libx264 -preset ultrafast "
					 "-crf 30 -y '" +
					 clip + "'";
		ASSERT_EQ(std::system(make.c_str()), 0);
		// -stream_loop 9 repeats the input nine times after the first pass: ten copies, about 20
		// seconds. Copying the stream avoids encoding it again.
		const std::string repeat = "ffmpeg -nostdin -hide_banner -loglevel error -stream_loop 9 -i '" + clip +
					   "' -c copy -y '" + path(name) + "'";
		ASSERT_EQ(std::system(repeat.c_str()), 0);
		// The tests compare names() exactly, so the short clip must not stay behind.
		fs::remove(clip);
	}
	bool hasHiddenFile() const
	{
		for (const auto &entry : fs::directory_iterator(directory)) {
			if (entry.path().filename().string().starts_with("."))
				return true;
		}
		return false;
	}
	// Whether the tool writes its output: a hidden file beside the destination, or an unnamed one
	// (O_TMPFILE, "<directory>/#<inode> (deleted)" among its descriptors).
	bool writesOutput(const ToolProcess &tool) const
	{
		if (hasHiddenFile())
			return true;
		// The process may already be gone. With an error code the iterator then starts at its end
		// and the loop is skipped, where the other overload would throw.
		std::error_code error;
		for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(tool.pid()) + "/fd", error)) {
			// A descriptor can be closed between listing and reading it. The target is then empty
			// and matches nothing.
			std::error_code unreadable;
			const std::string target = fs::read_symlink(entry.path(), unreadable).string();
			// The "#" belongs to the prefix: without it the open source movie, which lies in the
			// same directory, would count as output.
			if (target.starts_with((directory / "#").string()))
				return true;
		}
		return false;
	}
	// Whether the export was seen writing before it finished.
	bool waitForOutput(const ToolProcess &tool, const char *destination) const
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		while (!writesOutput(tool) && std::chrono::steady_clock::now() < deadline) {
			// A destination that exists while nothing is being written means the export has
			// finished, so waiting on would only run into the deadline.
			if (fs::exists(path(destination)))
				return false;
			// Kept short so that a brief export is not missed between two looks.
			std::this_thread::sleep_for(std::chrono::microseconds(200));
		}
		// Looks again, because the loop also ends at the deadline, and the export may have
		// finished since the last look.
		return writesOutput(tool);
	}

	fs::path directory;
};

} // namespace

TEST_F(KxscopeMediaConvert, ReWrapsAMovieAndPrintsTheNewPath)
{
	ToolProcess tool({ "media", "convert", path("clip.mov"), path("clip.mkv") });
	EXPECT_EQ(tool.wait(), 0) << tool.errors();
	ASSERT_EQ(tool.lines().size(), 1u);
	EXPECT_EQ(tool.lines()[0], path("clip.mkv"));
	EXPECT_EQ(contents(path("clip.mkv")).substr(0, 4), "\x1A\x45\xDF\xA3") << "a Matroska file";
	EXPECT_EQ(tool.errors(), "") << "no progress bar when stderr is no terminal";
}

TEST_F(KxscopeMediaConvert, RefusalsSayWhyAndWriteNothing)
{
	std::ofstream(path("taken.mp4")) << "precious";
	// A concat list that names the movie beside it.
	std::ofstream(path("holiday.mov")) << "ffconcat version 1.0\nfile 'clip.mov'\n";
	struct Case {
		const char *what;
		std::string source;
		std::string destination;
		int status;
		std::string message;
	};
	const Case cases[] = {
		{ "taken destination", path("clip.mov"), path("taken.mp4"), 1, "exists" },
		{ "missing source", path("none.mov"), path("out.mp4"), 1, "none.mov: No such file or directory" },
		{ "missing destination folder", path("clip.mov"), path("gone/out.mp4"), 1, "the folder " + path("gone") + " does not exist" },
		{ "not a movie type", path("clip.txt"), path("out.mp4"), 2, "names no movie type" },
		// FFmpeg's reason, without --verbose.
		{ "H.264 into WebM", path("clip.mov"), path("out.webm"), 1, "webm cannot hold h264" },
		{ "a playlist named as a movie", path("holiday.mov"), path("holiday.mkv"), 1, "as a movie" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// The .txt source is a copy of the real clip, so only its name can be the reason for the
		// refusal. It also explains clip.txt in the final list.
		if (c.source.ends_with(".txt"))
			fs::copy_file(path("clip.mov"), c.source);
		ToolProcess tool({ "media", "convert", c.source, c.destination });
		EXPECT_EQ(tool.wait(), c.status);
		EXPECT_NE(tool.errors().find(c.message), std::string::npos) << tool.errors();
	}
	EXPECT_EQ(contents(path("taken.mp4")), "precious");
	EXPECT_EQ(names(), (std::set<std::string>{ "clip.mov", "clip.txt", "holiday.mov", "taken.mp4" }));
}

// However early or late the ^C lands, the tool leaves either the whole file or nothing.
TEST_F(KxscopeMediaConvert, AnInterruptLeavesNoPartialFile)
{
	ToolProcess tool({ "media", "convert", path("clip.mov"), path("out.mp4") });
	tool.signal(SIGINT);
	const int status = tool.wait();
	// The signal may come before the tool is ready to handle it, so no particular failure status
	// is expected, only that status and files agree.
	if (status == 0)
		EXPECT_EQ(names(), (std::set<std::string>{ "clip.mov", "out.mp4" }));
	else
		EXPECT_EQ(names(), std::set<std::string>{ "clip.mov" });
}

TEST_F(KxscopeMediaConvert, AnInterruptDuringTheExportCancelsIt)
{
	makeLongMovie("long.mov");
	ToolProcess tool({ "media", "convert", path("long.mov"), path("out.mp4") });
	// The result is not needed: the exit status below tells whether the export was finished or
	// cancelled.
	waitForOutput(tool, "out.mp4");
	tool.signal(SIGINT);
	const int status = tool.wait();
	if (status == 0) {
		// The export was done before the signal came.
		EXPECT_EQ(names(), (std::set<std::string>{ "clip.mov", "long.mov", "out.mp4" }));
		return;
	}
	EXPECT_EQ(status, 1);
	EXPECT_NE(tool.errors().find("cancelled"), std::string::npos) << tool.errors();
	EXPECT_EQ(names(), (std::set<std::string>{ "clip.mov", "long.mov" }));
}

// A killed export has no chance to clean up: its output must never have had a name.
TEST_F(KxscopeMediaConvert, AKilledExportLeavesNoFileBehind)
{
	makeLongMovie("long.mov");
	const std::string toMatroska = "ffmpeg -nostdin -hide_banner -loglevel error -i '" + path("long.mov") +
				       "' -c copy -y '" + path("long.mkv") + "'";
	ASSERT_EQ(std::system(toMatroska.c_str()), 0);
	for (const char *destination : { "out.mp4", "out.m4v", "out.mov", "out.avi" }) {
		SCOPED_TRACE(destination);
		// The .mov destination reads the Matroska copy, so that each case changes the container.
		const std::string source = fs::path(destination).extension() == ".mov" ? path("long.mkv") : path("long.mov");
		ToolProcess tool({ "media", "convert", source, path(destination) });
		const bool running = waitForOutput(tool, destination);
		tool.signal(SIGKILL);
		tool.wait();
		// A finished output has to be removed, or it would show up in the names compared for the
		// next destination.
		if (!running) {
			// Done before the signal came; nothing to show.
			fs::remove(path(destination));
			continue;
		}
		EXPECT_EQ(names(), (std::set<std::string>{ "clip.mov", "long.mov", "long.mkv" }));
	}
}
