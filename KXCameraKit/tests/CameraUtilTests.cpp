// CameraUtil on the virtual camera: real pixels through the capture layer's pipeline, real
// movie files decoded again.
#include "PictureSupport.h"

#include <KXBase/MainQueue.h>
#include <KXBase/NotificationCenter.h>
#include <KXBase/RunLoop.h>
#include <KXBase/SerialQueue.h>
#include <KXBase/UUID.h>
#include <KXCameraKit/CameraUtil.h>
#include <KXCameraKit/CameraUtilDelegate.h>
#include <KXCameraKit/CaptureDeviceInput.h>
#include <KXCameraKit/CapturePhotoOutput.h>
#include <KXCameraKit/CaptureVideoDataOutput.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace KXCameraKit;
using CameraTests::closestFlip;
using KXBase::RunLoop;
using KXBase::URL;

namespace {

// Seconds allowed to one wait. waitFor() returns as soon as its condition holds, so a generous
// limit costs time only in a test that fails.
constexpr double timeout = 20;

/// Runs the main loop until the condition holds, testing it every few milliseconds as well:
/// recordings, frames and the preview change it on their own threads without waking the loop.
bool waitFor(const std::function<bool()> &condition, double seconds)
{
	// Measured on the steady clock, so a change of the system time neither shortens nor stretches
	// the wait.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
	while (!RunLoop::runUntil(condition, 0.005)) {
		// The deadline is looked at only between slices of the loop, and the condition is tested
		// once more after it, so a change that lands in the last slice still counts.
		if (std::chrono::steady_clock::now() >= deadline)
			return condition();
	}
	return true;
}
const FlipOptions halfTurn{ FlipOptions::mirrored, FlipOptions::upsideDown };

/// Every delegate call, in order, as text, and what the recording calls saw. Thread-safe: the
/// recording and frame calls come from other threads.
class Recorder : public CameraUtilDelegate
{
public:
	// What one finish call saw, taken inside the call, because the file is deleted once the
	// delegate returns. The copy path stays empty unless keepCopies is set and the file was there.
	struct Finish {
		URL url;
		std::optional<CaptureServiceError> error;
		bool existedDuringCall;
		bool onMainThread;
		std::filesystem::path copy;
	};

	void cameraUtilDeviceWasConnected(CameraUtil &, const CaptureDevicePtr &device) override
	{
		add("connected " + device->uniqueID());
	}
	void cameraUtilDeviceWasDisconnected(CameraUtil &, const CaptureDevicePtr &device) override
	{
		add("disconnected " + device->uniqueID());
	}
	void cameraUtilDidOpen(CameraUtil &util, const CaptureDevicePtr &device) override
	{
		// Checked inside the callback: the active camera has to be set before the opening is
		// reported, and cleared before the closing is.
		EXPECT_EQ(util.activeCamera(), device);
		add("open " + device->uniqueID());
	}
	void cameraUtilDidClose(CameraUtil &util, const CaptureDevicePtr &device) override
	{
		EXPECT_EQ(util.activeCamera(), nullptr);
		add("close " + device->uniqueID());
	}
	void cameraUtilDidStartRecording(CameraUtil &, const URL &url) override
	{
		// Recording calls stay out of the event list, so tests can compare that list exactly while
		// recordings run. Calling add() here would deadlock, as it takes the same non-recursive
		// mutex.
		std::lock_guard lock(mutex);
		started.push_back(url);
		startedOnMainThread.push_back(KXBase::MainQueue::isCurrentThread());
	}
	void cameraUtilDidFinishRecording(CameraUtil &, const URL &url, const std::optional<CaptureServiceError> &error) override
	{
		// The file check and the copy are done before the lock is taken, so a slow copy does not
		// hold up the threads that want the counters.
		Finish finish{ url, error, std::filesystem::exists(url.path()), KXBase::MainQueue::isCurrentThread(), {} };
		if (keepCopies && finish.existedDuringCall) {
			finish.copy = std::filesystem::temp_directory_path() / ("kept-" + url.lastPathComponent());
			std::filesystem::copy_file(url.path(), finish.copy, std::filesystem::copy_options::overwrite_existing);
		}
		std::lock_guard lock(mutex);
		finished.push_back(std::move(finish));
	}
	void cameraUtilDidOutput(CameraUtil &, const SampleBufferPtr &sample) override
	{
		std::lock_guard lock(mutex);
		frames.push_back(sample);
		// Without a frameQueue this records false; that is the case for a second Recorder that
		// only counts frames.
		frameOnQueue.push_back(frameQueue && frameQueue->isCurrentThread());
	}

	void add(std::string event)
	{
		std::lock_guard lock(mutex);
		events.push_back(std::move(event));
	}
	std::vector<std::string> takeEvents()
	{
		std::lock_guard lock(mutex);
		// Hands over the list and leaves an empty one, so each comparison sees only the events
		// since the last take, and eventCount() starts from zero again.
		return std::exchange(events, {});
	}
	std::size_t startedCount()
	{
		// The counters lock for themselves, which lets waitFor() conditions call them freely. They
		// must not be called by code that already holds the mutex.
		std::lock_guard lock(mutex);
		return started.size();
	}
	std::size_t finishedCount()
	{
		std::lock_guard lock(mutex);
		return finished.size();
	}
	std::size_t eventCount()
	{
		std::lock_guard lock(mutex);
		return events.size();
	}
	std::size_t frameCount()
	{
		std::lock_guard lock(mutex);
		return frames.size();
	}

	// Guards the lists below. keepCopies and frameQueue are plain settings read by the callbacks:
	// set them before the recording or the frame output starts.
	std::mutex mutex;
	std::vector<std::string> events;
	std::vector<URL> started;
	std::vector<bool> startedOnMainThread;
	std::vector<Finish> finished;
	std::vector<SampleBufferPtr> frames;
	std::vector<bool> frameOnQueue;
	bool keepCopies = false;
	std::shared_ptr<KXBase::SerialQueue> frameQueue;
};

/// Counts the flip notifications of one CameraUtil.
struct FlipNotifications {
	// Observes this CameraUtil only, so posts by another one are not counted. The handler captures
	// this, so the object has to stay where it was built for as long as the registration lasts.
	explicit FlipNotifications(const CameraUtilPtr &util)
		: token(KXBase::NotificationCenter::defaultCenter().addObserver(
			  CameraUtil::flipOptionsWasChangedNotification, util.get(), [this](const KXBase::Notification &n) {
				  ++count;
				  EXPECT_FALSE(n.userInfo().has_value());
			  }))
	{
	}
	// Declared before the token, because members are initialized in order: the counter is zero
	// before the handler that increments it can be registered.
	int count = 0;
	KXBase::ObserverToken token;
};

// The virtual camera is shared by the whole suite, while each test gets its own CameraUtil and
// Recorder, since gtest builds a new fixture object per test. A test that unplugs a camera
// therefore adds one of its own.
class CameraUtilTest : public testing::Test
{
protected:
	static void SetUpTestSuite() { camera = CaptureDevice::addVirtualCamera("CameraUtil Test Camera"); }
	static void TearDownTestSuite()
	{
		CaptureDevice::removeVirtualCamera(camera);
		camera.reset();
		RunLoop::runFor(0.01);
	}

	void SetUp() override
	{
		util = CameraUtil::make();
		util->setDelegate(recorder);
	}
	void TearDown() override
	{
		util.reset();
		// Let deferred releases and notifications run before the next test.
		RunLoop::runFor(0.01);
	}

	/// Opens the test camera and starts the session.
	void openAndRun()
	{
		// A failed ASSERT leaves only this function, not the test that called it, and gtest allows
		// it only in functions returning void.
		ASSERT_TRUE(util->open(camera));
		util->startSession();
		ASSERT_TRUE(util->isRunning());
		// Drops the "open" event, so a test that follows starts with an empty list.
		recorder->takeEvents();
	}

	CaptureResult snapshot()
	{
		std::optional<CaptureResult> result;
		// The completion arrives through the run loop, so waitFor() has to keep the loop turning;
		// blocking this thread instead would hold the result back.
		util->captureSnapshot([&](CaptureResult r) { result = std::move(r); });
		EXPECT_TRUE(waitFor([&] { return result.has_value(); }, timeout));
		// After a timeout the caller gets an unknown error instead of an empty optional.
		return result.value_or(KXBase::Failure(CaptureError::unknown()));
	}

	PixelBufferPtr picture()
	{
		auto result = snapshot();
		// The streamed text is evaluated only when the check fails, so error() is not touched on a
		// good result. A failure gives null, which is why callers assert the picture before they
		// dereference it.
		EXPECT_TRUE(result.has_value()) << result.error().description();
		return result.value_or(nullptr);
	}

	/// Records for about the given time with the current flips, optionally flipping half-way.
	/// The finish is awaited.
	Recorder::Finish record(double seconds, std::optional<FlipOptions> flipHalfWay = std::nullopt)
	{
		// One number serves for both waits because every earlier recording has finished by now.
		// After one earlier recording it is 1, and the waits are for the second start and the
		// second finish.
		const std::size_t before = recorder->finishedCount();
		EXPECT_TRUE(util->startRecording());
		EXPECT_TRUE(waitFor([&] { return recorder->startedCount() > before; }, timeout));
		// The time is split around the flip: record(1.0) runs 0.5 s, flips, then runs 0.5 s more.
		// The loop keeps turning meanwhile, so delegate calls are still delivered.
		RunLoop::runFor(seconds / 2);
		if (flipHalfWay)
			util->flip(*flipHalfWay);
		RunLoop::runFor(seconds / 2);
		util->finishRecording();
		EXPECT_TRUE(waitFor([&] { return recorder->finishedCount() > before; }, timeout));
		// The entry is copied into the return value before the lock is released.
		std::lock_guard lock(recorder->mutex);
		return recorder->finished.back();
	}

	/// The file goes right after the delegate's call returns.
	static bool deletedSoon(const URL &file)
	{
		// Polls, because the finished count already rises inside the delegate's call, a moment
		// before the file is removed.
		return waitFor([&] { return !std::filesystem::exists(file.path()); }, timeout);
	}

	static inline CaptureDevicePtr camera;
	std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
	CameraUtilPtr util;
};

} // namespace

TEST_F(CameraUtilTest, SnapshotsShowEachFlipOfTheUnflippedPicture)
{
	openAndRun();
	// Taken before any flip, this is the yardstick for all later shots.
	const auto reference = picture();
	ASSERT_TRUE(reference);
	EXPECT_EQ(reference->width(), 1280);
	EXPECT_EQ(reference->height(), 720);
	for (FlipOptions::RawValue raw = 0; raw < 4; ++raw) {
		const FlipOptions flips(raw);
		// The picture differs from each of its other flips, so every flip is visible.
		if (raw != 0) {
			// The same bound of 10 is used both ways: the flipped reference must be further than
			// that from the plain one, and the shot nearer than that to the flipped one. A flip
			// that had no effect would give a shot like the plain reference and fail.
			EXPECT_GT(CameraTests::difference(*reference, *CameraTests::flipped(*reference, flips)), 10);
		}
		util->flip(flips);
		EXPECT_EQ(util->flipOptions(), flips);
		const auto shot = picture();
		ASSERT_TRUE(shot);
		// closestFlip() tells only which orientation fits best; the difference below also requires
		// that the fit is a good one.
		EXPECT_EQ(closestFlip(*shot, *reference), flips);
		EXPECT_LT(CameraTests::difference(*shot, *CameraTests::flipped(*reference, flips)), 10) << raw;
	}
}

TEST_F(CameraUtilTest, OpenAndCloseReportToTheDelegateAndPostTheFlipNotification)
{
	// Registered before the first open, so the counts can be followed: 1 after opening, 2 after
	// reopening, 3 after flip(), still 3 after the refused open, 4 after the last open. Closing
	// adds nothing.
	FlipNotifications flips(util);
	util->close();
	EXPECT_TRUE(recorder->takeEvents().empty()) << "close without a camera";

	ASSERT_TRUE(util->open(camera));
	EXPECT_EQ(recorder->takeEvents(), std::vector<std::string>{ "open " + camera->uniqueID() });
	EXPECT_EQ(util->activeCamera(), camera);
	EXPECT_EQ(flips.count, 1);

	// Reopening the open camera closes it first.
	ASSERT_TRUE(util->open(camera));
	EXPECT_EQ(recorder->takeEvents(), (std::vector<std::string>{ "close " + camera->uniqueID(), "open " + camera->uniqueID() }));
	EXPECT_EQ(flips.count, 2);

	// flip() with the current options still posts.
	util->flip(util->flipOptions());
	EXPECT_EQ(flips.count, 3);

	// A device that no input can be made for: the open camera is closed all the same, and no
	// flip notification follows.
	auto gone = CaptureDevice::addVirtualCamera("Gone Camera");
	// The pointer keeps the device object alive after its removal, so open() gets a valid object
	// for a camera that is no longer there.
	CaptureDevice::removeVirtualCamera(gone);
	RunLoop::runFor(0.01);
	// Discards what the brief presence of that camera reported, leaving only what the refused open
	// causes.
	recorder->takeEvents();
	EXPECT_FALSE(util->open(gone));
	EXPECT_EQ(recorder->takeEvents(), std::vector<std::string>{ "close " + camera->uniqueID() });
	EXPECT_EQ(util->activeCamera(), nullptr);
	EXPECT_EQ(flips.count, 3);
	// Its companion says why.
	const auto refused = util->openWithReason(gone);
	ASSERT_FALSE(refused);
	EXPECT_EQ(refused.error().code(), CaptureServiceError::Code::deviceNotAvailable);
	EXPECT_NE(refused.error().message().find("Gone Camera"), std::string::npos) << refused.error().message();
	ASSERT_TRUE(util->openWithReason(camera));
	EXPECT_EQ(util->activeCamera(), camera);
	EXPECT_EQ(flips.count, 4);
	util->close();
	recorder->takeEvents();

	// The camera is closed already, so a second close must stay silent, like the one at the start
	// of the test.
	util->close();
	EXPECT_TRUE(recorder->takeEvents().empty());
}

TEST_F(CameraUtilTest, DisconnectionClosesTheOpenCameraFirstAndLeavesAnOtherOneOpen)
{
	// Arrivals are reported; nothing is opened for them.
	auto own = CaptureDevice::addVirtualCamera("Unplugged Camera");
	auto other = CaptureDevice::addVirtualCamera("Other Camera");
	// Arrivals are delivered through the loop, so they have to be awaited. The threshold counts
	// from the last takeEvents(): two here, one for the idle camera below, and two again for the
	// open one, which is closed as well as disconnected.
	ASSERT_TRUE(waitFor([&] { return recorder->eventCount() >= 2; }, timeout));
	EXPECT_EQ(recorder->takeEvents(),
		  (std::vector<std::string>{ "connected " + own->uniqueID(), "connected " + other->uniqueID() }));
	EXPECT_EQ(util->activeCamera(), nullptr);

	ASSERT_TRUE(util->open(own));
	util->startSession();
	recorder->takeEvents();
	CaptureDevice::removeVirtualCamera(other);
	ASSERT_TRUE(waitFor([&] { return recorder->eventCount() >= 1; }, timeout));
	EXPECT_EQ(recorder->takeEvents(), std::vector<std::string>{ "disconnected " + other->uniqueID() });
	EXPECT_EQ(util->activeCamera(), own);

	// With the open camera the order matters: an application hears "close" before "disconnected",
	// so it is never told of a lost device that still counts as active.
	CaptureDevice::removeVirtualCamera(own);
	ASSERT_TRUE(waitFor([&] { return recorder->eventCount() >= 2; }, timeout));
	EXPECT_EQ(recorder->takeEvents(),
		  (std::vector<std::string>{ "close " + own->uniqueID(), "disconnected " + own->uniqueID() }));
	EXPECT_EQ(util->activeCamera(), nullptr);
}

TEST_F(CameraUtilTest, InputsAndOutputsAreAddedOnlyWhenTheSessionTakesThem)
{
	const auto &session = util->session();
	EXPECT_EQ(session->outputs().size(), 2u) << "the photo and movie outputs from the start";
	auto frames = CaptureVideoDataOutput::make();
	// The count goes from 2 to 3 here; both refusals leave it there, and the removal brings it
	// back to 2.
	EXPECT_TRUE(util->addOutput(frames));
	EXPECT_FALSE(util->addOutput(frames)) << "already in the session";
	EXPECT_FALSE(util->addOutput(CapturePhotoOutput::make())) << "one photo output per session";
	util->removeOutput(frames);
	EXPECT_EQ(session->outputs().size(), 2u);

	auto input = CaptureDeviceInput::make(camera);
	ASSERT_TRUE(input.has_value());
	// Puts an input for the same camera into the session behind the back of open(), which then
	// cannot add its own.
	EXPECT_TRUE(util->addInput(*input));
	ASSERT_TRUE(util->open(camera));
	EXPECT_EQ(session->inputs().size(), 1u) << "the session refused the camera's input, which is kept as open";
	EXPECT_EQ(util->activeCamera(), camera);
	util->removeInput(*input);
	// Taking out the foreign input empties the session, which shows that the input made by open()
	// never got in although the camera counts as active.
	EXPECT_TRUE(session->inputs().empty());
	util->close();
	EXPECT_EQ(recorder->takeEvents(), (std::vector<std::string>{ "open " + camera->uniqueID(), "close " + camera->uniqueID() }));
}

TEST_F(CameraUtilTest, CamerasListTheVirtualCameras)
{
	const auto cameras = util->cameras();
	// Asks only that the test camera is among those listed, since the machine may have others.
	EXPECT_NE(std::find(cameras.begin(), cameras.end(), camera), cameras.end());
	for (const auto &device : cameras)
		EXPECT_TRUE(device->hasMediaType(MediaType::video));
}

TEST_F(CameraUtilTest, APreviewLayerTakesTheFlipsFromTheNextFlipOrOpen)
{
	openAndRun();
	const auto reference = picture();
	ASSERT_TRUE(reference);
	// Flipped before the layer exists, so the layer's first frames can show whether creation
	// applies the current flips. They must come out unflipped.
	util->flip(FlipOptions::mirrored);
	auto layer = util->makePreviewLayer();
	auto shows = [&](FlipOptions flips) {
		// Counts on from the present total: with 40 frames rendered it waits for 43, then judges
		// the latest frame.
		const auto rendered = layer->renderedFrameCount();
		// A frame rendered after the change, not one already on its way.
		if (!waitFor([&] { return layer->renderedFrameCount() >= rendered + 3; }, timeout))
			return false;
		const auto frame = layer->lastRenderedFrame();
		return frame && closestFlip(*frame, *reference) == flips;
	};
	EXPECT_TRUE(shows(FlipOptions::normal)) << "no flip is applied at creation";
	util->flip(FlipOptions::upsideDown);
	EXPECT_TRUE(shows(FlipOptions::upsideDown));

	// Reopening gives the layer a new connection, and the open's notification flips it.
	ASSERT_TRUE(util->open(camera));
	EXPECT_TRUE(shows(FlipOptions::upsideDown));

	// The registration goes with the layer: nothing keeps it alive, and flips go on.
	std::weak_ptr<CapturePreviewLayer> weakLayer = layer;
	layer.reset();
	EXPECT_TRUE(weakLayer.expired());
	util->flip(halfTurn);
	const auto shot = picture();
	ASSERT_TRUE(shot);
	EXPECT_EQ(closestFlip(*shot, *reference), halfTurn);

	// A layer that outlives its CameraUtil shows nothing more, without harm.
	auto survivor = util->makePreviewLayer();
	// Waits for a first frame, so the layer is known to be running when its CameraUtil goes;
	// otherwise the standstill checked below would prove nothing.
	ASSERT_TRUE(waitFor([&] { return survivor->renderedFrameCount() > 0; }, timeout));
	// TearDown() resets the pointer again, which does nothing when it is already null.
	util.reset();
	EXPECT_EQ(survivor->connection(), nullptr);
	const auto rendered = survivor->renderedFrameCount();
	RunLoop::runFor(0.2);
	EXPECT_EQ(survivor->renderedFrameCount(), rendered);
}

TEST_F(CameraUtilTest, ARecordingIsSeenOnceByTheDelegateThenDeleted)
{
	openAndRun();
	const auto reference = picture();
	ASSERT_TRUE(reference);
	recorder->keepCopies = true;
	struct Case {
		FlipOptions atStart;
		std::optional<FlipOptions> halfWay;
	} cases[] = {
		{ FlipOptions::upsideDown, std::nullopt },
		// A flip during the recording leaves the file as it started.
		{ FlipOptions::normal, FlipOptions::mirrored },
	};
	for (const Case &c : cases) {
		// Also undoes the half-way flip of an earlier case, so no case depends on the one before
		// it.
		util->flip(c.atStart);
		const Recorder::Finish finish = record(1.0, c.halfWay);
		SCOPED_TRACE(finish.url.path().string());
		EXPECT_FALSE(finish.error.has_value()) << finish.error->description();
		EXPECT_TRUE(finish.existedDuringCall);
		// Like every other delegate call, so an application may touch its widgets there.
		EXPECT_TRUE(finish.onMainThread);
		EXPECT_TRUE(deletedSoon(finish.url)) << "deleted once the delegate returned";
		EXPECT_FALSE(std::filesystem::exists(finish.url.path())) << "deleted when the delegate returned";

		// "<UPPER-CASE UUID>.mov" directly in the temporary directory.
		EXPECT_EQ(finish.url.deletingLastPathComponent(), URL::fileURL(std::filesystem::temp_directory_path()));
		EXPECT_EQ(finish.url.pathExtension(), "mov");
		const std::string name = finish.url.deletingPathExtension().lastPathComponent();
		ASSERT_TRUE(KXBase::UUID::fromString(name).has_value()) << name;
		// Writing the parsed UUID back and comparing pins the exact spelling, letter case
		// included, not merely that the name can be parsed.
		EXPECT_EQ(KXBase::UUID::fromString(name)->uuidString(), name);

		const auto movie = CameraTests::decodeMovie(finish.copy);
		// Removed before the assertions on the movie, so a failing one leaves no copy behind.
		std::filesystem::remove(finish.copy);
		ASSERT_TRUE(movie.readable) << movie.error;
		EXPECT_NE(movie.profile, "") << movie.streamCaps;
		// Many players and hardware decoders cannot play 4:4:4 chroma.
		EXPECT_EQ(movie.profile.find("4:4:4"), std::string::npos) << movie.streamCaps;
		// Wide limits around the requested second, since starting and finishing take time of their
		// own.
		EXPECT_GT(movie.duration, std::chrono::milliseconds(600));
		EXPECT_LT(movie.duration, std::chrono::milliseconds(2500));
		EXPECT_EQ(closestFlip(*movie.firstFrame, *reference), c.atStart);
		// The last frame comes from after the half-way flip, so it is the one that shows the flip
		// left the file alone.
		EXPECT_EQ(closestFlip(*movie.lastFrame, *reference), c.atStart);
	}
	// The lists are read directly under the lock; startedCount() or finishedCount() would deadlock
	// from here on.
	std::lock_guard lock(recorder->mutex);
	EXPECT_EQ(recorder->started.size(), 2u);
	EXPECT_EQ(recorder->startedOnMainThread, (std::vector<bool>{ true, true }));
	EXPECT_EQ(recorder->finished.size(), 2u);
}

TEST_F(CameraUtilTest, EveryRecordingEndsWithOneFinish)
{
	openAndRun();
	enum class End {
		secondStart,
		close,
		stopSession,
		finishTwice,
		disconnect
	};
	for (End end : { End::secondStart, End::close, End::stopSession, End::finishTwice, End::disconnect }) {
		SCOPED_TRACE(int(end));
		CaptureDevicePtr unplugged;
		// Unplugging needs a camera of its own, because the shared one has to survive for the
		// other tests.
		if (end == End::disconnect) {
			unplugged = CaptureDevice::addVirtualCamera("Camera Unplugged While Recording");
			ASSERT_TRUE(util->open(unplugged));
		} else if (!util->activeCamera()) {
			ASSERT_TRUE(util->open(camera));
		}
		// The same CameraUtil goes through all the endings, so whatever the last one closed or
		// stopped is set up again first.
		if (!util->isRunning())
			util->startSession();
		// The lists grow over the whole loop, so each round works from its own offsets. The first
		// round leaves two finishes, so the next one starts at 2 and looks at index 2.
		const std::size_t started = recorder->startedCount(), finished = recorder->finishedCount();
		ASSERT_TRUE(util->startRecording());
		ASSERT_TRUE(waitFor([&] { return recorder->startedCount() == started + 1; }, timeout));
		EXPECT_TRUE(util->isRecording());
		std::size_t expectedFinishes = 1;
		switch (end) {
		case End::secondStart:
			ASSERT_TRUE(util->startRecording());
			// Starting again replaces the running recording: the first gets its finish from that,
			// the second from finishRecording(), which makes two starts and two finishes.
			ASSERT_TRUE(waitFor([&] { return recorder->startedCount() == started + 2; }, timeout));
			util->finishRecording();
			expectedFinishes = 2;
			break;
		case End::close:
			util->close();
			break;
		case End::stopSession:
			util->stopSession();
			break;
		case End::finishTwice:
			util->finishRecording();
			util->finishRecording();
			break;
		case End::disconnect:
			CaptureDevice::removeVirtualCamera(unplugged);
			break;
		}
		ASSERT_TRUE(waitFor([&] { return recorder->finishedCount() >= finished + expectedFinishes; }, timeout));
		// Anything late would come in this time.
		RunLoop::runFor(0.3);
		std::vector<Recorder::Finish> finishes;
		std::vector<URL> starts;
		{
			// Copied so that the lock is free again before deletedSoon() runs the loop; a delegate
			// call delivered there would wait for the mutex this thread was holding.
			std::lock_guard lock(recorder->mutex);
			finishes = recorder->finished;
			starts = recorder->started;
		}
		ASSERT_EQ(finishes.size(), finished + expectedFinishes);
		for (std::size_t i = 0; i < expectedFinishes; ++i) {
			// Finishes come in the order of the starts, so entries at the same offset belong to
			// one recording.
			EXPECT_EQ(finishes[finished + i].url, starts[started + i]);
			EXPECT_TRUE(finishes[finished + i].existedDuringCall);
			EXPECT_TRUE(deletedSoon(finishes[finished + i].url));
		}
		// Replaced or finished: no error; cut short by the camera or the session: why.
		const bool cutShort = end == End::close || end == End::stopSession || end == End::disconnect;
		// In the round with two recordings this looks at the replaced one, which must end without
		// an error as well.
		EXPECT_EQ(finishes[finished].error.has_value(), cutShort);
		EXPECT_FALSE(util->isRecording());
	}
}

TEST_F(CameraUtilTest, FramesReachTheDelegateOnTheGivenQueueUnflipped)
{
	openAndRun();
	const auto reference = picture();
	ASSERT_TRUE(reference);
	// Both flips are on while the frames arrive, so a frame that matches the plain reference shows
	// that flips do not reach this output.
	util->flip(halfTurn);
	recorder->frameQueue = std::make_shared<KXBase::SerialQueue>("frames");
	auto other = std::make_shared<KXBase::SerialQueue>("ignored");
	EXPECT_FALSE(util->isOutputingFrame());
	util->startOutputFrame(recorder->frameQueue);
	// Output is already running, so this call must change nothing. Had it replaced the queue, the
	// frames would arrive on the other one and be recorded as false.
	util->startOutputFrame(other);
	EXPECT_TRUE(util->isOutputingFrame());
	ASSERT_TRUE(waitFor([&] { return recorder->frameCount() >= 5; }, timeout));
	// The delegate may change while frames arrive on another thread.
	auto second = std::make_shared<Recorder>();
	util->setDelegate(second);
	ASSERT_TRUE(waitFor([&] { return second->frameCount() >= 2; }, timeout));
	util->setDelegate(recorder);
	util->stopOutputingFrame();
	EXPECT_FALSE(util->isOutputingFrame());
	// Held while the lists are read, so a late frame call cannot change them in the middle of the
	// loop.
	std::lock_guard lock(recorder->mutex);
	for (bool onQueue : recorder->frameOnQueue)
		EXPECT_TRUE(onQueue) << "the first queue stays";
	const auto &frame = recorder->frames.back();
	EXPECT_EQ(closestFlip(*frame->imageBuffer(), *reference), FlipOptions::normal);
	EXPECT_GT(frame->duration().count(), 0);
}

TEST_F(CameraUtilTest, SnapshotsWithoutCameraOrCutShortStillComplete)
{
	bool called = false;
	std::optional<CaptureResult> result;
	util->captureSnapshot([&](CaptureResult r) {
		called = true;
		result = std::move(r);
	});
	// The failure is known at once, but the handler must still not run inside captureSnapshot(),
	// so callers can rely on one order of events.
	EXPECT_FALSE(called) << "reported after the call returns";
	ASSERT_TRUE(waitFor([&] { return result.has_value(); }, timeout));
	EXPECT_EQ(result->error(), CaptureError::noVideoConnection());
	EXPECT_FALSE(util->startRecording());
	const auto refused = util->startRecordingWithReason();
	ASSERT_FALSE(refused);
	EXPECT_EQ(refused.error().code(), CaptureServiceError::Code::noVideoConnection) << refused.error().description();

	// A camera with two frames a second leaves a snapshot pending long enough to cut it short.
	auto slow = CaptureDevice::addVirtualCamera("Slow Camera", { CaptureDeviceFormat(MediaType::video, { 1280, 720 },
											 { { 2, 2 } }, "BGRA") });
	for (bool byClose : { true, false }) {
		SCOPED_TRACE(byClose ? "close" : "stopSession");
		ASSERT_TRUE(util->open(slow));
		util->startSession();
		// A completed snapshot proves that the session is delivering frames, so the next one is
		// cut short by the close or the stop and not by a camera that never started.
		ASSERT_TRUE(snapshot().has_value());
		// Cleared first, or the wait below would be satisfied by the result of the round before.
		result.reset();
		util->captureSnapshot([&](CaptureResult r) { result = std::move(r); });
		if (byClose)
			util->close();
		else
			util->stopSession();
		ASSERT_TRUE(waitFor([&] { return result.has_value(); }, timeout));
		ASSERT_FALSE(result->has_value());
		// The outer code is the general one; the cause of the interruption is carried in the
		// service error inside it.
		EXPECT_EQ(result->error().code(), CaptureError::Code::sysErr);
		ASSERT_TRUE(result->error().serviceError().has_value());
	}
	CaptureDevice::removeVirtualCamera(slow);
	RunLoop::runFor(0.01);
}

TEST_F(CameraUtilTest, RecordingsOfProcessesThatDiedAreSweptAndOnlyThose)
{
	const auto temporary = std::filesystem::temp_directory_path();
	auto movie = [&] { return temporary / (KXBase::UUID().uuidString() + ".mov"); };
	auto claimOf = [](const std::filesystem::path &file) {
		// The claim is a hidden file beside the movie: "X.mov" is claimed by ".X.mov.claim".
		return file.parent_path() / ("." + file.filename().string() + ".claim");
	};
	auto write = [](const std::filesystem::path &file) { std::ofstream(file) << "movie"; };
	// Killed while recording: the movie and its claim, which nobody holds any more.
	const auto left = movie();
	write(left);
	write(claimOf(left));
	// Still recording in another process: its claim is locked.
	const auto recording = movie();
	write(recording);
	write(claimOf(recording));
	const int held = ::open(claimOf(recording).c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(held, 0);
	// flock() locks belong to the open file description, so this one also blocks a separate open
	// of the file within this process, just as a lock held by another process would. LOCK_NB makes
	// a conflict fail instead of hanging the test.
	ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
	// Not the camera's: no claim, or a claim on a name that is no recording's.
	const auto foreign = movie();
	write(foreign);
	// It has an unlocked claim like the dead recording, so only its name can save it from the
	// sweep.
	const auto notAMovie = temporary / ("kx-not-a-recording-" + KXBase::UUID().uuidString() + ".txt");
	write(notAMovie);
	write(claimOf(notAMovie));

	// Creating a CameraUtil does the sweep before make() returns, so the files are checked without
	// any wait.
	auto other = CameraUtil::make();
	EXPECT_FALSE(std::filesystem::exists(left));
	EXPECT_FALSE(std::filesystem::exists(claimOf(left)));
	EXPECT_TRUE(std::filesystem::exists(recording));
	EXPECT_TRUE(std::filesystem::exists(claimOf(recording)));
	EXPECT_TRUE(std::filesystem::exists(foreign));
	EXPECT_TRUE(std::filesystem::exists(notAMovie));
	::close(held);
	// The files the sweep had to spare are removed by hand, after the descriptor holding the lock
	// is closed.
	for (const auto &file : { recording, claimOf(recording), foreign, notAMovie, claimOf(notAMovie) })
		std::filesystem::remove(file);

	// This process's own recording is claimed while it lasts, and leaves nothing after its end.
	openAndRun();
	ASSERT_TRUE(util->startRecording());
	ASSERT_TRUE(waitFor([&] { return recorder->startedCount() == 1; }, timeout));
	const auto file = recorder->started[0].path();
	EXPECT_TRUE(std::filesystem::exists(claimOf(file)));
	// Sweeps a second time with a recording under way in this very process, whose claim must
	// protect it too.
	other = CameraUtil::make();
	EXPECT_TRUE(std::filesystem::exists(file)) << "a sweep leaves a recording under way alone";
	util->finishRecording();
	ASSERT_TRUE(waitFor([&] { return recorder->finishedCount() == 1; }, timeout));
	EXPECT_FALSE(std::filesystem::exists(file));
	EXPECT_FALSE(std::filesystem::exists(claimOf(file)));
}

TEST_F(CameraUtilTest, RecordingsGoToTheDirectoryChosen)
{
	const auto directory = std::filesystem::temp_directory_path() / ("kx-recordings-" + KXBase::UUID().uuidString());
	std::filesystem::create_directory(directory);
	EXPECT_TRUE(util->recordingDirectory().empty());
	util->setRecordingDirectory(directory);
	openAndRun();
	// The kept copy goes to the temporary directory itself and not into the chosen one, so it does
	// not upset the check that the latter ends up empty.
	recorder->keepCopies = true;
	const auto finish = record(0.5);
	EXPECT_EQ(finish.url.deletingLastPathComponent().path(), directory);
	EXPECT_TRUE(finish.existedDuringCall);
	EXPECT_FALSE(std::filesystem::exists(finish.url.path()));
	// Nothing else was left there (no claim: the folder is the application's).
	EXPECT_TRUE(std::filesystem::is_empty(directory));
	std::filesystem::remove(finish.copy);
	std::filesystem::remove_all(directory);
}

TEST_F(CameraUtilTest, DestructionWhileRecordingStopsEverythingAndDeletesTheFile)
{
	openAndRun();
	ASSERT_TRUE(util->startRecording());
	ASSERT_TRUE(waitFor([&] { return recorder->startedCount() == 1; }, timeout));
	RunLoop::runFor(0.3);
	// Copied out now, because the path is needed after the CameraUtil is gone.
	const URL file = recorder->started[0];
	EXPECT_TRUE(std::filesystem::exists(file.path()));
	std::weak_ptr<CameraUtil> weak = util;
	util.reset();
	// The fixture must hold the last reference even during a recording. If the recording kept its
	// CameraUtil alive, reset() would not destroy it and the checks below would say nothing about
	// destruction.
	EXPECT_TRUE(weak.expired());
	EXPECT_FALSE(std::filesystem::exists(file.path())) << "finalized and deleted before the destruction returned";
	EXPECT_EQ(recorder->finishedCount(), 0u) << "the delegate is not told by a CameraUtil that is gone";
}
