#include "ToolProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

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
		const char *message;
	};
	const Case cases[] = {
		{ "taken destination", path("clip.mov"), path("taken.mp4"), 1, "exists" },
		{ "missing source", path("none.mov"), path("out.mp4"), 1, "no file exists" },
		{ "not a movie type", path("clip.txt"), path("out.mp4"), 2, "names no movie type" },
		{ "H.264 into WebM", path("clip.mov"), path("out.webm"), 1, "failed" },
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
