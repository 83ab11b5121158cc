// The capture layer under load, one measurement per run (the script compares each with a
// gst-launch-1.0 pipeline of the same source, caps, branches and encoder settings):
//   latency COUNT            snapshot latency at 1920x1080, 30 fps, at random phase to the frames
//   deliver SECONDS          video data output at 1920x1080 into a delegate that does nothing
//   record SECONDS FILE      a recording at 1920x1080
//   memory SECONDS FILE      preview (frame mode) and recording at 3840x2160; resident memory
// Each prints "key=value" figures on stdout; CPU is the whole process's, from getrusage.
#include <KXCameraKit/CaptureDevice.h>
#include <KXCameraKit/CaptureDeviceInput.h>
#include <KXCameraKit/CaptureMovieFileOutput.h>
#include <KXCameraKit/CapturePhotoOutput.h>
#include <KXCameraKit/CapturePreviewLayer.h>
#include <KXCameraKit/CaptureSession.h>
#include <KXCameraKit/CaptureVideoDataOutput.h>

#include <KXBase/SerialQueue.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

using namespace KXCameraKit;
using Clock = std::chrono::steady_clock;

namespace {

// User plus system time since the process began, so set-up is included. 1 s 500000 µs of user and
// 0 s 250000 µs of system time give 1.75.
double cpuSeconds()
{
	rusage usage{};
	getrusage(RUSAGE_SELF, &usage);
	return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Resident and peak resident memory in MB, from /proc/self/status.
std::pair<double, double> residentMegabytes()
{
	std::ifstream status("/proc/self/status");
	std::string line;
	double rss = 0, peak = 0;
	while (std::getline(status, line)) {
		// Both labels are six characters long, and std::stod skips the blanks and stops at the
		// unit. The kernel counts in kB, so 204800 gives 200. A missing line leaves 0.
		if (line.starts_with("VmRSS:"))
			rss = std::stod(line.substr(6)) / 1024;
		else if (line.starts_with("VmHWM:"))
			peak = std::stod(line.substr(6)) / 1024;
	}
	return {rss, peak};
}

// A virtual 30 fps BGRA camera already joined to a session; each measurement only adds its output
// and starts it.
struct Camera {
	explicit Camera(VideoDimensions size)
		: device(CaptureDevice::addVirtualCamera("Bench", {CaptureDeviceFormat(MediaType::video, size, {{30, 30}}, "BGRA")}))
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
	// The default initializer runs before the constructor's body, so the session exists by the
	// time the input is added to it.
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

int latency(int count)
{
	Camera camera({1920, 1080});
	auto output = CapturePhotoOutput::make();
	camera.session->addOutput(output);
	camera.session->startRunning();
	auto waiter = std::make_shared<Waiter>();
	// An untimed first photo, so that the cost of starting the camera stays out of the figures.
	output->capturePhoto(CapturePhotoSettings(), waiter);
	waiter->wait();
	// The fixed seed repeats the same delays in every run, which keeps runs comparable.
	std::mt19937 random(12345);
	// Microseconds: up to one frame period at 30 fps, so requests fall anywhere between two
	// frames.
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
	// Reads the sorted list by position: with 100 samples the median is element 50 and p95 is
	// element 95.
	std::printf("median=%.2f p95=%.2f\n", millis[millis.size() / 2], millis[millis.size() * 95 / 100]);
	return 0;
}

int deliver(double seconds)
{
	Camera camera({1920, 1080});
	auto output = CaptureVideoDataOutput::make();
	auto sink = std::make_shared<Sink>();
	output->setSampleBufferDelegate(sink, std::make_shared<KXBase::SerialQueue>("bench.frames"));
	camera.session->addOutput(output);
	camera.session->startRunning();
	std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
	// Stopped before the counters and CPU time are read, so the figures cover a finished run.
	camera.session->stopRunning();
	std::printf("cpu=%.3f frames=%llu dropped=%llu\n", cpuSeconds(),
		    static_cast<unsigned long long>(output->deliveredFrameCount()),
		    static_cast<unsigned long long>(output->droppedFrameCount()));
	return 0;
}

// Serves both "record" and "memory", which differ in frame size and in whether a preview runs
// alongside.
int record(double seconds, const char *file, VideoDimensions size, bool preview)
{
	Camera camera(size);
	auto output = CaptureMovieFileOutput::make();
	camera.session->addOutput(output);
	// Declared outside the condition so that the layer lives until the function returns, not just
	// until the if ends.
	std::shared_ptr<CapturePreviewLayer> layer;
	if (preview)
		layer = CapturePreviewLayer::make(camera.session);
	camera.session->startRunning();
	// Taken with the session running but before recording starts, so the later figures can be set
	// against it.
	const auto baseline = residentMegabytes().first;
	auto waiter = std::make_shared<Waiter>();
	output->startRecording(KXBase::URL::fileURL(file), waiter);
	// Takes the did-start signal; the clock starts only after it, leaving the recorder's start-up
	// out of the duration.
	waiter->wait();
	const auto start = Clock::now();
	double at10 = 0, peak = 0;
	std::uint64_t frames = 0, dropped = 0;
	while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		const auto [rss, hwm] = residentMegabytes();
		// The high-water mark of the whole process, so it also catches peaks between two samples.
		peak = hwm;
		// Zero means "not sampled yet", so only the first sample at or after 10 s is kept. A
		// shorter run prints rss10=0.0.
		if (at10 == 0 && Clock::now() - start >= std::chrono::seconds(10))
			at10 = rss;
		frames = output->recordedFrameCount();
		dropped = output->droppedFrameCount();
	}
	const auto atEnd = residentMegabytes().first;
	output->stopRecording();
	// Takes the did-finish signal, so the CPU time printed below includes completing the file.
	waiter->wait();
	std::printf("cpu=%.3f recorded=%llu dropped=%llu baseline=%.1f rss10=%.1f rssEnd=%.1f peak=%.1f\n", cpuSeconds(),
		    static_cast<unsigned long long>(frames), static_cast<unsigned long long>(dropped), baseline, at10,
		    atEnd, peak);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	// argc counts the program name, so 3 means a mode and one value; the modes that write a file
	// need 4. Anything else falls through to the usage text and exit status 2.
	if (argc >= 3 && std::strcmp(argv[1], "latency") == 0)
		return latency(std::atoi(argv[2]));
	if (argc >= 3 && std::strcmp(argv[1], "deliver") == 0)
		return deliver(std::atof(argv[2]));
	if (argc >= 4 && std::strcmp(argv[1], "record") == 0)
		return record(std::atof(argv[2]), argv[3], {1920, 1080}, false);
	if (argc >= 4 && std::strcmp(argv[1], "memory") == 0)
		return record(std::atof(argv[2]), argv[3], {3840, 2160}, true);
	std::fprintf(stderr, "usage: kx-bench-camera latency COUNT | deliver SECONDS | record SECONDS FILE | memory SECONDS FILE\n");
	return 2;
}
