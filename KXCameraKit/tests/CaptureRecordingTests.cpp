/*
 * Records movies from a virtual camera and checks what the delegate hears and what the file holds.
 * The fixture starts a session with a movie and a photo output; a test starts a recording with a
 * log, runs the main loop until the log counts a start or an end, then usually reads the file back
 * with MovieProbe. The logs keep their data behind a lock because the callbacks are expected off
 * the main thread. Photos serve as the reference picture and as a sign that frames still flow. One
 * test instead kills a recording child process.
 */
#include "CaptureTestSupport.h"
#include "MovieProbe.h"

#include <KXCameraKit/CaptureMovieFileOutput.h>
#include <KXCameraKit/CapturePhotoOutput.h>

#include <KXBase/MainQueue.h>
#include <KXBase/UUID.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace KXCameraKit;
using namespace KXCameraKit::Testing;
namespace fs = std::filesystem;

// POSIX has the program declare this itself; posix_spawn() below passes it on as the child's
// environment.
extern char **environ;

namespace {

// Counts, not flags, for the two callbacks: one that came twice reads 2 and fails a check for 1.
struct RecordingEvents {
	int started = 0;
	int finished = 0;
	bool existedAtFinish = false;
	bool startedOnMainThread = false;
	bool finishedOnMainThread = false;
	std::optional<CaptureServiceError> error;
};

class RecordingLog : public CaptureFileOutputRecordingDelegate
{
public:
	void fileOutputDidStartRecording(CaptureMovieFileOutput &, const KXBase::URL &) override
	{
		events.update([](RecordingEvents &e) {
			++e.started;
			// update() runs the lambda on the thread that called the delegate, so this records
			// where the callback arrived.
			e.startedOnMainThread = KXBase::MainQueue::isCurrentThread();
		});
	}
	void fileOutputDidFinishRecording(CaptureMovieFileOutput &, const KXBase::URL &url,
					  const std::optional<CaptureServiceError> &error) override
	{
		// Looked up within the callback, so it shows whether the file was there when the end was
		// reported, and before update(), so no file access happens under the lock.
		const bool exists = fs::exists(url.path());
		events.update([&](RecordingEvents &e) {
			++e.finished;
			e.existedAtFinish = exists;
			e.error = error;
			e.finishedOnMainThread = KXBase::MainQueue::isCurrentThread();
		});
	}

	Shared<RecordingEvents> events;
};

class PhotoGrabber : public CapturePhotoCaptureDelegate
{
public:
	void photoOutputDidFinishProcessingPhoto(CapturePhotoOutput &, const CapturePhoto &photo,
						 const std::optional<CaptureServiceError> &) override
	{
		// The error is not kept: a test learns of a photo only by a picture that is no longer
		// null.
		picture.set(photo.pixelBuffer());
	}
	Shared<PixelBufferPtr> picture;
};

struct TemporaryDirectory {
	TemporaryDirectory() : path(fs::temp_directory_path() / ("kxcapture-" + KXBase::UUID().uuidString()))
	{
		fs::create_directories(path);
	}
	~TemporaryDirectory() { fs::remove_all(path); }
	fs::path path;
};

/// The mean colour of each cell of a 4 by 4 grid: coarse enough to survive lossy coding, fine
/// enough to tell every flip apart.
using Grid = std::array<std::array<double, 3>, 16>;

Grid grid(const PixelBuffer &picture)
{
	Grid sums{};
	std::array<int, 16> counts{};
	const int w = picture.width(), h = picture.height();
	for (int y = 0; y < h; ++y)
		for (int x = 0; x < w; ++x) {
			// Multiplying before dividing keeps this in whole numbers: in a 320 by 240 picture,
			// pixel (200, 130) gives row 520 / 240 = 2 and column 800 / 320 = 2, so cell 2 * 4 + 2
			// = 10. The last pixel (319, 239) gives 3 and 3, cell 15, the end of the array.
			const int cell = (y * 4 / h) * 4 + x * 4 / w;
			const auto p = picture.pixel(x, y);
			sums[cell][0] += p.blue;
			sums[cell][1] += p.green;
			sums[cell][2] += p.red;
			++counts[cell];
		}
	// Needs a picture of at least 4 by 4 pixels: in a smaller one some cell has a count of 0 and
	// its mean is not a number.
	for (int cell = 0; cell < 16; ++cell)
		for (auto &channel : sums[cell])
			channel /= counts[cell];
	return sums;
}

// The worst cell and channel decide, not an average, so a picture that is wrong in one corner only
// still stands out.
double largestDifference(const Grid &a, const Grid &b)
{
	double largest = 0;
	for (int cell = 0; cell < 16; ++cell)
		for (int c = 0; c < 3; ++c)
			largest = std::max(largest, std::abs(a[cell][c] - b[cell][c]));
	return largest;
}

struct Recording : ::testing::Test {
	void SetUp() override
	{
		// A fatal failure here keeps gtest from running the test body, so the tests can take the
		// input and both outputs for granted.
		ASSERT_TRUE(session->addInput(camera.makeInput()));
		ASSERT_TRUE(session->addOutput(movie));
		ASSERT_TRUE(session->addOutput(photo));
		session->startRunning();
	}

	// Gives null when no picture came within the ten seconds of waitFor(), so callers check the
	// pointer before they use it.
	PixelBufferPtr snapshot()
	{
		auto grabber = std::make_shared<PhotoGrabber>();
		photo->capturePhoto(CapturePhotoSettings(), grabber);
		waitFor([&] { return grabber->picture.get() != nullptr; });
		return grabber->picture.get();
	}

	/// Records for about the given time; the file's path.
	fs::path record(double seconds, const std::shared_ptr<RecordingLog> &log)
	{
		const auto file = directory.path / (KXBase::UUID().uuidString() + ".mov");
		movie->startRecording(KXBase::URL::fileURL(file), log);
		// The log must be new: one used before would already hold a 1 and end this wait at once.
		// The seconds run from the reported start, which keeps the time spent starting up out of
		// them.
		EXPECT_TRUE(waitFor([&] { return log->events.get().started == 1; }));
		EXPECT_TRUE(movie->isRecording());
		KXBase::RunLoop::runFor(seconds);
		movie->stopRecording();
		// The file counts as complete only once its end is reported, so the path is handed back
		// after that and not right after stopRecording().
		EXPECT_TRUE(waitFor([&] { return log->events.get().finished == 1; }));
		EXPECT_FALSE(movie->isRecording());
		return file;
	}

	// Members are destroyed in reverse order: the references to the outputs and the session go
	// first, then the camera, and the directory last, so a recording that is still being ended has
	// a place to write to.
	TemporaryDirectory directory;
	VirtualCamera camera;
	CaptureSessionPtr session = CaptureSession::make();
	std::shared_ptr<CaptureMovieFileOutput> movie = CaptureMovieFileOutput::make();
	std::shared_ptr<CapturePhotoOutput> photo = CapturePhotoOutput::make();
};

} // namespace

TEST_F(Recording, FileHolds420H264OfTheRecordedTimeWithTheConnectionTransform)
{
	auto plainPhoto = snapshot();
	ASSERT_TRUE(plainPhoto);
	const auto plain = grid(*plainPhoto);

	struct Case {
		bool mirrored;
		VideoOrientation orientation;
	};
	for (const Case &c : { Case{ false, VideoOrientation::portrait }, Case{ true, VideoOrientation::portrait },
			       Case{ true, VideoOrientation::portraitUpsideDown } }) {
		SCOPED_TRACE(::testing::Message() << "mirrored " << c.mirrored << " orientation " << int(c.orientation));
		auto connection = movie->connection(MediaType::video);
		ASSERT_TRUE(connection);
		// Turned off first on both connections, so that the mirroring set explicitly on the next
		// line is the one in force.
		connection->setAutomaticallyAdjustsVideoMirroring(false);
		connection->setVideoMirrored(c.mirrored);
		connection->setVideoOrientation(c.orientation);
		// The photo output's connection carries the same transform: its photo is the reference.
		auto photoConnection = photo->connection(MediaType::video);
		photoConnection->setAutomaticallyAdjustsVideoMirroring(false);
		photoConnection->setVideoMirrored(c.mirrored);
		photoConnection->setVideoOrientation(c.orientation);
		auto expectedPhoto = snapshot();
		ASSERT_TRUE(expectedPhoto);

		auto log = std::make_shared<RecordingLog>();
		const auto file = record(1.0, log);
		const auto events = log->events.get();
		EXPECT_EQ(events.started, 1);
		EXPECT_EQ(events.finished, 1);
		// gtest evaluates the streamed text only when the check fails, that is when there is an
		// error, so an empty optional is not dereferenced.
		EXPECT_FALSE(events.error) << events.error->description();
		EXPECT_TRUE(events.existedAtFinish);
		EXPECT_FALSE(events.startedOnMainThread);
		EXPECT_FALSE(events.finishedOnMainThread);

		const auto movieFile = MovieProbe::read(file);
		ASSERT_TRUE(movieFile.readable);
		// 4:2:0, not High 4:4:4, which most players cannot decode.
		EXPECT_TRUE(movieFile.profile == "constrained-baseline" || movieFile.profile == "baseline" ||
			    movieFile.profile == "main" || movieFile.profile == "high")
			<< movieFile.profile;
		// None of the cases turns the picture by a quarter, so width and height stay those of the
		// camera.
		EXPECT_EQ(movieFile.width, 320);
		EXPECT_EQ(movieFile.height, 240);
		// At 30 frames a second, one second holds about 30. The margins accept 0.65 to 1.35
		// seconds and 19 to 41 frames.
		EXPECT_NEAR(movieFile.duration, 1.0, 0.35);
		EXPECT_NEAR(movieFile.frames, 30, 11);
		EXPECT_EQ(movieFile.gaps, 0);
		ASSERT_TRUE(movieFile.middleFrame);
		const auto recorded = grid(*movieFile.middleFrame);
		EXPECT_LT(largestDifference(recorded, grid(*expectedPhoto)), 12);
		// If both connections ignored the transform, movie and photo would still agree and the
		// check above would pass. A turned picture must therefore also differ clearly from the
		// untransformed one; the first case leaves the picture as it is and is exempt.
		if (c.mirrored || c.orientation != VideoOrientation::portrait) {
			EXPECT_GT(largestDifference(recorded, plain), 60);
		}
	}
}

TEST_F(Recording, SecondStartEndsTheFirstFileOnceAndUnwritableFileFailsAlone)
{
	auto first = std::make_shared<RecordingLog>();
	auto second = std::make_shared<RecordingLog>();
	const auto firstFile = directory.path / "first.mov";
	movie->startRecording(KXBase::URL::fileURL(firstFile), first);
	ASSERT_TRUE(waitFor([&] { return first->events.get().started == 1; }));
	movie->startRecording(KXBase::URL::fileURL(directory.path / "second.mov"), second);
	// The end of the first and the start of the second may be reported in either order, so both
	// are awaited together.
	ASSERT_TRUE(waitFor([&] { return first->events.get().finished == 1 && second->events.get().started == 1; }));
	EXPECT_FALSE(first->events.get().error);
	// Read while the second recording is still running: the first file must be complete by itself.
	EXPECT_TRUE(MovieProbe::read(firstFile).readable);
	movie->stopRecording();
	ASSERT_TRUE(waitFor([&] { return second->events.get().finished == 1; }));
	// Time for a surplus callback to arrive; without it the counts below could be read before a
	// second finish shows up.
	KXBase::RunLoop::runFor(0.2);
	EXPECT_EQ(first->events.get().finished, 1);
	EXPECT_EQ(second->events.get().finished, 1);

	// A file in a directory that does not exist fails the recording, not the session.
	auto failing = std::make_shared<RecordingLog>();
	movie->startRecording(KXBase::URL::fileURL(directory.path / "missing" / "x.mov"), failing);
	ASSERT_TRUE(waitFor([&] { return failing->events.get().finished == 1; }));
	ASSERT_TRUE(failing->events.get().error);
	EXPECT_EQ(failing->events.get().error->code(), CaptureServiceError::Code::outputNotWritable);
	EXPECT_TRUE(session->isRunning());
	// isRunning() alone would not show that frames still flow; a photo needs one.
	EXPECT_TRUE(snapshot());
}

TEST_F(Recording, StoppingTheSessionFinalizesTheRecordingWithAnError)
{
	auto log = std::make_shared<RecordingLog>();
	const auto file = directory.path / "cut.mov";
	movie->startRecording(KXBase::URL::fileURL(file), log);
	ASSERT_TRUE(waitFor([&] { return log->events.get().started == 1; }));
	// Half a second holds about 15 frames, well above the 5 that the file must exceed below.
	KXBase::RunLoop::runFor(0.5);
	session->stopRunning();
	ASSERT_TRUE(waitFor([&] { return log->events.get().finished == 1; }));
	ASSERT_TRUE(log->events.get().error);
	EXPECT_EQ(log->events.get().error->code(), CaptureServiceError::Code::interrupted);
	const auto probe = MovieProbe::read(file);
	EXPECT_TRUE(probe.readable);
	EXPECT_GT(probe.frames, 5);
}

TEST_F(Recording, WithoutRunningSessionOrConnectionTheRecordingFailsAtOnce)
{
	session->stopRunning();
	auto log = std::make_shared<RecordingLog>();
	movie->startRecording(KXBase::URL::fileURL(directory.path / "never.mov"), log);
	ASSERT_TRUE(waitFor([&] { return log->events.get().finished == 1; }));
	EXPECT_EQ(log->events.get().started, 0);
	ASSERT_TRUE(log->events.get().error);
	EXPECT_EQ(log->events.get().error->code(), CaptureServiceError::Code::sessionNotRunning);
	// The flag starts out false, so it says something only after the finish has been counted. Even
	// a failure known at once has to be reported off the caller's thread.
	EXPECT_FALSE(log->events.get().finishedOnMainThread);

	// The session is still stopped, so both reasons to fail now apply; the missing connection is
	// the one reported.
	session->removeOutput(movie);
	auto detached = std::make_shared<RecordingLog>();
	movie->startRecording(KXBase::URL::fileURL(directory.path / "never.mov"), detached);
	ASSERT_TRUE(waitFor([&] { return detached->events.get().finished == 1; }));
	EXPECT_EQ(detached->events.get().error->code(), CaptureServiceError::Code::noVideoConnection);
	EXPECT_FALSE(fs::exists(directory.path / "never.mov"));
}

TEST_F(Recording, DestroyingTheOutputFinalizesAndReportsTheRecording)
{
	auto log = std::make_shared<RecordingLog>();
	const auto file = directory.path / "destroyed.mov";
	movie->startRecording(KXBase::URL::fileURL(file), log);
	ASSERT_TRUE(waitFor([&] { return log->events.get().started == 1; }));
	KXBase::RunLoop::runFor(0.4);
	// The session has to let go of the output first, so that reset() drops the last reference and
	// the destructor runs right there.
	session->removeOutput(movie);
	movie.reset();
	// The destructor waited for the end: it has been reported already.
	EXPECT_EQ(log->events.get().finished, 1);
	EXPECT_TRUE(MovieProbe::read(file).readable);
}

TEST_F(Recording, ARecordingEndedBeforeItsFirstFrameFails)
{
	// Stopped at once, and replaced at once by a second recording. On a loaded machine a frame may
	// still slip in between two calls, and that recording is then an ordinary one: tried again
	// until each way has ended a recording that saw no frame.
	bool stoppedEmpty = false, replacedEmpty = false;
	for (int attempt = 0; attempt < 20 && !(stoppedEmpty && replacedEmpty); ++attempt) {
		auto stopped = std::make_shared<RecordingLog>();
		auto replaced = std::make_shared<RecordingLog>();
		auto replacing = std::make_shared<RecordingLog>();
		const std::string name = std::to_string(attempt);
		movie->startRecording(KXBase::URL::fileURL(directory.path / ("stopped" + name + ".mov")), stopped);
		movie->stopRecording();
		movie->startRecording(KXBase::URL::fileURL(directory.path / ("replaced" + name + ".mov")), replaced);
		movie->startRecording(KXBase::URL::fileURL(directory.path / ("replacing" + name + ".mov")), replacing);
		ASSERT_TRUE(waitFor([&] { return stopped->events.get().finished == 1 && replaced->events.get().finished == 1; }));
		// Each log is paired with the flag for its way of ending. No start means no frame came,
		// which must give an error; a start means an ordinary recording without one. The flags
		// stay set across attempts, so the two ways need not succeed in the same one.
		for (auto [log, empty] : { std::pair{ stopped.get(), &stoppedEmpty }, std::pair{ replaced.get(), &replacedEmpty } }) {
			const auto events = log->events.get();
			if (events.started == 0) {
				ASSERT_TRUE(events.error);
				EXPECT_EQ(events.error->code(), CaptureServiceError::Code::nothingRecorded);
				*empty = true;
			} else {
				EXPECT_FALSE(events.error);
			}
		}
		// The one that got frames is an ordinary recording.
		ASSERT_TRUE(waitFor([&] { return replacing->events.get().started == 1; }));
		// Only after its start was reported, so that this stop ends a recording that has frames.
		movie->stopRecording();
		ASSERT_TRUE(waitFor([&] { return replacing->events.get().finished == 1; }));
		EXPECT_FALSE(replacing->events.get().error);
	}
	EXPECT_TRUE(stoppedEmpty);
	EXPECT_TRUE(replacedEmpty);
}

TEST_F(Recording, ASecondOfRecordingCostsLittleBeyondItsVideo)
{
	auto log = std::make_shared<RecordingLog>();
	const auto file = directory.path / "second.mov";
	movie->startRecording(KXBase::URL::fileURL(file), log);
	// Looked at now and then: the recorded time grows without waking the main loop.
	for (int i = 0; i < 400 && movie->recordedDuration() < std::chrono::seconds(1); ++i)
		KXBase::RunLoop::runFor(0.05);
	// The loop gives up after 400 turns of 0.05 seconds, about 20 seconds, so a duration that
	// stands still fails here instead of hanging the test.
	ASSERT_GE(movie->recordedDuration(), std::chrono::seconds(1));
	movie->stopRecording();
	ASSERT_TRUE(waitFor([&] { return log->events.get().finished == 1; }));
	EXPECT_FALSE(log->events.get().error);
	// The still test picture codes to a few kilobytes a second: what is left is container.
	EXPECT_LT(fs::file_size(file), 1'000'000u);
	const auto probe = MovieProbe::read(file);
	EXPECT_TRUE(probe.readable);
	// Fewer under a sanitizer, which drops frames the encoder cannot take in time.
	EXPECT_GE(probe.frames, 10);
}

TEST(RecordingKilled, FileKilledMidwayStillPlays)
{
	TemporaryDirectory directory;
	const auto file = directory.path / "killed.mov";
	int pipeFds[2];
	ASSERT_EQ(pipe(pipeFds), 0);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	// The child's standard output becomes the pipe's write end, so its first line can tell the
	// parent that recording has begun.
	posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
	posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
	std::string program = KX_RECORD_CHILD;
	std::string path = file.string();
	char *argv[] = { program.data(), path.data(), nullptr };
	pid_t child = 0;
	ASSERT_EQ(posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ), 0);
	posix_spawn_file_actions_destroy(&actions);
	// The parent must drop its own write end: otherwise fgets() would see no end of file and block
	// for good if the child died without a word.
	close(pipeFds[1]);

	FILE *output = fdopen(pipeFds[0], "r");
	char line[256] = {};
	const bool started = std::fgets(line, sizeof line, output) && std::string(line).starts_with("recording");
	// Past two index updates (one a second), then a crash without end-of-stream.
	if (started)
		std::this_thread::sleep_for(std::chrono::milliseconds(2600));
	// Sent whether or not the child reported a start, and the assertion comes only after the
	// clean-up, so no failure leaves a process or an open stream behind.
	kill(child, SIGKILL);
	int status = 0;
	waitpid(child, &status, 0);
	std::fclose(output);
	ASSERT_TRUE(started);
	// Shows that the child was still running when the signal came and had not ended the file by an
	// orderly exit.
	EXPECT_TRUE(WIFSIGNALED(status));

	const auto probe = MovieProbe::read(file);
	ASSERT_TRUE(probe.readable);
	// What came after the last index update may be lost, so the file is asked for clearly less
	// than the 2.6 seconds that went by.
	EXPECT_GT(probe.frames, 20);
	EXPECT_GT(probe.duration, 1.0);
}

TEST_F(Recording, DestroyingARunningSessionEndsItsCapturesAndRecordingAndJoinsItsThreads)
{
	auto log = std::make_shared<RecordingLog>();
	const auto file = directory.path / "session-gone.mov";
	movie->startRecording(KXBase::URL::fileURL(file), log);
	ASSERT_TRUE(waitFor([&] { return log->events.get().started == 1; }));
	auto grabber = std::make_shared<PhotoGrabber>();
	// Watches without owning: if a thread or an output still held the session, reset() would not
	// destroy it and the next check would fail.
	std::weak_ptr<CaptureSession> weak = session;
	session.reset();
	EXPECT_TRUE(weak.expired());
	// The outputs outlive the session: they are free again and report what was cut short.
	ASSERT_TRUE(waitFor([&] { return log->events.get().finished == 1; }));
	ASSERT_TRUE(log->events.get().error);
	EXPECT_EQ(log->events.get().error->code(), CaptureServiceError::Code::interrupted);
	EXPECT_FALSE(movie->session());
	EXPECT_FALSE(movie->connection(MediaType::video));
	EXPECT_TRUE(MovieProbe::read(file).readable);
	// Without a session there is no frame to take; the request must simply bring no picture.
	photo->capturePhoto(CapturePhotoSettings(), grabber);
	KXBase::RunLoop::runFor(0.2);
	EXPECT_FALSE(grabber->picture.get());
	EXPECT_TRUE(CaptureSession::make()->canAddOutput(movie));
}

TEST_F(Recording, CameraGoneMidwayEndsTheRecordingAndFailsWaitingPhotos)
{
	auto log = std::make_shared<RecordingLog>();
	const auto file = directory.path / "unplugged.mov";
	movie->startRecording(KXBase::URL::fileURL(file), log);
	ASSERT_TRUE(waitFor([&] { return log->events.get().started == 1; }));
	KXBase::RunLoop::runFor(0.3);
	// Plays the unplugging. The fixture's camera removes the same device once more when it is
	// destroyed.
	CaptureDevice::removeVirtualCamera(camera.device);
	ASSERT_TRUE(waitFor([&] { return log->events.get().finished == 1; }));
	ASSERT_TRUE(log->events.get().error);
	EXPECT_EQ(log->events.get().error->code(), CaptureServiceError::Code::interrupted);
	EXPECT_TRUE(MovieProbe::read(file).readable);
	// The session runs on without frames; a photo now fails instead of waiting for ever.
	EXPECT_TRUE(session->isRunning());
	auto grabber = std::make_shared<PhotoGrabber>();
	photo->capturePhoto(CapturePhotoSettings(), grabber);
	KXBase::RunLoop::runFor(0.2);
	// The grabber does not keep errors, so the empty queue is the evidence that the photo was
	// settled and is not still waiting.
	EXPECT_EQ(photo->pendingCaptureCount(), 0u);
}
