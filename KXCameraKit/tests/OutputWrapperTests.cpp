// The output wrappers, the flip rule and the device extensions, on sessions of the capture
// layer with the virtual camera.
#include "PictureSupport.h"

#include <KXBase/MainQueue.h>
#include <KXBase/RunLoop.h>
#include <KXCameraKit/ApplyFlip.h>
#include <KXCameraKit/CaptureDeviceExtensions.h>
#include <KXCameraKit/CaptureDeviceInput.h>
#include <KXCameraKit/FrameDataOutput.h>
#include <KXCameraKit/ImageOutput.h>
#include <KXCameraKit/MovieFileOutput.h>
#include <KXCameraKit/PhotoOutput.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace KXCameraKit;
using KXBase::RunLoop;

namespace {

// Upper bound in seconds for each Results::waitFor. The loop ends as soon as the results are in,
// so the length costs time only in a failing test.
constexpr double timeout = 20;

// The defaulted == compares all three settings, so one expectation also catches a change to a
// setting the test did not mean to touch.
struct ConnectionState {
	bool automatic;
	bool mirrored;
	VideoOrientation orientation;
	bool operator==(const ConnectionState &) const = default;
};

// The values fill the struct by position. The first two are both bool, so swapping them would
// still compile and quietly mix up the settings.
ConnectionState stateOf(const CaptureConnection &connection)
{
	return { connection.automaticallyAdjustsVideoMirroring(), connection.isVideoMirrored(),
		 connection.videoOrientation() };
}

/// A session running on a virtual camera of its own, for the outputs to be attached to.
struct RunningSession {
	// The input goes in before the session starts, so outputs made later attach to a session that
	// already has its camera.
	explicit RunningSession(std::vector<CaptureDeviceFormat> formats = {})
	{
		device = CaptureDevice::addVirtualCamera("Output Test Camera", std::move(formats));
		auto made = CaptureDeviceInput::make(device);
		EXPECT_TRUE(made.has_value());
		input = *made;
		session->addInput(input);
		session->startRunning();
	}
	// The session stops before its camera is withdrawn. In the other order the camera would vanish
	// from a running session.
	~RunningSession()
	{
		session->stopRunning();
		CaptureDevice::removeVirtualCamera(device);
	}

	CaptureSessionPtr session = CaptureSession::make();
	CaptureDevicePtr device;
	std::shared_ptr<CaptureDeviceInput> input;
};

/// Collects the results of captures, with whether each arrived on the main thread.
struct Results {
	// The callback captures this, so the Results object must outlive every capture given it. Both
	// vectors grow together, so onMain[i] belongs to results[i].
	Capturable::Completion completion()
	{
		return [this](CaptureResult result) {
			onMain.push_back(KXBase::MainQueue::isCurrentThread());
			results.push_back(std::move(result));
		};
	}
	// The count is the total since construction, not the number still to come: after waitFor(1),
	// the next single result is awaited with waitFor(2). Returns false on timeout.
	bool waitFor(std::size_t count)
	{
		return RunLoop::runUntil([&] { return results.size() >= count; }, timeout);
	}

	std::vector<CaptureResult> results;
	std::vector<bool> onMain;
};

} // namespace

TEST(ApplyFlip, SetsMirroringAndOrientationByRawValue)
{
	// Orientation turns upside down for 2 and 3, and mirroring is on for 1 and 2. For 3 the half
	// turn already exchanges left and right as well as top and bottom, so no mirroring is added.
	struct Case {
		FlipOptions::RawValue raw;
		bool mirrored;
		VideoOrientation orientation;
	} cases[] = {
		{ 0, false, VideoOrientation::portrait },
		{ 1, true, VideoOrientation::portrait },
		// The half turn mirrored exchanges top and bottom only.
		{ 2, true, VideoOrientation::portraitUpsideDown },
		{ 3, false, VideoOrientation::portraitUpsideDown },
		// Outside the named values: as normal.
		{ 4, false, VideoOrientation::portrait },
		{ 7, false, VideoOrientation::portrait },
		{ -1, false, VideoOrientation::portrait },
	};
	for (const Case &c : cases) {
		auto connection = CaptureConnection::makeDetached(MediaType::video, true, true);
		// Switched on first, so that the false expected below can only come from applyFlip
		// switching it off.
		connection->setAutomaticallyAdjustsVideoMirroring(true);
		applyFlip(FlipOptions(c.raw), *connection);
		EXPECT_EQ(stateOf(*connection), (ConnectionState{ false, c.mirrored, c.orientation })) << c.raw;
	}
}

TEST(ApplyFlip, LeavesAConnectionThatCannotBothMirrorAndTurnAlone)
{
	// The three pairs in which at least one ability is missing. Even the ability that is present
	// must stay unused, since half a flip would show a wrong picture.
	for (auto [mirroring, orientation] : { std::pair{ false, true }, std::pair{ true, false }, std::pair{ false, false } }) {
		auto connection = CaptureConnection::makeDetached(MediaType::video, mirroring, orientation);
		const ConnectionState before = stateOf(*connection);
		// Automatic mirroring must start on. Otherwise an applyFlip that switched it off before
		// finding that it cannot flip would go unnoticed.
		ASSERT_TRUE(before.automatic);
		applyFlip(FlipOptions{ FlipOptions::mirrored, FlipOptions::upsideDown }, *connection);
		EXPECT_EQ(stateOf(*connection), before) << mirroring << orientation;
	}
}

TEST(CaptureDeviceExtensions, ConfigureRunsTheBlockUnderTheLockOrReportsWhyNot)
{
	auto device = CaptureDevice::addVirtualCamera("Configured Camera");
	bool lockedInside = false;
	const auto error = configure(*device, [&](CaptureDevice &locked) {
		// Stays false if the block never runs, so the check after the call covers both the lock
		// and the run.
		lockedInside = locked.isLockedForConfiguration();
		EXPECT_EQ(&locked, device.get());
	});
	EXPECT_FALSE(error.has_value());
	EXPECT_TRUE(lockedInside);
	EXPECT_FALSE(device->isLockedForConfiguration());

	EXPECT_THROW(configure(*device, [](CaptureDevice &) { throw std::runtime_error("block failed"); }),
		     std::runtime_error);
	EXPECT_FALSE(device->isLockedForConfiguration()) << "a throwing block still gives the lock back";

	// The local pointer keeps the removed device object alive, so configure can still be called on
	// it and has to report an error without running the block.
	CaptureDevice::removeVirtualCamera(device);
	bool ran = false;
	const auto refused = configure(*device, [&](CaptureDevice &) { ran = true; });
	EXPECT_TRUE(refused.has_value());
	EXPECT_FALSE(ran);
	RunLoop::runFor(0.01);
}

TEST(CaptureDeviceExtensions, DimensionsOfVideoAndMuxedFormatsOnly)
{
	const VideoDimensions size{ 1920, 1080 };
	const std::vector<FrameRateRange> rates{ { 30, 30 } };
	EXPECT_EQ(dimensions(CaptureDeviceFormat(MediaType::video, size, rates, "BGRA")), (Size{ 1920, 1080 }));
	EXPECT_EQ(dimensions(CaptureDeviceFormat(MediaType::muxed, size, rates, "MJPG")), (Size{ 1920, 1080 }));
	// The audio format carries the same 1920x1080 size as the others, so the zero size can only
	// come from its media type.
	EXPECT_EQ(dimensions(CaptureDeviceFormat(MediaType::audio, size, rates, "S16LE")), (Size{ 0, 0 }));
}

TEST(CaptureOutputs, WithoutCameraInputCapturesReportNoVideoConnectionAfterReturning)
{
	auto session = CaptureSession::make();
	PhotoOutput photo(session);
	ImageOutput image(session);
	MovieFileOutput movie(session);
	Results results;
	photo.capture(FlipOptions::normal, results.completion());
	image.capture(FlipOptions::mirrored, results.completion());
	EXPECT_TRUE(results.results.empty()) << "never inside the call";
	ASSERT_TRUE(results.waitFor(2));
	// Both captures fail with the same error, so the check does not depend on which output reports
	// first.
	for (std::size_t i = 0; i < 2; ++i) {
		ASSERT_FALSE(results.results[i].has_value());
		EXPECT_EQ(results.results[i].error(), CaptureError::noVideoConnection());
		EXPECT_TRUE(results.onMain[i]);
	}
	// The failed capture must not leave its handler queued.
	EXPECT_EQ(photo.queuedHandlerCount(), 0u);
	EXPECT_FALSE(movie.startRecording(FlipOptions::normal));
}

TEST(CaptureOutputs, ImageOutputRefusesASecondCaptureWhilePhotoOutputTakesBoth)
{
	// One session each: the still-image output is the older platform's, never beside a photo
	// output.
	RunningSession stillSession, photoSession;
	ImageOutput image(stillSession.session);
	PhotoOutput photo(photoSession.session);
	Results stills, photos;
	image.capture(FlipOptions::normal, stills.completion());
	// The main loop has not run since the first call, so that capture is still pending and this
	// one meets a busy output.
	image.capture(FlipOptions::normal, stills.completion());
	photo.capture(FlipOptions::normal, photos.completion());
	photo.capture(FlipOptions::mirrored, photos.completion());
	EXPECT_EQ(photo.queuedHandlerCount(), 2u);
	ASSERT_TRUE(stills.waitFor(2));
	ASSERT_TRUE(photos.waitFor(2));
	// The refusal is scheduled at once, so it arrives before the picture.
	ASSERT_FALSE(stills.results[0].has_value());
	EXPECT_EQ(stills.results[0].error(), CaptureError::busy());
	// Results are in order of arrival: index 0 is the second call's refusal, index 1 the first
	// call's picture.
	ASSERT_TRUE(stills.results[1].has_value()) << stills.results[1].error().description();
	for (const auto &result : photos.results)
		ASSERT_TRUE(result.has_value()) << result.error().description();
	EXPECT_EQ(photo.queuedHandlerCount(), 0u);

	// Each photo keeps the flips it was asked with, though the second changed the connection
	// before the first had its frame.
	const auto &reference = **stills.results[1];
	EXPECT_EQ(CameraTests::closestFlip(**photos.results[0], reference), FlipOptions::normal);
	EXPECT_EQ(CameraTests::closestFlip(**photos.results[1], reference), FlipOptions::mirrored);
	EXPECT_TRUE(std::all_of(photos.onMain.begin(), photos.onMain.end(), [](bool main) { return main; }));
	EXPECT_TRUE(std::all_of(stills.onMain.begin(), stills.onMain.end(), [](bool main) { return main; }));
}

TEST(CaptureOutputs, ImageOutputCaptureCutShortByTheInputsRemovalCompletesWithSysErr)
{
	// Two frames a second: once one frame has come, the next one is far off, so the capture
	// asked for now is still pending when the input goes.
	RunningSession running({ CaptureDeviceFormat(MediaType::video, { 1280, 720 }, { { 2, 2 } }, "BGRA") });
	ImageOutput image(running.session);
	Results results;
	image.capture(FlipOptions::normal, results.completion());
	// Waiting for the first picture places the second request just after a frame, with most of the
	// interval still ahead.
	ASSERT_TRUE(results.waitFor(1));
	ASSERT_TRUE(results.results[0].has_value()) << results.results[0].error().description();
	image.capture(FlipOptions::normal, results.completion());
	running.session->removeInput(running.input);
	ASSERT_TRUE(results.waitFor(2));
	ASSERT_FALSE(results.results[1].has_value());
	EXPECT_EQ(results.results[1].error().code(), CaptureError::Code::sysErr);
	// Checked with ASSERT because the next line dereferences the service error, which tells an
	// interruption from other causes of sysErr.
	ASSERT_TRUE(results.results[1].error().serviceError().has_value());
	EXPECT_EQ(results.results[1].error().serviceError()->code(), CaptureServiceError::Code::interrupted);
}

TEST(CaptureOutputsDeathTest, ASessionRefusingTheOutputStopsTheProgramWithItsMessage)
{
	// The first output of each kind stays attached for the whole test, which is what makes the
	// session refuse a second.
	auto session = CaptureSession::make();
	MovieFileOutput movie(session);
	PhotoOutput photo(session);
	ImageOutput image(session);
	// EXPECT_DEATH runs its statement in a child process, so the refused outputs never touch this
	// process's session. The doubled backslash makes the final dot literal in the pattern.
	EXPECT_DEATH(MovieFileOutput second(session), "Init `FileOutput` failed\\.");
	EXPECT_DEATH(PhotoOutput second(session), "Init `PhotoOutput` failed\\.");
	EXPECT_DEATH(ImageOutput second(session), "Init `ImageOutput` failed\\.");
	// Any number of video data outputs is accepted.
	FrameDataOutput frames(session, std::shared_ptr<KXBase::DispatchQueue>(&KXBase::DispatchQueue::main(),
									       [](KXBase::DispatchQueue *) {}));
	// The deleter does nothing because the main queue is not owned here. A default one would
	// delete the queue with the last pointer.
	FrameDataOutput more(session, std::shared_ptr<KXBase::DispatchQueue>(&KXBase::DispatchQueue::main(),
									     [](KXBase::DispatchQueue *) {}));
	// Movie, photo and image outputs plus the two frame outputs make five.
	EXPECT_EQ(session->outputs().size(), 5u);
}
