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

[[maybe_unused]] auto *const environment = testing::AddGlobalTestEnvironment(new PipeWireEnvironment);

const ProducerFormat yuy2{"YUY2", 640, 480, 30};

/// Reads JSON lines until one is a frames event with frames in it.
bool framesFlow(ToolProcess &tool)
{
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
	ToolProcess tool({"camera", "watch", "--camera", "node:watchCam", "--json"});
	ASSERT_TRUE(framesFlow(tool)) << tool.errors();

	producer.reset();
	auto disconnected = tool.readUntilEvent("disconnected", 15);
	ASSERT_TRUE(disconnected) << tool.errors();
	EXPECT_EQ((*disconnected)["camera"], "node:watchCam");

	producer = daemon->publishCamera("watchCam", yuy2);
	auto reconnected = tool.readUntilEvent("reconnected", 15);
	ASSERT_TRUE(reconnected) << tool.errors();
	EXPECT_EQ((*reconnected)["camera"], "node:watchCam");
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
	ToolProcess tool({"camera", "record", "30", file.string(), "--camera", "node:recordCam", "--json"});
	ASSERT_TRUE(tool.readUntilEvent("recording", 20)) << tool.errors();
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	producer.reset();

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

TEST(KxscopePipeWireCamera, WatchOnAFrozenCameraReportsAndEndsAtOnceOnASignal)
{
	KX_REQUIRE_PIPEWIRE();
	allowFullAllocationStacks();
	auto *daemon = PipeWireEnvironment::daemon();
	auto producer = daemon->publishCamera("frozenWatchCam", yuy2, {}, {}, PipeWireDaemon::Buffers::ownPool);
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	producer->pause();
	for (const int signal : {SIGINT, SIGTERM}) {
		SCOPED_TRACE(signal);
		// The source waits half a minute for the frozen node: the tool never waits with it.
		ToolProcess tool({"camera", "watch", "--camera", "node:frozenWatchCam", "--json"});
		ASSERT_TRUE(tool.readUntilEvent("stalled", 15)) << tool.errors();
		tool.signal(signal);
		EXPECT_EQ(tool.wait(10), 0) << tool.errors();
	}
	producer->resume();
}

} // namespace
