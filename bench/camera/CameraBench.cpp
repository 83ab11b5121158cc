// The capture layer under load, one measurement per run (the script compares each with a
// gst-launch-1.0 pipeline of the same source, caps, branches and encoder settings):
//   latency COUNT            snapshot latency at 1920x1080, 30 fps, at random phase to the frames
//   deliver SECONDS          video data output at 1920x1080 into a delegate that does nothing
//   record SECONDS FILE      a recording at 1920x1080
//   memory SECONDS FILE      preview (frame mode) and recording at 3840x2160; resident memory
//   pipewire NAME            a private PipeWire daemon with an MJPEG 1920x1080 30 fps camera node
//                            NAME; prints runtime=DIR once the node is listed, ends with stdin
//   frozen PRODUCER          a private PipeWire daemon with a camera node of two modes published by
//                            PRODUCER (kx-modes-producer), frozen (SIGSTOP) before it is opened; the
//                            main thread's longest call and longest wait for its main context while
//                            an application opens, starts, changes the format, adds frames and a
//                            preview layer, stops, starts again and destroys its CameraUtil
// latency and record take the camera's uniqueID after their arguments (with XDG_RUNTIME_DIR
// pointing at the daemon) instead of the virtual camera.
// Each prints "key=value" figures on stdout; CPU is the whole process's, from getrusage.
#include <KXCameraKit/CameraUtil.h>
#include <KXCameraKit/CaptureDevice.h>
#include <KXCameraKit/CaptureDeviceInput.h>
#include <KXCameraKit/CaptureMovieFileOutput.h>
#include <KXCameraKit/CapturePhotoOutput.h>
#include <KXCameraKit/CapturePreviewLayer.h>
#include <KXCameraKit/CaptureSession.h>
#include <KXCameraKit/CaptureVideoDataOutput.h>

#include <KXBase/MainQueue.h>
#include <KXBase/RunLoop.h>
#include <KXBase/SerialQueue.h>

#include "PipeWireDaemon.h"
#include "ProcessCpuTime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace KXCameraKit;
using Clock = std::chrono::steady_clock;

namespace {

// Resident and peak resident memory in MB, from /proc/self/status.
std::pair<double, double> residentMegabytes()
{
	std::ifstream status("/proc/self/status");
	std::string line;
	double rss = 0, peak = 0;
	while (std::getline(status, line)) {
		if (line.starts_with("VmRSS:"))
			rss = std::stod(line.substr(6)) / 1024;
		else if (line.starts_with("VmHWM:"))
			peak = std::stod(line.substr(6)) / 1024;
	}
	return { rss, peak };
}

// A listed camera: the first to come within ten seconds, else the run fails.
CaptureDevicePtr listedCamera(const std::string &uniqueID)
{
	CaptureDevice::startMonitoring();
	if (!KXBase::RunLoop::runUntil([&] { return CaptureDevice::device(uniqueID) != nullptr; }, 10)) {
		std::fprintf(stderr, "camera %s is not listed\n", uniqueID.c_str());
		std::exit(1);
	}
	return CaptureDevice::device(uniqueID);
}

struct Camera {
	// The virtual camera at that size, or the listed camera of that uniqueID in its own choice of format.
	Camera(VideoDimensions size, const char *uniqueID)
		: device(uniqueID ? listedCamera(uniqueID)
				  : CaptureDevice::addVirtualCamera("Bench", { CaptureDeviceFormat(MediaType::video, size, { { 30, 30 } }, "BGRA") }))
	{
		auto made = CaptureDeviceInput::make(device);
		if (!made) {
			std::fprintf(stderr, "no input: %s\n", made.error().description().c_str());
			std::exit(1);
		}
		input = *made;
		session->addInput(input);
	}
	CaptureDevicePtr device;
	std::shared_ptr<CaptureDeviceInput> input;
	CaptureSessionPtr session = CaptureSession::make();
};

// Turns callbacks into something a thread can wait for. Each callback adds one and each wait()
// takes one, so a callback that comes before its wait() is not lost. Failures signal too.
class Waiter : public CapturePhotoCaptureDelegate, public CaptureFileOutputRecordingDelegate
{
public:
	void photoOutputDidFinishProcessingPhoto(CapturePhotoOutput &, const CapturePhoto &,
						 const std::optional<CaptureServiceError> &) override
	{
		signal();
	}
	void fileOutputDidStartRecording(CaptureMovieFileOutput &, const KXBase::URL &) override { signal(); }
	void fileOutputDidFinishRecording(CaptureMovieFileOutput &, const KXBase::URL &,
					  const std::optional<CaptureServiceError> &error) override
	{
		if (error)
			std::fprintf(stderr, "recording: %s\n", error->description().c_str());
		signal();
	}
	void wait()
	{
		std::unique_lock lock(mutex);
		// The predicate guards against spurious wake-ups and returns at once if a callback has
		// already been counted.
		changed.wait(lock, [this] { return count > 0; });
		--count;
	}

private:
	void signal()
	{
		{
			// The inner block releases the lock before notifying, so a woken thread does not run
			// straight into a mutex that is still held.
			std::lock_guard lock(mutex);
			++count;
		}
		changed.notify_all();
	}
	std::mutex mutex;
	std::condition_variable changed;
	int count = 0;
};

class Sink : public CaptureVideoDataOutputSampleBufferDelegate
{
public:
	void captureOutputDidOutput(CaptureVideoDataOutput &, const SampleBufferPtr &) override {}
};

int latency(int count, const char *uniqueID)
{
	Camera camera({ 1920, 1080 }, uniqueID);
	auto output = CapturePhotoOutput::make();
	camera.session->addOutput(output);
	camera.session->startRunning();
	auto waiter = std::make_shared<Waiter>();
	output->capturePhoto(CapturePhotoSettings(), waiter);
	waiter->wait();
	std::mt19937 random(12345);
	std::uniform_int_distribution<int> phase(0, 33333);
	std::vector<double> millis;
	for (int i = 0; i < count; ++i) {
		std::this_thread::sleep_for(std::chrono::microseconds(phase(random)));
		const auto start = Clock::now();
		output->capturePhoto(CapturePhotoSettings(), waiter);
		waiter->wait();
		millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
	}
	std::sort(millis.begin(), millis.end());
	std::printf("median=%.2f p95=%.2f\n", millis[millis.size() / 2], millis[millis.size() * 95 / 100]);
	return 0;
}

int deliver(double seconds)
{
	Camera camera({ 1920, 1080 }, nullptr);
	auto output = CaptureVideoDataOutput::make();
	auto sink = std::make_shared<Sink>();
	output->setSampleBufferDelegate(sink, std::make_shared<KXBase::SerialQueue>("bench.frames"));
	camera.session->addOutput(output);
	camera.session->startRunning();
	std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
	camera.session->stopRunning();
	std::printf("cpu=%.3f frames=%llu dropped=%llu\n", ProcessCpuTime::seconds(),
		    static_cast<unsigned long long>(output->deliveredFrameCount()),
		    static_cast<unsigned long long>(output->droppedFrameCount()));
	return 0;
}

int record(double seconds, const char *file, VideoDimensions size, bool preview, const char *uniqueID)
{
	Camera camera(size, uniqueID);
	auto output = CaptureMovieFileOutput::make();
	camera.session->addOutput(output);
	std::shared_ptr<CapturePreviewLayer> layer;
	if (preview)
		layer = CapturePreviewLayer::make(camera.session);
	camera.session->startRunning();
	const auto baseline = residentMegabytes().first;
	auto waiter = std::make_shared<Waiter>();
	output->startRecording(KXBase::URL::fileURL(file), waiter);
	waiter->wait();
	const auto start = Clock::now();
	double at10 = 0, peak = 0;
	std::uint64_t frames = 0, dropped = 0;
	while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		const auto [rss, hwm] = residentMegabytes();
		peak = hwm;
		if (at10 == 0 && Clock::now() - start >= std::chrono::seconds(10))
			at10 = rss;
		frames = output->recordedFrameCount();
		dropped = output->droppedFrameCount();
	}
	const auto atEnd = residentMegabytes().first;
	output->stopRecording();
	waiter->wait();
	std::printf("cpu=%.3f recorded=%llu dropped=%llu baseline=%.1f rss10=%.1f rssEnd=%.1f peak=%.1f\n", ProcessCpuTime::seconds(),
		    static_cast<unsigned long long>(frames), static_cast<unsigned long long>(dropped), baseline, at10,
		    atEnd, peak);
	return 0;
}

// Frames of a consumer that connects within a producer's first instants can crash it: the
// node is handed out only once it is listed and has run a moment.
int pipewire(const std::string &nodeName)
{
	std::string whyNot;
	auto daemon = Testing::PipeWireDaemon::start(whyNot);
	if (!daemon) {
		std::fprintf(stderr, "no PipeWire daemon: %s\n", whyNot.c_str());
		return 1;
	}
	// Errors only from here on: the benchmark's output is its figures.
	setenv("PIPEWIRE_DEBUG", "1", 1);
	auto producer = daemon->publishCamera(nodeName, { "MJPG", 1920, 1080, 30 }, {}, {},
					      Testing::PipeWireDaemon::Buffers::ownPool);
	listedCamera("node:" + nodeName);
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	std::printf("runtime=%s\n", daemon->runtimeDirectory().c_str());
	std::fflush(stdout);
	for (std::string line; std::getline(std::cin, line);) {
	}
	return 0;
}

// The longest time a block queued for the main context waited there, sampled every 5 ms from
// another thread while the object lives.
class MainContextLatency
{
public:
	MainContextLatency()
		: thread_([state = state_] {
			  while (!state->stop) {
				  const auto queued = Clock::now();
				  auto ran = std::make_shared<std::atomic<bool>>(false);
				  KXBase::MainQueue::async([state, queued, ran] {
					  const double waited = std::chrono::duration<double, std::milli>(Clock::now() - queued).count();
					  double longest = state->longest.load();
					  while (waited > longest && !state->longest.compare_exchange_weak(longest, waited)) {
					  }
					  *ran = true;
				  });
				  // One at a time: a blocked context is one long wait, not many.
				  while (!*ran && !state->stop)
					  std::this_thread::sleep_for(std::chrono::milliseconds(1));
				  std::this_thread::sleep_for(std::chrono::milliseconds(5));
			  }
		  })
	{
	}
	~MainContextLatency()
	{
		state_->stop = true;
		thread_.join();
	}
	double longest() const { return state_->longest.load(); }

private:
	// Shared with a block still queued when the object goes.
	struct State {
		std::atomic<bool> stop{ false };
		std::atomic<double> longest{ 0 };
	};
	const std::shared_ptr<State> state_ = std::make_shared<State>();
	std::thread thread_;
};

int frozen(const std::string &producerPath)
{
	std::string whyNot;
	auto daemon = Testing::PipeWireDaemon::start(whyNot);
	if (!daemon) {
		std::fprintf(stderr, "no PipeWire daemon: %s\n", whyNot.c_str());
		return 1;
	}
	setenv("PIPEWIRE_DEBUG", "1", 1);
	auto producer = daemon->publishCameraWithModes(producerPath, "benchFrozen",
						       { { "YUY2", 1280, 720, 30 }, { "YUY2", 640, 480, 30 } }, "FrozenCam");
	const auto device = listedCamera("node:benchFrozen");
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	producer->pause();

	double longestCall = 0;
	std::string longestName;
	auto timed = [&](const char *name, auto &&call) {
		const auto start = Clock::now();
		call();
		const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
		if (took > longestCall) {
			longestCall = took;
			longestName = name;
		}
		// The loop turns between the calls, as in an application.
		KXBase::RunLoop::runFor(0.3);
	};
	const auto all = Clock::now();
	double longestWait = 0;
	{
		MainContextLatency latency;
		CameraUtilPtr util;
		CapturePreviewLayerPtr layer;
		timed("make", [&] { util = CameraUtil::make(); });
		timed("open", [&] { util->open(device); });
		timed("startSession", [&] { util->startSession(); });
		timed("setActiveFormat", [&] {
			if (!device->lockForConfiguration()) {
				for (const auto &format : device->formats())
					if (format != device->activeFormat()) {
						device->setActiveFormat(format);
						break;
					}
				device->unlockForConfiguration();
			}
		});
		timed("startOutputFrame", [&] { util->startOutputFrame(std::make_shared<KXBase::SerialQueue>("bench.frames")); });
		timed("makePreviewLayer", [&] { layer = util->makePreviewLayer(); });
		timed("stopSession", [&] { util->stopSession(); });
		timed("startSession", [&] { util->startSession(); });
		timed("destroy", [&] {
			layer.reset();
			util.reset();
		});
		longestWait = latency.longest();
	}
	const double seconds = std::chrono::duration<double>(Clock::now() - all).count();
	std::printf("longestCall=%.1f\nlongestCallName=%s\nlongestWait=%.1f\nseconds=%.2f\n", longestCall,
		    longestName.c_str(), longestWait, seconds);
	producer->resume();
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc >= 3 && std::strcmp(argv[1], "latency") == 0)
		return latency(std::atoi(argv[2]), argc >= 4 ? argv[3] : nullptr);
	if (argc >= 3 && std::strcmp(argv[1], "deliver") == 0)
		return deliver(std::atof(argv[2]));
	if (argc >= 4 && std::strcmp(argv[1], "record") == 0)
		return record(std::atof(argv[2]), argv[3], { 1920, 1080 }, false, argc >= 5 ? argv[4] : nullptr);
	if (argc >= 4 && std::strcmp(argv[1], "memory") == 0)
		return record(std::atof(argv[2]), argv[3], { 3840, 2160 }, true, nullptr);
	if (argc >= 3 && std::strcmp(argv[1], "pipewire") == 0)
		return pipewire(argv[2]);
	if (argc >= 3 && std::strcmp(argv[1], "frozen") == 0)
		return frozen(argv[2]);
	std::fprintf(stderr, "usage: kx-bench-camera latency COUNT [CAMERA] | deliver SECONDS | record SECONDS FILE [CAMERA] | "
			     "memory SECONDS FILE | pipewire NAME | frozen PRODUCER\n");
	return 2;
}
