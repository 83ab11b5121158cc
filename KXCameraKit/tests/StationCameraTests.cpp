// A simulated station's camera in another process (kxsim station), listed through the
// environment and streamed without a media daemon.
#include "CaptureTestSupport.h"

#include <KXCameraKit/CaptureVideoDataOutput.h>
#include <KXCameraKit/PixelBuffer.h>
#include <KXCameraKit/SampleBuffer.h>
#include <KXCameraKit/StationCamera.h>
#include <KXSimulators/Station.h>

#include <KXBase/NotificationCenter.h>
#include <KXBase/SerialQueue.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace KXCameraKit;
using namespace KXCameraKit::Testing;

/// kxsim station in a child process, with what it printed.
class StationProcess
{
public:
	// The constructor returns once the child has printed two lines, ended its output, or stayed
	// silent for one whole poll. On failure cameraSocket stays empty, which is what callers have
	// to check.
	explicit StationProcess(std::vector<std::string> arguments)
	{
		int toChild[2], fromChild[2];
		if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0)
			return;
		// If the fork fails, pid_ stays -1 and the code below still runs: with the parent's copy
		// of the write end closed, the read meets end of file at once and cameraSocket stays
		// empty.
		pid_ = ::fork();
		if (pid_ == 0) {
			::dup2(toChild[0], STDIN_FILENO);
			::dup2(fromChild[1], STDOUT_FILENO);
			std::vector<char *> argv{ const_cast<char *>("kxsim"), const_cast<char *>("station") };
			// The pointers lead into the child's own copy of the by-value arguments, which lives
			// until execv replaces the process.
			for (auto &argument : arguments)
				argv.push_back(argument.data());
			argv.push_back(nullptr);
			::execv(KX_KXSIM, argv.data());
			::_exit(127);
		}
		::close(toChild[0]);
		::close(fromChild[1]);
		input_ = toChild[1];
		output_ = fromChild[0];
		std::string text;
		char buffer[512];
		// The 20000 ms limit applies to each wait, not to the whole start. A child that exits
		// early, for instance with 127 after a failed execv, gives a read of 0 and ends the loop,
		// because the parent has closed its own copy of the pipe's write end.
		while (std::count(text.begin(), text.end(), '\n') < 2) {
			pollfd ready{ output_, POLLIN, 0 };
			if (::poll(&ready, 1, 20000) <= 0)
				break;
			const ssize_t count = ::read(output_, buffer, sizeof buffer);
			if (count <= 0)
				break;
			text.append(buffer, static_cast<std::size_t>(count));
		}
		// 18 is the length of "KX_STATION_CAMERA=". With the name at 0 and the newline at 24,
		// substr(18, 6) takes the six characters between them.
		if (const auto at = text.find("KX_STATION_CAMERA="); at != std::string::npos)
			cameraSocket = text.substr(at + 18, text.find('\n', at) - at - 18);
	}
	// Asks the child to quit through its standard input and then blocks until it has exited, so no
	// zombie process is left. There is no time limit on this wait.
	~StationProcess()
	{
		// pid_ is -1 after kill() or a failed start. Going on would write to a closed descriptor,
		// and waitpid(-1) would wait for any child of the test process.
		if (pid_ <= 0)
			return;
		[[maybe_unused]] const ssize_t written = ::write(input_, "quit\n", 5);
		int status = 0;
		::waitpid(pid_, &status, 0);
		::close(input_);
		::close(output_);
	}
	/// Ends it as a crash would.
	void kill()
	{
		::kill(pid_, SIGKILL);
		int status = 0;
		::waitpid(pid_, &status, 0);
		// Tells the destructor that the child is already reaped and both descriptors are closed.
		pid_ = -1;
		::close(input_);
		::close(output_);
	}

	// The value the child printed for its camera socket, or empty if it never came.
	std::string cameraSocket;

private:
	pid_t pid_ = -1;
	int input_ = -1, output_ = -1;
};

// Keeps the newest frame and a running count, so a test can wait on the count from its own thread
// while frames are delivered on the queue.
class KeepLast : public CaptureVideoDataOutputSampleBufferDelegate
{
public:
	void captureOutputDidOutput(CaptureVideoDataOutput &, const SampleBufferPtr &frame) override
	{
		// The frame is stored before the count goes up: a test that has seen the count rise can
		// then rely on last holding a frame.
		last.set(frame);
		count.update([](int &n) { ++n; });
	}
	std::shared_ptr<KXBase::SerialQueue> queue = std::make_shared<KXBase::SerialQueue>("test.station-frames");
	Shared<SampleBufferPtr> last;
	Shared<int> count;
};

} // namespace

TEST(StationCameraDevice, ListedFromTheEnvironmentAndItsFramesArriveAsTheStationRendersThem)
{
	// The size and the seed must match the options of the local station below, or the pictures
	// could not be compared byte by byte.
	StationProcess station({ "--size", "320x180", "--no-noise", "--seed", "5" });
	ASSERT_FALSE(station.cameraSocket.empty());
	// Read at the first listing, which this test makes.
	::setenv(stationCameraVariable, station.cameraSocket.c_str(), 1);
	const auto devices = CaptureDevice::devices();
	// Other cameras may be listed too, so the station's is picked out by the prefix of its ID.
	const auto it = std::find_if(devices.begin(), devices.end(),
				     [](const CaptureDevicePtr &d) { return d->uniqueID().starts_with("station:"); });
	ASSERT_NE(it, devices.end());
	const CaptureDevicePtr camera = *it;
	EXPECT_EQ(camera->uniqueID(), "station:" + station.cameraSocket);
	EXPECT_FALSE(camera->isVirtual());
	EXPECT_EQ(formatNames(*camera), (std::vector<std::string>{ "BGRA 320x180@30" }));

	auto input = CaptureDeviceInput::make(camera);
	ASSERT_TRUE(input.has_value());
	auto session = CaptureSession::make();
	ASSERT_TRUE(session->addInput(*input));
	auto output = CaptureVideoDataOutput::make();
	auto receiver = std::make_shared<KeepLast>();
	output->setSampleBufferDelegate(receiver, receiver->queue);
	ASSERT_TRUE(session->addOutput(output));
	session->startRunning();
	ASSERT_TRUE(waitFor([&] { return receiver->count.get() >= 10; }, 30));

	// The same options render the same picture here: the frames are the station's.
	KXSimulators::Station::Options options;
	options.width = 320;
	options.height = 180;
	options.seed = 5;
	KXSimulators::Station local(options);
	local.camera().setSettings({ KXSimulators::StationCamera::referenceExposure, 1, false });
	const auto expected = local.captureFrame().pixels;
	// This may be a later frame than the tenth, which is fine because the picture is expected to
	// be the same in each.
	const auto frame = receiver->last.get()->imageBuffer();
	ASSERT_EQ(frame->width(), 320);
	ASSERT_EQ(frame->height(), 180);
	// Differences are counted over the whole picture and reported once, instead of one failure per
	// byte. The expected pixels lie in one run of 1280-byte rows (320 × 4), so byte 5 of row 2 is
	// at 2 × 1280 + 5 = 2565.
	std::size_t differing = 0;
	for (int y = 0; y < 180; ++y) {
		const auto row = frame->row(y);
		for (std::size_t i = 0; i < row.size(); ++i)
			differing += row[i] != expected[static_cast<std::size_t>(y) * 320 * 4 + i];
	}
	EXPECT_EQ(differing, 0u);

	// A station that goes away ends the stream with an error (or, at the least, a stall), never a hang.
	Shared<bool> noticed;
	auto &center = KXBase::NotificationCenter::defaultCenter();
	// Both observers are in place before the station is killed, so neither notification can be
	// missed. Either one is enough to set noticed.
	auto failed = center.addObserver(CaptureSession::runtimeErrorNotification, nullptr,
					 [&](const KXBase::Notification &) { noticed.set(true); });
	auto stalled = center.addObserver(CaptureSession::streamStalledNotification, nullptr,
					  [&](const KXBase::Notification &) { noticed.set(true); });
	station.kill();
	EXPECT_TRUE(waitFor([&] { return noticed.get(); }, 30));
	// The observers hold a reference to the local noticed, so they have to go before the test
	// returns.
	failed.remove();
	stalled.remove();
	output->setSampleBufferDelegate({}, nullptr);
	session->stopRunning();
}

TEST(StationCameraDevice, TwoVideoDataOutputsOfOneSessionBothGetFrames)
{
	KXSimulators::Station::Options options;
	options.width = 160;
	options.height = 90;
	KXSimulators::Station station(options);
	// startFeed() gives the socket to connect to, so this test needs neither a child process nor
	// the environment variable.
	const CaptureDevicePtr camera = addStationCamera(station.startFeed());
	ASSERT_TRUE(camera);
	auto input = CaptureDeviceInput::make(camera);
	ASSERT_TRUE(input.has_value());
	auto session = CaptureSession::make();
	ASSERT_TRUE(session->addInput(*input));
	// An acquisition's output beside a preview's, the second added while the session runs.
	auto first = CaptureVideoDataOutput::make();
	auto firstReceiver = std::make_shared<KeepLast>();
	first->setSampleBufferDelegate(firstReceiver, firstReceiver->queue);
	ASSERT_TRUE(session->addOutput(first));
	session->startRunning();
	ASSERT_TRUE(waitFor([&] { return firstReceiver->count.get() >= 3; }, 30));
	auto second = CaptureVideoDataOutput::make();
	auto secondReceiver = std::make_shared<KeepLast>();
	second->setSampleBufferDelegate(secondReceiver, secondReceiver->queue);
	ASSERT_TRUE(session->addOutput(second));
	// Taken after the second output has joined: with 7 frames counted here, the first output must
	// reach 10. That shows it still receives frames alongside the new one, not merely that it did
	// earlier.
	const int before = firstReceiver->count.get();
	EXPECT_TRUE(waitFor([&] { return secondReceiver->count.get() >= 3 && firstReceiver->count.get() >= before + 3; }, 30));
	first->setSampleBufferDelegate({}, nullptr);
	second->setSampleBufferDelegate({}, nullptr);
	session->stopRunning();
	// The device would otherwise stay listed for the tests that follow in this process.
	removeStationCamera(camera);
}

TEST(StationCameraDevice, AnInProcessStationIsAddedByItsSocketAndRemovedAgain)
{
	KXSimulators::Station::Options options;
	options.width = 160;
	options.height = 90;
	KXSimulators::Station station(options);
	station.camera().setSettings({ KXSimulators::StationCamera::referenceExposure, 1, false });
	// A socket path that doesn't exist gives a null device.
	EXPECT_FALSE(addStationCamera("/nonexistent/kxsim-station/camera"));
	const CaptureDevicePtr camera = addStationCamera(station.startFeed());
	ASSERT_TRUE(camera);
	auto listed = CaptureDevice::devices();
	// The comparison is by pointer: the list must hold the very device that addStationCamera
	// returned.
	EXPECT_NE(std::find(listed.begin(), listed.end(), camera), listed.end());

	auto input = CaptureDeviceInput::make(camera);
	ASSERT_TRUE(input.has_value());
	auto session = CaptureSession::make();
	ASSERT_TRUE(session->addInput(*input));
	auto output = CaptureVideoDataOutput::make();
	auto receiver = std::make_shared<KeepLast>();
	output->setSampleBufferDelegate(receiver, receiver->queue);
	ASSERT_TRUE(session->addOutput(output));
	session->startRunning();
	ASSERT_TRUE(waitFor([&] { return receiver->count.get() >= 3; }, 30));
	const auto frame = receiver->last.get()->imageBuffer();
	// The station that feeds the session renders the reference itself, so no second station with
	// equal options is needed.
	const auto expected = station.captureFrame().pixels;
	ASSERT_EQ(frame->width(), 160);
	for (int y = 0; y < 90; ++y) {
		const auto row = frame->row(y);
		// Each row is 640 bytes (160 × 4), so row 89 starts at 56960. The first row that differs
		// ends the test and is named in the message.
		ASSERT_TRUE(std::equal(row.begin(), row.end(), expected.begin() + y * 160 * 4)) << "row " << y;
	}
	output->setSampleBufferDelegate({}, nullptr);
	session->stopRunning();

	removeStationCamera(camera);
	listed = CaptureDevice::devices();
	EXPECT_EQ(std::find(listed.begin(), listed.end(), camera), listed.end());
	// The test's own pointer keeps the device object alive after its removal, and through it the
	// device must report that it is gone.
	EXPECT_FALSE(camera->isConnected());
}
