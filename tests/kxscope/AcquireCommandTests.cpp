// kxscope acquire as a child process on a station in its own process: a run killed mid-way
// leaves a dataset tifffile reads, ^C ends a run as cancelled, and the plan's options are checked.
#include "ToolProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Runs the acquire command as a child process and judges it by the JSON events it prints, its exit
// status and the dataset it leaves on disk. Each test builds its words, mostly through
// arguments(), starts a ToolProcess and reads events in order until the one it needs. It then ends
// or awaits the child before readBack() hands the file to Python's tifffile, so the check does not
// rest on the project's own reader. All output of a test goes to directory_, which is removed
// before and after it.
class AcquireCommand : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// Process id and test name together keep tests that run at the same time out of each
		// other's directories.
		directory_ = fs::temp_directory_path() / ("kx-acquire-" + std::to_string(::getpid()) + "-" +
							  ::testing::UnitTest::GetInstance()->current_test_info()->name());
		fs::remove_all(directory_);
	}
	void TearDown() override { fs::remove_all(directory_); }

	/// What tifffile reads of the dataset: its pages and the planes its metadata describes.
	json readBack(const std::string &path) const
	{
		// The plane count comes from the text of the first page's description, the page count from
		// the file's structure, so a test can compare the two. 'first' is 1 when the first page
		// holds any non-zero pixel.
		const std::string script = "import json,sys,tifffile\n"
					   "t=tifffile.TiffFile(sys.argv[1])\n"
					   "print(json.dumps({'pages':len(t.pages),'planes':t.pages[0].description.count('<Plane '),"
					   "'shape':list(t.series[0].shape),'first':int(t.pages[0].asarray().sum()>0)}))\n";
		// SetUp() only removes the directory, so this relies on a run of the tool having written
		// there first.
		const fs::path file = directory_ / "read.py";
		if (FILE *out = std::fopen(file.c_str(), "w")) {
			std::fputs(script.c_str(), out);
			std::fclose(out);
		}
		// Python's error output is merged into the text, so a traceback fails to parse as JSON and
		// then shows up in the failure message.
		const std::string command = std::string(KX_TEST_PYTHON) + " " + file.string() + " '" + path + "' 2>&1";
		std::string text;
		if (FILE *pipe = ::popen(command.c_str(), "r")) {
			char buffer[4096];
			while (std::fgets(buffer, sizeof buffer, pipe))
				text += buffer;
			::pclose(pipe);
		}
		// The false turns exceptions off: bad text gives a discarded value, which the next line
		// reports.
		const json result = json::parse(text, nullptr, false);
		EXPECT_FALSE(result.is_discarded()) << text;
		return result.is_discarded() ? json::object() : result;
	}

	std::vector<std::string> arguments(std::vector<std::string> plan) const
	{
		std::vector<std::string> words{ "acquire", "--station", "--station-size", "160x120", "--out", directory_.string(), "--json" };
		words.insert(words.end(), plan.begin(), plan.end());
		return words;
	}

	fs::path directory_;
};

TEST_F(AcquireCommand, AKilledRunLeavesADatasetOfWhatItSaved)
{
	// A thousand frames 0.1 s apart take well over a minute, so the run is still going when the
	// signal arrives.
	ToolProcess tool(arguments({ "--every", "0.1s", "--count", "1000" }));
	std::optional<json> saved;
	// Each call reads on from where the last one stopped, so this waits for the fifth saved frame.
	for (int i = 0; i < 5; ++i)
		saved = tool.readUntilEvent("saved", 60);
	ASSERT_TRUE(saved) << tool.errors();
	const std::string path = (*saved)["path"];
	EXPECT_EQ(fs::path(path).parent_path(), directory_);
	// SIGKILL cannot be caught, so the tool gets no chance to finish the file. What is read back
	// is what was on disk already.
	tool.signal(SIGKILL);
	tool.wait();
	const json data = readBack(path);
	// At least five, not exactly: more frames may be saved between reading the fifth event and the
	// kill.
	EXPECT_GE(data["pages"].get<int>(), 5);
	EXPECT_EQ(data["planes"], data["pages"]);
	EXPECT_EQ(data["first"], 1);
}

TEST_F(AcquireCommand, InterruptingCancelsTheRunAndClosesTheDataset)
{
	ToolProcess tool(arguments({ "--every", "0.1s", "--count", "1000" }));
	ASSERT_TRUE(tool.readUntilEvent("saved", 60)) << tool.errors();
	// Unlike SIGKILL this lets the tool finish: it still reports an ended event, and the cancelled
	// run exits with 0.
	tool.signal(SIGINT);
	const auto ended = tool.readUntilEvent("ended", 30);
	ASSERT_TRUE(ended);
	EXPECT_EQ((*ended)["reason"], "cancelled");
	EXPECT_EQ(tool.wait(), 0);
	const json data = readBack((*ended)["path"]);
	EXPECT_EQ(data["pages"], (*ended)["framesSaved"]);
}

TEST_F(AcquireCommand, AGridAndAFocusStackRunToTheEnd)
{
	// 2 x 2 tiles with 3 focus planes each make the 12 frames expected below.
	ToolProcess tool(arguments({ "--grid", "2x2", "--overlap", "15%", "--focus-stack", "3", "--step", "20um" }));
	const auto ended = tool.readUntilEvent("ended", 60);
	ASSERT_TRUE(ended) << tool.errors();
	EXPECT_EQ((*ended)["reason"], "completed");
	EXPECT_EQ((*ended)["framesSaved"], 12);
	EXPECT_EQ(tool.wait(), 0);
	const json data = readBack((*ended)["path"]);
	EXPECT_EQ(data["pages"], 12);
}

TEST_F(AcquireCommand, AGridFocusedAtEveryTileIsStitchedBesideTheDataset)
{
	// Spelled out instead of using arguments(), because this test needs larger frames than the
	// 160x120 set there.
	ToolProcess tool({ "acquire", "--station", "--station-size", "320x240", "--out", directory_.string(), "--json", "--grid", "2x2",
			   "--overlap", "15%", "--autofocus", "--then", "stitch" });
	const auto ended = tool.readUntilEvent("ended", 120);
	ASSERT_TRUE(ended) << tool.errors();
	EXPECT_EQ((*ended)["reason"], "completed") << (*ended)["message"];
	EXPECT_EQ(tool.wait(), 0);
	int focused = 0;
	std::vector<std::string> outputs;
	for (const auto &line : tool.lines()) {
		const json event = json::parse(line, nullptr, false);
		if (event.is_discarded())
			continue;
		// The comparison adds 1 for a focused event and 0 for any other.
		focused += event["event"] == "focused";
		if (event["event"] == "processed") {
			EXPECT_EQ(event["step"], "stitch-grid");
			outputs.push_back(event["output"]);
		}
	}
	EXPECT_EQ(focused, 4);
	ASSERT_EQ(outputs.size(), 1u);
	EXPECT_EQ(fs::path(outputs[0]).parent_path(), directory_);
	EXPECT_NE(outputs[0], (*ended)["path"]);
	const json mosaic = readBack(outputs[0]);
	// The shape is rows, columns and colour samples, so index 1 is the width: 640 - 48 = 592, give
	// or take 12 pixels.
	ASSERT_EQ(mosaic["shape"].size(), 3u);
	// Two tiles across, less about their overlap.
	EXPECT_NEAR(mosaic["shape"][1].get<double>(), 2 * 320 - 0.15 * 320, 12);
	// Stitching must leave the acquired dataset with its four tiles.
	EXPECT_EQ(readBack((*ended)["path"])["pages"], 4);
}

TEST_F(AcquireCommand, PlansThatCannotRunAreRefusedWithTheirReason)
{
	struct Case {
		std::vector<std::string> words;
		int status;
		const char *reason;
	};
	// Status 2 goes with words that are malformed, missing or do not fit together. The last plan
	// reads well but cannot be run at its interval, and gives 1.
	const Case cases[] = {
		{ { "--every", "2 fortnights", "--count", "3" }, 2, "--every" },
		{ { "--every", "1s" }, 2, "--count or --duration" },
		{ { "--grid", "5by5" }, 2, "ROWSxCOLUMNS" },
		{ { "--overlap", "15%" }, 2, "--overlap needs --grid" },
		{ { "--focus-stack", "9" }, 2, "needs --step" },
		{ { "--then", "stitch" }, 2, "--then stitch needs --grid" },
		{ { "--grid", "2x2", "--then", "merge" }, 2, "--then merge needs --focus-stack" },
		{ { "--grid", "2x2", "--then", "stitch", "--then", "stitch" }, 2, "once" },
		{ { "--then", "blend" }, 2, "--then" },
		{ { "--plan", "/nonexistent/plan.json" }, 2, "cannot read" },
		{ { "--every", "10ms", "--count", "5", "--grid", "2x2" }, 1, "interval" },
	};
	for (const Case &c : cases) {
		ToolProcess tool(arguments(c.words));
		EXPECT_EQ(tool.wait(), c.status) << c.words[0];
		EXPECT_NE(tool.errors().find(c.reason), std::string::npos) << tool.errors();
	}
}

} // namespace
