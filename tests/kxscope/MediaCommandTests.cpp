// kxscope media watch end to end: the binary watching real temporary directories, its JSON lines
// read as they are printed. XDG_DATA_HOME and HOME point into a scratch directory, so the tool's
// store never lands in the real home.
#include "ToolProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

/// Scratch directories for the tool's data and for the watched trees.
class MediaWatch : public testing::Test
{
protected:
	// Members are initialised before this body runs, so the scratch root already exists. The two
	// variables are set here, before a test starts its first tool process, so that each run finds
	// its data directory inside the root.
	MediaWatch()
	{
		fs::create_directories(root / "data");
		fs::create_directories(root / "home");
		fs::create_directories(a);
		fs::create_directories(b);
		::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
		::setenv("HOME", (root / "home").c_str(), 1);
	}
	~MediaWatch() override { fs::remove_all(root); }

	// mkdtemp replaces the six X characters in place and creates the directory, which is why the
	// pattern is a writable string and not a temporary path. The returned pointer is turned into a
	// path before that string goes away.
	static fs::path makeRoot()
	{
		std::string pattern = (fs::temp_directory_path() / "kxscope-media-XXXXXX").string();
		return ::mkdtemp(pattern.data());
	}

	// Must stay declared before a and b: members are initialised in declaration order, and both
	// paths are built from this one.
	fs::path root = makeRoot();
	fs::path a = root / "media" / "a";
	fs::path b = root / "media" / "b";
};

// Builds the whole expected line, so a comparison also fails on an extra or missing key. The order
// of the directories counts as well.
json report(const std::string &event, const std::vector<fs::path> &directories)
{
	// Starts as an array because a default json value is null: report("stopped", {}) has to
	// compare equal to an empty list.
	json paths = json::array();
	for (const auto &path : directories)
		paths.push_back(path.string());
	return { { "event", event }, { "directories", paths } };
}

} // namespace

TEST_F(MediaWatch, ReportsStartsChangesAndVanishedDirectoriesAsJsonLines)
{
	ToolProcess tool({ "media", "watch", a.string(), b.string(), "--json", "--seconds", "60" });
	// One line per step, in this order: a starts alone, an empty stopped line follows, then b
	// starts.
	EXPECT_EQ(tool.readJson(), report("started", { a }));
	EXPECT_EQ(tool.readJson(), report("stopped", {}));
	EXPECT_EQ(tool.readJson(), report("started", { b }));

	// The temporary stream is closed at the end of this statement, so the file is complete before
	// the next line is awaited.
	std::ofstream(a / "new.jpg") << "x";
	EXPECT_EQ(tool.readUntilEvent("changed"), report("changed", { a }));

	fs::remove_all(b);
	ASSERT_EQ(tool.readUntilEvent("stopped"), report("stopped", { b }));
	// readJson takes the very next line, so removed has to follow stopped directly.
	EXPECT_EQ(tool.readJson(), report("removed", { b }));

	tool.signal(SIGINT);
	EXPECT_EQ(tool.wait(), 0) << tool.errors();
	// The tool's own store, left empty; the default store and the real home are never touched.
	const auto store = root / "data" / "kxscope" / "media-watch.bookmark";
	ASSERT_TRUE(fs::exists(store));
	EXPECT_EQ(json::parse(std::ifstream(store))["bookmarks"], json::object());
	EXPECT_FALSE(fs::exists(root / "data" / "kxscope" / ".bookmark"));
	EXPECT_TRUE(fs::is_empty(root / "home"));
}

TEST_F(MediaWatch, TextLinesAndATimeLimit)
{
	ToolProcess tool({ "media", "watch", a.string(), "--seconds", "0.5" });
	EXPECT_EQ(tool.wait(), 0) << tool.errors();
	ASSERT_FALSE(tool.lines().empty());
	EXPECT_EQ(tool.lines().front(), "started " + a.string());
}

TEST_F(MediaWatch, AStoreLeftByAKilledRunIsNotWatched)
{
	{
		// No time limit here: the run can end only by the signal. Waiting for the started line
		// first makes sure it was really watching.
		ToolProcess killed({ "media", "watch", a.string(), "--json" });
		EXPECT_EQ(killed.readJson(), report("started", { a }));
		killed.signal(SIGKILL);
		killed.wait();
	}
	ToolProcess tool({ "media", "watch", b.string(), "--json", "--seconds", "0.5" });
	EXPECT_EQ(tool.wait(), 0) << tool.errors();
	// The whole output is compared: a directory taken over from the killed run would add a line or
	// a path.
	EXPECT_EQ(parseLines(tool.lines()), (std::vector<json>{ report("started", { b }) }));
}

TEST_F(MediaWatch, RefusesWhatIsNoDirectory)
{
	std::ofstream(root / "file") << "x";
	struct Case {
		std::vector<std::string> arguments;
		int status;
		std::string message;
	};
	// Status 1 stands for a path that cannot be watched, 2 for a command line that is wrong in
	// itself.
	const Case cases[] = {
		{ { "media", "watch", (root / "missing").string() }, 1, "" },
		{ { "media", "watch", a.string(), (root / "file").string() }, 1, "" },
		{ { "media", "watch" }, 2, "" },
		{ { "media" }, 2, "" },
		{ { "media", "watch", a.string(), "--seconds", "-1" }, 2, "--seconds: must be a positive number of seconds, not '-1'" },
		{ { "media", "watch", a.string(), "--seconds", "nan" }, 2, "must be a positive number of seconds" },
		{ { "media", "watch", a.string(), "--seconds", "inf" }, 2, "must be a positive number of seconds" },
	};
	for (const auto &c : cases) {
		ToolProcess tool(c.arguments);
		EXPECT_EQ(tool.wait(), c.status) << c.arguments.back() << ": " << tool.errors();
		EXPECT_NE(tool.errors().find(c.message), std::string::npos) << tool.errors();
		EXPECT_TRUE(tool.lines().empty());
	}
	// With --json the refusal is an event on stdout as well.
	ToolProcess json({ "media", "watch", (root / "missing").string(), "--json" });
	// From here to the end of the test the name json means this process and hides the alias for
	// the JSON type.
	EXPECT_EQ(json.wait(), 1);
	ASSERT_EQ(json.lines().size(), 1u);
	EXPECT_EQ(parseLines(json.lines())[0]["event"], "error");
}
