// Cameras as a user's desktop shows them: camera nodes of a private PipeWire daemon, published
// by producer processes, pulled out, plugged in again and frozen.
#include "CaptureTestSupport.h"
#include "ControlTestSupport.h"
#include "MovieProbe.h"
#include "PipeWireEnvironment.h"

#include <KXBase/MainQueue.h>
#include <KXBase/NotificationCenter.h>
#include <KXBase/RunLoop.h>
#include <KXBase/SerialQueue.h>
#include <KXCameraKit/CameraControls.h>
#include <KXCameraKit/CameraUtil.h>
#include <KXCameraKit/CameraUtilDelegate.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

using namespace KXCameraKit;
using namespace KXCameraKit::Testing;
using KXBase::RunLoop;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

[[maybe_unused]] auto *const environment = testing::AddGlobalTestEnvironment(new PipeWireEnvironment);

const ProducerFormat yuy2{ "YUY2", 640, 480, 30 };
const ProducerFormat mjpeg{ "MJPG", 1280, 720, 30 };

/// Runs the main loop until the condition holds, looking every few milliseconds: recordings and
/// frames change it on their own threads without waking the loop.
bool waitFor(const std::function<bool()> &condition, double seconds = 15)
{
	const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
	while (!RunLoop::runUntil(condition, 0.005)) {
		if (Clock::now() >= deadline)
			return condition();
	}
	return true;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

CaptureDevicePtr listed(const std::string &uniqueID)
{
	auto device = CaptureDevice::device(uniqueID);
	return device && device->isConnected() ? device : nullptr;
}

/// Counts the state changes of the session's pipelines that run on the main thread, through a
/// GStreamer tracer hook: a frozen camera holds such a change for up to half a minute.
class MainThreadStateChanges
{
public:
	MainThreadStateChanges()
	{
		gst_init(nullptr, nullptr);
		static const GType type = g_type_register_static_simple(GST_TYPE_TRACER, "KXTestStateChangeTracer",
									sizeof(GstTracerClass), nullptr,
									sizeof(GstTracer), nullptr, GTypeFlags(0));
		tracer_ = GST_TRACER(g_object_new(type, nullptr));
		gst_tracing_register_hook(tracer_, "element-change-state-pre", G_CALLBACK(&MainThreadStateChanges::onChange));
		counter().store(0);
		counting().store(true);
	}
	~MainThreadStateChanges()
	{
		// A tracer cannot be taken back: it stops counting and stays for the process.
		counting().store(false);
	}
	MainThreadStateChanges(const MainThreadStateChanges &) = delete;
	MainThreadStateChanges &operator=(const MainThreadStateChanges &) = delete;

	int count() const { return counter().load(); }

private:
	static std::atomic<int> &counter()
	{
		static std::atomic<int> value{ 0 };
		return value;
	}
	static std::atomic<bool> &counting()
	{
		static std::atomic<bool> value{ false };
		return value;
	}
	static void onChange(GstTracer *, GstClockTime, GstElement *element, GstStateChange)
	{
		if (counting().load() && GST_IS_PIPELINE(element) &&
		    g_str_has_prefix(GST_OBJECT_NAME(element), "capture-session") && KXBase::MainQueue::isCurrentThread())
			++counter();
	}

	GstTracer *tracer_ = nullptr;
};

/// The delegate calls as text, with when each came, and the recordings as they finished (a copy
/// of each file, which CameraUtil deletes after the call).
class Events : public CameraUtilDelegate
{
public:
	struct Finish {
		std::optional<CaptureServiceError> error;
		fs::path copy;
	};

	void cameraUtilDeviceWasConnected(CameraUtil &, const CaptureDevicePtr &d) override { add("connected " + d->uniqueID()); }
	void cameraUtilDeviceWasDisconnected(CameraUtil &, const CaptureDevicePtr &d) override
	{
		add("disconnected " + d->uniqueID());
	}
	void cameraUtilDidOpen(CameraUtil &, const CaptureDevicePtr &d) override { add("open " + d->uniqueID()); }
	void cameraUtilDidClose(CameraUtil &, const CaptureDevicePtr &d) override { add("close " + d->uniqueID()); }
	void cameraUtilDidReopen(CameraUtil &, const CaptureDevicePtr &d) override { add("reopen " + d->uniqueID()); }
	void cameraUtilSessionDidFail(CameraUtil &, const CaptureServiceError &error) override
	{
		add(std::string("failed ") + codeName(error.code()));
	}
	void cameraUtilCameraDidStall(CameraUtil &) override { add("stalled"); }
	void cameraUtilCameraDidResume(CameraUtil &) override { add("resumed"); }
	void cameraUtilDidFinishRecording(CameraUtil &, const KXBase::URL &url,
					  const std::optional<CaptureServiceError> &error) override
	{
		Finish finish{ error, {} };
		std::error_code failed;
		if (fs::exists(url.path())) {
			finish.copy = fs::temp_directory_path() / ("kept-" + url.lastPathComponent());
			fs::copy_file(url.path(), finish.copy, fs::copy_options::overwrite_existing, failed);
		}
		std::lock_guard lock(mutex);
		finished.push_back(std::move(finish));
	}

	void add(const std::string &event)
	{
		std::lock_guard lock(mutex);
		events.push_back({ event, Clock::now() });
	}
	/// When the event came (the first time), if it came.
	std::optional<Clock::time_point> when(const std::string &event)
	{
		std::lock_guard lock(mutex);
		for (const auto &[text, time] : events)
			if (text == event)
				return time;
		return std::nullopt;
	}
	/// Every event so far, in order: what a failing expectation shows.
	std::string history()
	{
		std::lock_guard lock(mutex);
		std::string text;
		for (const auto &[event, time] : events)
			text += event + "; ";
		return text;
	}
	int count(const std::string &event)
	{
		std::lock_guard lock(mutex);
		return int(std::count_if(events.begin(), events.end(), [&](const auto &e) { return e.first == event; }));
	}
	std::size_t finishedCount()
	{
		std::lock_guard lock(mutex);
		return finished.size();
	}

	std::mutex mutex;
	std::vector<std::pair<std::string, Clock::time_point>> events;
	std::vector<Finish> finished;
};

class PipeWireCamera : public testing::Test
{
protected:
	void SetUp() override
	{
		KX_REQUIRE_PIPEWIRE();
		daemon = PipeWireEnvironment::daemon();
	}
	void TearDown() override
	{
		util.reset();
		producers.clear();
		RunLoop::runFor(0.05);
		for (const auto &finish : events ? events->finished : std::vector<Events::Finish>{})
			if (!finish.copy.empty())
				fs::remove(finish.copy);
	}

	/// Publishes a camera and waits until it is listed.
	CaptureDevicePtr plugIn(const std::string &nodeName, const ProducerFormat &format, const std::string &description = {},
				PipeWireDaemon::Buffers buffers = PipeWireDaemon::Buffers::consumerPool)
	{
		producers[nodeName] = daemon->publishCamera(nodeName, format, description, {}, buffers);
		CaptureDevicePtr device;
		EXPECT_TRUE(waitFor([&] { return (device = listed("node:" + nodeName)) != nullptr; })) << nodeName;
		// The test producer (pipewiresink) crashes when a consumer connects within its first
		// ~100 ms, before its first frame; a camera's own node has no such window.
		RunLoop::runFor(0.3);
		return device;
	}
	void unplug(const std::string &nodeName) { producers.erase(nodeName); }

	/// A CameraUtil with the events delegate, running on the camera.
	void openAndRun(const CaptureDevicePtr &device)
	{
		util = CameraUtil::make();
		events = std::make_shared<Events>();
		util->setDelegate(events);
		ASSERT_TRUE(util->open(device));
		util->startSession();
	}

	CaptureResult snapshot()
	{
		std::optional<CaptureResult> result;
		util->captureSnapshot([&](CaptureResult r) { result = std::move(r); });
		EXPECT_TRUE(waitFor([&] { return result.has_value(); }));
		return result.value_or(KXBase::Failure(CaptureError::unknown()));
	}

	PipeWireDaemon *daemon = nullptr;
	std::map<std::string, std::unique_ptr<ChildProcess>> producers;
	CameraUtilPtr util;
	std::shared_ptr<Events> events;
};

TEST_F(PipeWireCamera, CamerasAreListedWithTheirFormatsAndTakePictures)
{
	struct Case {
		const char *node;
		ProducerFormat format;
	};
	for (const auto &c : { Case{ "camYUY2", yuy2 }, Case{ "camMJPEG", mjpeg } }) {
		SCOPED_TRACE(c.node);
		auto device = plugIn(c.node, c.format, std::string(c.node) + "-Desc");
		ASSERT_TRUE(device);
		EXPECT_EQ(device->localizedName(), std::string(c.node) + "-Desc");
		EXPECT_FALSE(device->isVirtual());
		const auto active = device->activeFormat();
		EXPECT_EQ(active.encoding(), c.format.encoding);
		EXPECT_EQ(active.videoDimensions(), (VideoDimensions{ c.format.width, c.format.height }));
		EXPECT_DOUBLE_EQ(active.maxFrameRate(), c.format.frameRate);

		openAndRun(device);
		auto picture = snapshot();
		ASSERT_TRUE(picture.has_value()) << picture.error().description();
		EXPECT_EQ((*picture)->width(), c.format.width);
		EXPECT_EQ((*picture)->height(), c.format.height);
		util.reset();
	}
}

TEST_F(PipeWireCamera, ACameraWithSeveralModesIsListedWithThemAndOpensTheLargestAt25FpsOrMore)
{
	// The largest mode is too slow; the next is the one to open, and the small one is offered too.
	producers["camModes"] = daemon->publishCameraWithModes(
		KX_MODES_PRODUCER, "camModes", { { "YUY2", 640, 480, 30 }, { "YUY2", 1920, 1080, 15 }, { "YUY2", 1280, 720, 30 } },
		"ModesCam");
	CaptureDevicePtr device;
	ASSERT_TRUE(waitFor([&] { return (device = listed("node:camModes")) != nullptr; }));
	EXPECT_EQ(device->localizedName(), "ModesCam");
	EXPECT_THAT(formatNames(*device),
		    testing::UnorderedElementsAre("YUY2 640x480@30", "YUY2 1920x1080@15", "YUY2 1280x720@30"));
	EXPECT_EQ(device->activeFormat().videoDimensions(), (VideoDimensions{ 1280, 720 }));

	// The producer sends the mode the consumer chose.
	openAndRun(device);
	auto picture = snapshot();
	ASSERT_TRUE(picture.has_value()) << picture.error().description();
	EXPECT_EQ((*picture)->width(), 1280);
	EXPECT_EQ((*picture)->height(), 720);
}

TEST_F(PipeWireCamera, TheMonitorRunsFromTheStartOfACameraUtil)
{
	util = CameraUtil::make();
	events = std::make_shared<Events>();
	util->setDelegate(events);
	producers["camLate"] = daemon->publishCamera("camLate", yuy2);
	EXPECT_TRUE(waitFor([&] { return events->count("connected node:camLate") == 1; }));
	unplug("camLate");
	EXPECT_TRUE(waitFor([&] { return events->count("disconnected node:camLate") == 1; }));
}

TEST_F(PipeWireCamera, SameNameOnTwoPortsKeepsTwoIdentitiesAcrossReplugs)
{
	auto left = plugIn("usb-port-1", yuy2, "TwinCam");
	auto right = plugIn("usb-port-2", yuy2, "TwinCam");
	ASSERT_TRUE(left && right);
	EXPECT_NE(left->uniqueID(), right->uniqueID());
	unplug("usb-port-1");
	unplug("usb-port-2");
	ASSERT_TRUE(waitFor([&] { return !left->isConnected() && !right->isConnected(); }));
	// Back in the other order: each identity follows its port, not the order of arrival.
	auto rightAgain = plugIn("usb-port-2", yuy2, "TwinCam");
	auto leftAgain = plugIn("usb-port-1", yuy2, "TwinCam");
	ASSERT_TRUE(leftAgain && rightAgain);
	EXPECT_EQ(leftAgain->uniqueID(), left->uniqueID());
	EXPECT_EQ(rightAgain->uniqueID(), right->uniqueID());
}

TEST_F(PipeWireCamera, TwoNodesOfOneNameAreTwoCamerasThatComeAndGoOnTheirOwn)
{
	auto publish = [&](const std::string &producer, const std::string &description) {
		producers[producer] = daemon->publishCamera(producer, yuy2, description, { "node.name=twinNode" });
	};
	publish("twinFirst", "FirstTwin");
	CaptureDevicePtr first, second;
	ASSERT_TRUE(waitFor([&] { return (first = listed("node:twinNode")) != nullptr; }));
	RunLoop::runFor(0.3);
	publish("twinSecond", "SecondTwin");
	ASSERT_TRUE(waitFor([&] { return (second = listed("node:twinNode#2")) != nullptr; }));
	EXPECT_EQ(first->localizedName(), "FirstTwin");
	EXPECT_EQ(second->localizedName(), "SecondTwin");

	// Each goes on its own, and the one that comes back takes its identity again.
	unplug("twinFirst");
	ASSERT_TRUE(waitFor([&] { return !first->isConnected(); }));
	RunLoop::runFor(0.5);
	EXPECT_TRUE(second->isConnected());
	EXPECT_EQ(listed("node:twinNode#2"), second);
	publish("twinFirst", "FirstTwin");
	CaptureDevicePtr back;
	ASSERT_TRUE(waitFor([&] { return (back = listed("node:twinNode")) != nullptr; }));
	EXPECT_EQ(back->localizedName(), "FirstTwin");
	EXPECT_EQ(listed("node:twinNode#2"), second);
}

TEST_F(PipeWireCamera, ACameraInUseAtAnotherFormatIsReportedInUseWithTheReason)
{
	producers["camShared"] = daemon->publishCameraWithModes(
		KX_MODES_PRODUCER, "camShared", { { "YUY2", 640, 480, 30 }, { "YUY2", 1280, 720, 30 } }, "SharedCam");
	CaptureDevicePtr device;
	ASSERT_TRUE(waitFor([&] { return (device = listed("node:camShared")) != nullptr; }));
	// Another program streams it at the small mode; this one asks for the large one.
	ChildProcess other({ "gst-launch-1.0", "-q", "pipewiresrc", "target-object=camShared", "!",
			     "video/x-raw,width=640,height=480", "!", "fakesink" },
			   daemon->runtimeDirectory() / "other-program.log");
	RunLoop::runFor(1.0);
	ASSERT_TRUE(other.running());
	ASSERT_EQ(device->activeFormat().videoDimensions(), (VideoDimensions{ 1280, 720 }));

	util = CameraUtil::make();
	struct Failures : CameraUtilDelegate {
		void cameraUtilSessionDidFail(CameraUtil &, const CaptureServiceError &error) override
		{
			errors.push_back(error);
		}
		std::vector<CaptureServiceError> errors;
	};
	auto failures = std::make_shared<Failures>();
	util->setDelegate(failures);
	ASSERT_TRUE(util->open(device));
	util->startSession();
	ASSERT_TRUE(waitFor([&] { return !failures->errors.empty(); }));
	const auto &error = failures->errors.front();
	EXPECT_EQ(error.code(), CaptureServiceError::Code::deviceInUse) << error.description();
	EXPECT_NE(error.message().find("1280x720"), std::string::npos) << error.message();
	EXPECT_NE(error.message().find("in use"), std::string::npos) << error.message();
}

/// Keeps every frame the frame output hands over, up to a bound, on the frame queue.
class KeptFrames : public CameraUtilDelegate
{
public:
	void cameraUtilDidOutput(CameraUtil &, const SampleBufferPtr &frame) override
	{
		std::lock_guard lock(mutex);
		if (frames.size() < 8)
			frames.push_back(frame);
	}
	std::vector<SampleBufferPtr> taken()
	{
		std::lock_guard lock(mutex);
		return frames;
	}

	std::mutex mutex;
	std::vector<SampleBufferPtr> frames;
};

/// The sum of every byte of the picture: reading each one is what crashes on memory gone.
std::uint64_t byteSum(const PixelBuffer &picture)
{
	std::uint64_t sum = 0;
	for (const auto byte : picture.bytes())
		sum += byte;
	return sum;
}

TEST_F(PipeWireCamera, FramesKeptPastTheStreamStayReadable)
{
	// BGRA needs no conversion: the frames reach the application as the stream's own buffers.
	const ProducerFormat bgra{ "BGRA", 320, 240, 30 };
	for (const bool pulledOut : { false, true }) {
		SCOPED_TRACE(pulledOut ? "unplugged" : "stopped");
		const std::string node = pulledOut ? "camKeptUnplug" : "camKeptStop";
		auto device = plugIn(node, bgra);
		ASSERT_TRUE(device);
		util = CameraUtil::make();
		auto kept = std::make_shared<KeptFrames>();
		util->setDelegate(kept);
		ASSERT_TRUE(util->open(device));
		util->startSession();
		util->startOutputFrame(std::make_shared<KXBase::SerialQueue>("frames"));
		ASSERT_TRUE(waitFor([&] { return kept->taken().size() >= 8; }));
		std::vector<std::uint64_t> sums;
		for (const auto &frame : kept->taken())
			sums.push_back(byteSum(*frame->imageBuffer()));
		if (pulledOut) {
			unplug(node);
			ASSERT_TRUE(waitFor([&] { return util->activeCamera() == nullptr; }));
		} else {
			util->stopSession();
		}
		RunLoop::runFor(0.5);
		// The same pictures as before, byte for byte.
		std::vector<std::uint64_t> after;
		for (const auto &frame : kept->taken())
			after.push_back(byteSum(*frame->imageBuffer()));
		EXPECT_EQ(after, sums);
		util.reset();
		unplug(node);
	}
}

TEST_F(PipeWireCamera, UnplugEndsTheRecordingKeepingWhatWasRecordedAndFailsTheSnapshot)
{
	auto device = plugIn("camUnplug", yuy2, {}, PipeWireDaemon::Buffers::ownPool);
	ASSERT_TRUE(device);
	openAndRun(device);
	ASSERT_TRUE(snapshot().has_value());
	ASSERT_TRUE(util->startRecording());
	ASSERT_TRUE(waitFor([&] { return util->session()->outputs().size() >= 2 && util->isRecording(); }));
	RunLoop::runFor(1.5);
	// Frozen first: no frame on its way answers the snapshot, and the session is opening the
	// stalled camera again (a start the frozen camera holds up) when it is pulled out.
	producers["camUnplug"]->pause();
	ASSERT_TRUE(waitFor([&] { return events->count("stalled") == 1; }));
	std::optional<CaptureResult> pending;
	util->captureSnapshot([&](CaptureResult r) { pending = std::move(r); });
	unplug("camUnplug");

	ASSERT_TRUE(waitFor([&] { return events->finishedCount() == 1 && pending.has_value(); }));
	EXPECT_FALSE(pending->has_value());
	const auto finish = events->finished.front();
	ASSERT_TRUE(finish.error);
	ASSERT_FALSE(finish.copy.empty());
	const auto probe = MovieProbe::read(finish.copy);
	EXPECT_TRUE(probe.readable);
	EXPECT_GT(probe.frames, 15);
	EXPECT_EQ(probe.width, 640);
	EXPECT_TRUE(waitFor([&] { return events->count("disconnected node:camUnplug") == 1; }));
	RunLoop::runFor(0.5);
	EXPECT_EQ(events->count("disconnected node:camUnplug"), 1);
	EXPECT_EQ(events->count("close node:camUnplug"), 1);
	EXPECT_EQ(events->count("failed deviceNotAvailable") + events->count("failed streamFailed"), 0);
	EXPECT_EQ(util->activeCamera(), nullptr);
}

TEST_F(PipeWireCamera, AReturningCameraIsReopenedWithItsFlipsAndFormat)
{
	// YUY2: the producer survives the immediate reopen only in a raw format.
	auto device = plugIn("camReplug", yuy2);
	ASSERT_TRUE(device);
	openAndRun(device);
	util->flip(FlipOptions::mirrored);
	ASSERT_TRUE(snapshot().has_value());
	unplug("camReplug");
	ASSERT_TRUE(waitFor([&] { return events->count("close node:camReplug") == 1; }));

	producers["camReplug"] = daemon->publishCamera("camReplug", yuy2);
	const auto back = Clock::now();
	ASSERT_TRUE(waitFor([&] { return events->count("reopen node:camReplug") == 1; }));
	EXPECT_LT(secondsSince(back), 2.0);
	ASSERT_TRUE(util->activeCamera());
	EXPECT_NE(util->activeCamera(), device);
	EXPECT_EQ(util->activeCamera()->uniqueID(), device->uniqueID());
	EXPECT_EQ(util->activeCamera()->activeFormat(), device->activeFormat());
	EXPECT_EQ(util->flipOptions(), FlipOptions::mirrored);
	EXPECT_TRUE(util->isRunning());
	auto picture = snapshot();
	ASSERT_TRUE(picture.has_value()) << picture.error().description();
	EXPECT_EQ((*picture)->width(), 640);

	// Turned off, the camera stays closed when it comes back.
	util->setReopensReturningCamera(false);
	unplug("camReplug");
	ASSERT_TRUE(waitFor([&] { return events->count("close node:camReplug") == 2; }));
	plugIn("camReplug", yuy2);
	ASSERT_TRUE(waitFor([&] { return events->count("connected node:camReplug") == 2; }));
	RunLoop::runFor(0.5);
	EXPECT_EQ(events->count("reopen node:camReplug"), 1);
	EXPECT_EQ(util->activeCamera(), nullptr);
}

TEST_F(PipeWireCamera, AFrozenCameraIsReportedStalledAndResumed)
{
	// Restarted while frozen: only a producer with its own pool sends to the new consumers.
	auto device = plugIn("camFrozen", yuy2, {}, PipeWireDaemon::Buffers::ownPool);
	ASSERT_TRUE(device);
	openAndRun(device);
	ASSERT_TRUE(snapshot().has_value());
	// Streaming long enough for its pace to be measured: until then a slow camera's first
	// interval is given more time.
	RunLoop::runFor(0.5);
	producers["camFrozen"]->pause();
	const auto frozen = Clock::now();
	ASSERT_TRUE(waitFor([&] { return events->count("stalled") == 1; }));
	const double reported = secondsSince(frozen);
	EXPECT_GE(reported, 0.45);
	EXPECT_LT(reported, 1.5);
	// Stays stalled through the restarts: reported once.
	RunLoop::runFor(3.5);
	EXPECT_EQ(events->count("stalled"), 1);
	EXPECT_EQ(events->count("resumed"), 0);

	producers["camFrozen"]->resume();
	ASSERT_TRUE(waitFor([&] { return events->count("resumed") == 1; }));
	auto picture = snapshot();
	EXPECT_TRUE(picture.has_value()) << picture.error().description();
}

std::string contents(const fs::path &file)
{
	std::ifstream in(file);
	std::stringstream content;
	content << in.rdbuf();
	return content.str();
}

/// How often the text occurs in the file.
int occurrences(const fs::path &file, const std::string &text)
{
	const std::string all = contents(file);
	int count = 0;
	for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
		++count;
	return count;
}

TEST_F(PipeWireCamera, ControlsOfACameraNodeAreReadSetLiveAndComeBackAfterAReplug)
{
	producers["camControls"] = daemon->publishCameraWithModes(KX_MODES_PRODUCER, "camControls",
								  { { "YUY2", 320, 240, 30 } }, "ControlsCam", { .controls = true });
	CaptureDevicePtr device;
	ASSERT_TRUE(waitFor([&] { return (device = listed("node:camControls")) != nullptr; }));
	{
		auto controls = CameraControls::make(device);
		ASSERT_TRUE(controls) << controls.error().description();
		const auto list = (*controls)->controls();
		ASSERT_TRUE(list) << list.error().description();
		EXPECT_THAT(controlNames(*list), testing::ElementsAre("auto_exposure", "exposure_time_absolute", "gain",
								      "white_balance_temperature", "contrast"));
		const auto *exposure = findControl(*list, "exposure_time_absolute");
		EXPECT_EQ(exposure->kind, CameraControl::Kind::integer);
		EXPECT_EQ(exposure->minimum, 1);
		EXPECT_EQ(exposure->maximum, 5000);
		EXPECT_EQ(exposure->defaultValue, 156);
		EXPECT_EQ(exposure->value, 156);
		EXPECT_EQ(exposure->autoControl, "auto_exposure");
		EXPECT_EQ(findControl(*list, "white_balance_temperature")->step, 10);
		const auto *mode = findControl(*list, "auto_exposure");
		EXPECT_EQ(mode->kind, CameraControl::Kind::menu);
		EXPECT_THAT(mode->menuItems, testing::ElementsAre(std::pair<double, std::string>{ 1, "Manual Mode" },
								  std::pair<double, std::string>{ 3, "Aperture Priority Mode" }));
		const auto *contrast = findControl(*list, "contrast");
		EXPECT_EQ(contrast->kind, CameraControl::Kind::real);
		EXPECT_EQ(contrast->maximum, 2);
	}

	// Set while the camera streams, into the profile.
	ProfileFolder folder;
	util = CameraUtil::make();
	util->setControlProfiles(folder.store());
	events = std::make_shared<Events>();
	util->setDelegate(events);
	ASSERT_TRUE(util->open(device));
	util->startSession();
	ASSERT_TRUE(snapshot().has_value());
	for (const auto &[name, value] : { std::pair{ "auto_exposure", 1.0 }, std::pair{ "exposure_time_absolute", 400.0 },
					   std::pair{ "gain", 7.0 }, std::pair{ "contrast", 1.25 } }) {
		const auto set = util->setControl(name, value);
		ASSERT_TRUE(set) << name << ": " << set.error().description();
		EXPECT_EQ(*set, value) << name;
	}
	std::optional<KXBase::Result<Snapshot, CaptureError>> taken;
	util->captureSnapshotWithSettings([&](KXBase::Result<Snapshot, CaptureError> result) { taken = std::move(result); });
	ASSERT_TRUE(waitFor([&] { return taken.has_value(); }));
	ASSERT_TRUE(taken->has_value());
	EXPECT_TRUE((*taken)->picture);
	EXPECT_EQ((*taken)->settings.exposureTime, 0.04);
	EXPECT_EQ((*taken)->settings.gain, 7);
	EXPECT_EQ((*taken)->settings.whiteBalanceTemperature, 4600);
	EXPECT_EQ((*taken)->settings.autoExposure, false);

	// The camera comes back at its defaults; the reopen sets the profile before it streams.
	const auto log = daemon->logOf("camControls");
	ASSERT_EQ(occurrences(log, "set Exposure Time, Absolute=400"), 1);
	producers.erase("camControls");
	ASSERT_TRUE(waitFor([&] { return events->count("close node:camControls") == 1; }));
	producers["camControls"] = daemon->publishCameraWithModes(KX_MODES_PRODUCER, "camControls",
								  { { "YUY2", 320, 240, 30 } }, "ControlsCam", { .controls = true });
	ASSERT_TRUE(waitFor([&] { return events->count("reopen node:camControls") == 1; }));
	auto picture = snapshot();
	ASSERT_TRUE(picture.has_value()) << picture.error().description();
	// The new producer took the value before its consumer chose a format.
	const std::string output = contents(log);
	const auto secondSet = output.rfind("set Exposure Time, Absolute=400");
	const auto secondFormat = output.rfind("format 320x240");
	ASSERT_NE(secondSet, std::string::npos);
	ASSERT_NE(secondFormat, std::string::npos);
	EXPECT_LT(secondSet, secondFormat) << output;
	EXPECT_EQ(occurrences(log, "set Exposure Time, Absolute=400"), 2);
	// Read back from the node once it has reported what it took.
	ASSERT_TRUE(waitFor([&] {
		const auto read = util->controls();
		return read && findControl(*read, "exposure_time_absolute")->value == 400;
	}));
	const auto read = util->controls();
	ASSERT_TRUE(read) << read.error().description();
	EXPECT_EQ(findControl(*read, "auto_exposure")->value, 1);
	EXPECT_EQ(findControl(*read, "gain")->value, 7);
	EXPECT_FLOAT_EQ(static_cast<float>(findControl(*read, "contrast")->value), 1.25f);
}

TEST_F(PipeWireCamera, TheFrameRateIsChosenWithTheFormat)
{
	producers["camRates"] = daemon->publishCameraWithModes(KX_MODES_PRODUCER, "camRates",
							       { { "YUY2", 320, 240, 30, { 10 } } }, "RatesCam");
	CaptureDevicePtr device;
	ASSERT_TRUE(waitFor([&] { return (device = listed("node:camRates")) != nullptr; }));
	const auto format = device->activeFormat();
	ASSERT_EQ(format.videoSupportedFrameRateRanges().size(), 2u);
	EXPECT_EQ(format.description(), "320x240 YUY2 30, 10 fps");
	EXPECT_EQ(device->activeFrameRate(), 30);

	EXPECT_FALSE(device->setActiveFrameRate(10)) << "only inside the configuration lock";
	ASSERT_FALSE(device->lockForConfiguration());
	EXPECT_FALSE(device->setActiveFrameRate(20)) << "not one of the format's rates";
	EXPECT_TRUE(device->setActiveFrameRate(10));
	device->unlockForConfiguration();
	EXPECT_EQ(device->activeFrameRate(), 10);

	const auto log = daemon->logOf("camRates");
	openAndRun(device);
	ASSERT_TRUE(snapshot().has_value());
	EXPECT_EQ(occurrences(log, "format 320x240@10/1"), 1);
	EXPECT_EQ(occurrences(log, "format 320x240@30/1"), 0);

	// Changed while running: the session opens the camera again at the new rate.
	ASSERT_FALSE(device->lockForConfiguration());
	EXPECT_TRUE(device->setActiveFrameRate(30));
	device->unlockForConfiguration();
	ASSERT_TRUE(waitFor([&] { return occurrences(log, "format 320x240@30/1") == 1; }));
	ASSERT_TRUE(snapshot().has_value());
}

TEST_F(PipeWireCamera, ACameraSlowerThanItAdvertisesIsNotStalled)
{
	// 30 frames per second advertised, one delivered: a long exposure looks the same.
	producers["camSlow"] = daemon->publishCameraWithModes(KX_MODES_PRODUCER, "camSlow", { { "YUY2", 320, 240, 30 } },
							      "SlowCam", { .deliveredRate = 1 });
	CaptureDevicePtr device;
	ASSERT_TRUE(waitFor([&] { return (device = listed("node:camSlow")) != nullptr; }));
	openAndRun(device);
	ASSERT_TRUE(snapshot().has_value());
	RunLoop::runFor(6);
	EXPECT_EQ(events->count("stalled"), 0);
	auto picture = snapshot();
	EXPECT_TRUE(picture.has_value()) << picture.error().description();

	// Its pace known, a freeze is still a stall, reported within a few of its intervals.
	producers["camSlow"]->pause();
	const auto frozen = Clock::now();
	ASSERT_TRUE(waitFor([&] { return events->count("stalled") == 1; }));
	EXPECT_LT(secondsSince(frozen), 6.0);
	producers["camSlow"]->resume();
	EXPECT_TRUE(waitFor([&] { return events->count("resumed") == 1; }));
}

TEST_F(PipeWireCamera, AFreezeLongerThanTheSourcesStartTimeoutKeepsTheSessionTheRecordingAndTheSnapshot)
{
	// Our producer drives its node: frozen, it hands a new consumer no frame it sent before.
	producers["camLongFreeze"] = daemon->publishCameraWithModes(KX_MODES_PRODUCER, "camLongFreeze",
								    { { "YUY2", 320, 240, 30 } }, "LongFreezeCam");
	CaptureDevicePtr device;
	ASSERT_TRUE(waitFor([&] { return (device = listed("node:camLongFreeze")) != nullptr; }));
	openAndRun(device);
	ASSERT_TRUE(snapshot().has_value());
	ASSERT_TRUE(util->startRecording());
	ASSERT_TRUE(waitFor([&] { return util->isRecording(); }));
	RunLoop::runFor(1);
	producers["camLongFreeze"]->pause();
	ASSERT_TRUE(waitFor([&] { return events->count("stalled") == 1; }));
	std::optional<CaptureResult> pending;
	util->captureSnapshot([&](CaptureResult r) { pending = std::move(r); });
	// Past the 30 s a PipeWire source waits for a frozen node to start.
	RunLoop::runFor(40);
	EXPECT_EQ(events->count("failed streamFailed") + events->count("failed deviceNotAvailable"), 0);
	EXPECT_TRUE(util->isRunning());
	EXPECT_TRUE(util->isRecording());
	EXPECT_FALSE(pending.has_value()) << (pending->has_value() ? "a picture" : pending->error().description());

	producers["camLongFreeze"]->resume();
	ASSERT_TRUE(waitFor([&] { return events->count("resumed") == 1; }, 20)) << events->history();
	ASSERT_TRUE(waitFor([&] { return pending.has_value(); }));
	EXPECT_TRUE(pending->has_value()) << pending->error().description();
	EXPECT_TRUE(util->isRecording());
	EXPECT_EQ(events->finishedCount(), 0u);
	util->finishRecording();
	ASSERT_TRUE(waitFor([&] { return events->finishedCount() == 1; }));
	EXPECT_FALSE(events->finished.front().error);
}

TEST_F(PipeWireCamera, ARecordingAcrossAStallKeepsTheStallsTime)
{
	producers["camGap"] = daemon->publishCameraWithModes(KX_MODES_PRODUCER, "camGap", { { "YUY2", 320, 240, 30 } }, "GapCam");
	CaptureDevicePtr device;
	ASSERT_TRUE(waitFor([&] { return (device = listed("node:camGap")) != nullptr; }));
	openAndRun(device);
	ASSERT_TRUE(snapshot().has_value());
	ASSERT_TRUE(util->startRecording());
	ASSERT_TRUE(waitFor([&] { return util->isRecording(); }));
	const auto started = Clock::now();
	RunLoop::runFor(2);
	// Long enough for the session to open the camera again: a new pipeline, whose clock starts
	// from zero.
	producers["camGap"]->pause();
	ASSERT_TRUE(waitFor([&] { return events->count("stalled") == 1; }));
	RunLoop::runFor(2.5);
	producers["camGap"]->resume();
	ASSERT_TRUE(waitFor([&] { return events->count("resumed") == 1; }));
	RunLoop::runFor(2);
	util->finishRecording();
	const double wallClock = secondsSince(started);
	ASSERT_TRUE(waitFor([&] { return events->finishedCount() == 1; }));
	const auto finish = events->finished.front();
	ASSERT_FALSE(finish.error) << finish.error->description();
	const auto probe = MovieProbe::read(finish.copy);
	ASSERT_TRUE(probe.readable);
	// Within 1 %, and the few frames between the calls and the first and last frames.
	EXPECT_NEAR(probe.duration, wallClock, wallClock * 0.01 + 0.25) << probe.frames << " frames, " << probe.gaps << " gaps, " << probe.duration << " s of " << wallClock;
}

TEST_F(PipeWireCamera, ACameraListedAgainBeforeItsFirstFrameIsReopenedAndResumesWhenItSends)
{
	const std::vector<ProducerFormat> modes{ { "YUY2", 320, 240, 30 } };
	producers["camEarly"] = daemon->publishCameraWithModes(KX_MODES_PRODUCER, "camEarly", modes, "EarlyCam");
	CaptureDevicePtr device;
	ASSERT_TRUE(waitFor([&] { return (device = listed("node:camEarly")) != nullptr; }));
	openAndRun(device);
	ASSERT_TRUE(snapshot().has_value());
	unplug("camEarly");
	ASSERT_TRUE(waitFor([&] { return events->count("close node:camEarly") == 1; }));

	// Back, and frozen as soon as it is listed: the reopen's source waits for a node that sends
	// nothing, past the 30 s it waits for a start.
	producers["camEarly"] = daemon->publishCameraWithModes(KX_MODES_PRODUCER, "camEarly", modes, "EarlyCam");
	ASSERT_TRUE(waitFor([&] { return listed("node:camEarly") != nullptr; }));
	producers["camEarly"]->pause();
	ASSERT_TRUE(waitFor([&] { return events->count("reopen node:camEarly") == 1; }));
	ASSERT_TRUE(waitFor([&] { return events->count("stalled") == 1; }));
	RunLoop::runFor(35);
	EXPECT_TRUE(util->isRunning());
	EXPECT_EQ(events->count("failed streamFailed"), 0);

	producers["camEarly"]->resume();
	ASSERT_TRUE(waitFor([&] { return events->count("resumed") == 1; }, 20));
	auto picture = snapshot();
	EXPECT_TRUE(picture.has_value()) << picture.error().description();
}

TEST_F(PipeWireCamera, AFrozenCameraChangesNoPipelineStateOnTheMainThread)
{
	producers["camStuck"] = daemon->publishCameraWithModes(KX_MODES_PRODUCER, "camStuck",
							       { { "YUY2", 640, 480, 30 }, { "YUY2", 320, 240, 30 } }, "StuckCam");
	CaptureDevicePtr device;
	ASSERT_TRUE(waitFor([&] { return (device = listed("node:camStuck")) != nullptr; }));
	producers["camStuck"]->pause();
	MainThreadStateChanges changes;

	// Every call that starts or stops a pipeline, as an application makes them: open and start,
	// another format, frames and a preview layer added, stop, start again and destruction.
	openAndRun(device);
	RunLoop::runFor(0.2);
	ASSERT_FALSE(device->lockForConfiguration());
	for (const auto &format : device->formats())
		if (format != device->activeFormat()) {
			device->setActiveFormat(format);
			break;
		}
	device->unlockForConfiguration();
	RunLoop::runFor(0.2);
	util->startOutputFrame(std::make_shared<KXBase::SerialQueue>("frozen.frames"));
	auto layer = util->makePreviewLayer();
	RunLoop::runFor(0.2);
	util->stopSession();
	util->startSession();
	RunLoop::runFor(0.2);
	layer.reset();
	util.reset();
	EXPECT_EQ(changes.count(), 0);
	producers["camStuck"]->resume();
}

} // namespace
