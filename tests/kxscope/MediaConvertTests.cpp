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
		ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
		directory = pattern;
		const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "
					    "testsrc2=size=160x120:rate=30 -t 1 -c:v libx264 -preset ultrafast -y '" +
					    (directory / "clip.mov").string() + "'";
		ASSERT_EQ(std::system(command.c_str()), 0);
	}
	void TearDown() override { fs::remove_all(directory); }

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
		const std::string make = "head -c 20736000 /dev/urandom | ffmpeg -nostdin -hide_banner -loglevel error "
					 "-f rawvideo -pix_fmt yuv420p -s 640x360 -r 30 -i - -c:v libx264 -preset ultrafast "
					 "-crf 30 -y '" + clip + "'";
		ASSERT_EQ(std::system(make.c_str()), 0);
		const std::string repeat = "ffmpeg -nostdin -hide_banner -loglevel error -stream_loop 9 -i '" + clip +
					   "' -c copy -y '" + path(name) + "'";
		ASSERT_EQ(std::system(repeat.c_str()), 0);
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
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.source.ends_with(".txt"))
			fs::copy_file(path("clip.mov"), c.source);
		ToolProcess tool({ "media", "convert", c.source, c.destination });
		EXPECT_EQ(tool.wait(), c.status);
		EXPECT_NE(tool.errors().find(c.message), std::string::npos) << tool.errors();
	}
	EXPECT_EQ(contents(path("taken.mp4")), "precious");
	EXPECT_EQ(names(), (std::set<std::string>{ "clip.mov", "clip.txt", "taken.mp4" }));
}

// However early or late the ^C lands, the tool leaves either the whole file or nothing.
TEST_F(KxscopeMediaConvert, AnInterruptLeavesNoPartialFile)
{
	ToolProcess tool({ "media", "convert", path("clip.mov"), path("out.mp4") });
	tool.signal(SIGINT);
	const int status = tool.wait();
	if (status == 0)
		EXPECT_EQ(names(), (std::set<std::string>{ "clip.mov", "out.mp4" }));
	else
		EXPECT_EQ(names(), std::set<std::string>{ "clip.mov" });
}

TEST_F(KxscopeMediaConvert, AnInterruptDuringTheExportCancelsIt)
{
	makeLongMovie("long.mov");
	ToolProcess tool({ "media", "convert", path("long.mov"), path("out.mp4") });
	// The hidden file beside the destination shows that the export runs.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (!hasHiddenFile() && !fs::exists(path("out.mp4")) && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::microseconds(200));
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
