// kxscope camera watch and record on a camera node of a private PipeWire daemon that is pulled
// out and plugged in again while the tool runs.
#include "MovieProbe.h"
#include "PipeWireEnvironment.h"
#include "ToolProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace KXCameraKit::Testing;
using nlohmann::json;

namespace {

// Initialised before main, so the environment is registered before the tests run. GoogleTest owns
// and deletes the object; the variable exists only to carry the call.
[[maybe_unused]] auto *const environment = testing::AddGlobalTestEnvironment(new PipeWireEnvironment);

const ProducerFormat yuy2{ "YUY2", 640, 480, 30 };

/// Reads JSON lines until one is a frames event with frames in it.
bool framesFlow(ToolProcess &tool)
{
	// Events with a count of 0 are passed over, ten at most, so a camera that delivers nothing
	// ends in false and not in an endless loop. A missing event ends it at once.
	for (int i = 0; i < 10; ++i) {
		auto frames = tool.readUntilEvent("frames", 15);
		if (!frames)
			return false;
		if ((*frames)["count"].get<int>() > 0)
			return true;
	}
	return false;
}

TEST(KxscopePipeWireCamera, WatchReportsTheCameraGoingAndComingBack)
{
	KX_REQUIRE_PIPEWIRE();
	allowFullAllocationStacks();
	auto *daemon = PipeWireEnvironment::daemon();
	auto producer = daemon->publishCamera("watchCam", yuy2);
	ToolProcess tool({ "camera", "watch", "--camera", "node:watchCam", "--json" });
	ASSERT_TRUE(framesFlow(tool)) << tool.errors();

	// Dropping the producer is the unplugging: the camera's node goes away while the tool runs.
	producer.reset();
	auto disconnected = tool.readUntilEvent("disconnected", 15);
	ASSERT_TRUE(disconnected) << tool.errors();
	EXPECT_EQ((*disconnected)["camera"], "node:watchCam");

	// Published under the same name, since the tool was told to watch node:watchCam.
	producer = daemon->publishCamera("watchCam", yuy2);
	auto reconnected = tool.readUntilEvent("reconnected", 15);
	ASSERT_TRUE(reconnected) << tool.errors();
	EXPECT_EQ((*reconnected)["camera"], "node:watchCam");
	// The reconnected event alone does not prove a working stream; frames have to arrive again.
	EXPECT_TRUE(framesFlow(tool));

	tool.signal(SIGINT);
	EXPECT_EQ(tool.wait(), 0) << tool.errors();
	for (const auto &line : tool.lines())
		EXPECT_TRUE(line.starts_with("{\"event\":")) << line;
}

TEST(KxscopePipeWireCamera, ARecordingCutByAnUnplugKeepsWhatWasRecordedAndFails)
{
	KX_REQUIRE_PIPEWIRE();
	allowFullAllocationStacks();
	auto *daemon = PipeWireEnvironment::daemon();
	char pattern[] = "/tmp/kxscope-pipewire-XXXXXX";
	const std::filesystem::path directory = mkdtemp(pattern);
	const auto file = directory / "cut.mov";
	auto producer = daemon->publishCamera("recordCam", yuy2);
	ToolProcess tool({ "camera", "record", "30", file.string(), "--camera", "node:recordCam", "--json" });
	ASSERT_TRUE(tool.readUntilEvent("recording", 20)) << tool.errors();
	// Counted from the recording event: 1.5 seconds at 30 frames per second is about 45 frames,
	// which leaves ample room above the 15 demanded below.
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	producer.reset();

	// The run counts as failed although the file is kept: the status tells a script that the
	// recording is shorter than asked for.
	EXPECT_EQ(tool.wait(30), 1);
	EXPECT_NE(tool.errors().find("cut short"), std::string::npos) << tool.errors();
	const auto probe = MovieProbe::read(file);
	EXPECT_TRUE(probe.readable);
	EXPECT_GT(probe.frames, 15);
	// The producer stamps its first frame only: the rest are timed by their arrival, from there
	// on, not from the machine's start.
	EXPECT_LT(probe.duration, 10.0);
	std::filesystem::remove_all(directory);
}

TEST(KxscopePipeWireCamera, ControlsAreSetIntoTheProfileAndReadBack)
{
	KX_REQUIRE_PIPEWIRE();
	allowFullAllocationStacks();
	auto *daemon = PipeWireEnvironment::daemon();
	char pattern[] = "/tmp/kxscope-config-XXXXXX";
	const std::filesystem::path config = mkdtemp(pattern);
	const char *saved = std::getenv("XDG_CONFIG_HOME");
	// Copied before setenv, which may invalidate the pointer from getenv. Afterwards saved is only
	// tested for null, to tell an unset variable from an empty one.
	const std::string previous = saved ? saved : "";
	setenv("XDG_CONFIG_HOME", config.c_str(), 1);
	auto producer = daemon->publishCameraWithModes(KX_MODES_PRODUCER, "controlsCam", { { "YUY2", 320, 240, 30 } },
						       "ControlsCam", { .controls = true });
	{
		ToolProcess list({ "camera", "list", "--json" });
		ASSERT_EQ(list.wait(), 0) << list.errors();
	}
	ToolProcess set({ "camera", "controls", "--camera", "node:controlsCam", "--set", "auto_exposure=1", "--set",
			  "exposure_time_absolute=400", "--json" });
	ASSERT_EQ(set.wait(), 0) << set.errors();
	const auto events = parseLines(set.lines());
	// Events follow the order of the --set options, so index 1 is exposure_time_absolute. The size
	// is asserted first because the indexing below relies on it.
	ASSERT_GE(events.size(), 2u);
	EXPECT_EQ(events[1]["event"], "controlSet");
	EXPECT_EQ(events[1]["name"], "exposure_time_absolute");
	EXPECT_EQ(events[1]["value"], 400.0);
	const auto profile = config / "KXCameraKit" / "control-profiles.ini";
	EXPECT_EQ(events[1]["profile"], profile.string());
	EXPECT_TRUE(std::filesystem::exists(profile));

	// Another run reads the value back from the camera.
	ToolProcess read({ "camera", "controls", "--camera", "node:controlsCam", "--json" });
	ASSERT_EQ(read.wait(), 0) << read.errors();
	// Without this flag the test would pass when the control is not listed, as the checks inside
	// the loop would not run.
	bool seen = false;
	for (const auto &event : parseLines(read.lines()))
		if (event["event"] == "control" && event["name"] == "exposure_time_absolute") {
			EXPECT_EQ(event["value"], 400.0);
			EXPECT_EQ(event["camera"], "node:controlsCam");
			EXPECT_TRUE(event["active"].get<bool>());
			seen = true;
		}
	EXPECT_TRUE(seen);
	// The environment is shared by the whole test process, so later tests need the earlier state
	// back, including a variable that was not set.
	if (saved)
		setenv("XDG_CONFIG_HOME", previous.c_str(), 1);
	else
		unsetenv("XDG_CONFIG_HOME");
	std::filesystem::remove_all(config);
}

TEST(KxscopePipeWireCamera, WatchOnAFrozenCameraReportsAndEndsAtOnceOnASignal)
{
	KX_REQUIRE_PIPEWIRE();
	allowFullAllocationStacks();
	auto *daemon = PipeWireEnvironment::daemon();
	auto producer = daemon->publishCamera("frozenWatchCam", yuy2, {}, {}, PipeWireDaemon::Buffers::ownPool);
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	producer->pause();
	// Both runs use the same paused producer, so the second one meets a camera that is frozen from
	// the start.
	for (const int signal : { SIGINT, SIGTERM }) {
		SCOPED_TRACE(signal);
		// The source waits half a minute for the frozen node: the tool never waits with it.
		ToolProcess tool({ "camera", "watch", "--camera", "node:frozenWatchCam", "--json" });
		// Waiting for the stalled event makes sure the signal arrives while the tool is dealing
		// with the frozen camera, not during its start.
		ASSERT_TRUE(tool.readUntilEvent("stalled", 15)) << tool.errors();
		tool.signal(signal);
		// The limit is well below the source's half minute, so a tool that waited along with it
		// would fail here.
		EXPECT_EQ(tool.wait(10), 0) << tool.errors();
	}
	producer->resume();
}

} // namespace
