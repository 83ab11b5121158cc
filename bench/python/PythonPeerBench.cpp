// The C++ side of the Python benchmark: the same microscope exchange and 1080p snapshots that
// bench/python/run.sh times through kx, done on the libraries directly, on the main loop.
//   kx-bench-python-peer microscope ROUNDS   one activation and deactivation per round
//   kx-bench-python-peer snapshot COUNT      snapshots of the virtual camera at 1920x1080, each
//                                            asked for as the previous one came
// Prints the median of each round in milliseconds as "median_ms=<v>".
#include <KXBase/RunLoop.h>
#include <KXCameraKit/CameraUtil.h>
#include <KXCameraKit/CaptureDevice.h>
#include <KXDeviceKit/Connection.h>
#include <KXDeviceKit/RZDevice.h>
#include <KXSerial/SerialPort.h>
#include <KXSimulators/MicroscopeSimulator.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using KXBase::RunLoop;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void fail(const char *what)
{
	std::fprintf(stderr, "kx-bench-python-peer: %s\n", what);
	std::exit(1);
}

double median(std::vector<double> values)
{
	std::sort(values.begin(), values.end());
	return values[values.size() / 2];
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

/// Activation and deactivation of a simulated RZ47 on a pty of this process, as kx.simulate
/// runs it.
std::vector<double> microscopeRounds(int rounds)
{
	KXSimulators::MicroscopeSimulator simulator(KXSimulators::MicroscopeSimulator::Model::RZ47);
	auto connection = KXDeviceKit::Connection::make(
		KXSerial::SerialPort::make(simulator.slavePath(), 0x10C4, 0xEA60));
	if (!connection->open() || !RunLoop::runUntil([&] { return connection->isOpen(); }, 5))
		fail("cannot open the port");
	std::optional<KXDeviceKit::IdentificationInfo> info;
	KXDeviceKit::RZDevice::identify(connection, [&](KXDeviceKit::IdentificationInfo result) { info = std::move(result); });
	RunLoop::runUntil([&] { return info.has_value(); }, 5);
	auto device = info ? KXDeviceKit::RZDevice::make(connection, *info) : nullptr;
	if (!device)
		fail("identification failed");
	device->registerDescriptors();
	std::vector<double> times;
	for (int round = 0; round < rounds; ++round) {
		const auto start = Clock::now();
		bool activated = false, deactivated = false;
		device->activate([&](bool success) {
			if (!success)
				fail("activation failed");
			activated = true;
		});
		if (!RunLoop::runUntil([&] { return activated; }, 5))
			fail("no activation");
		device->deactivate([&](bool) { deactivated = true; });
		if (!RunLoop::runUntil([&] { return deactivated; }, 5))
			fail("no deactivation");
		times.push_back(seconds(start));
	}
	connection->close();
	RunLoop::runFor(0.05);
	return times;
}

std::vector<double> snapshots(int count)
{
	auto device = KXCameraKit::CaptureDevice::addVirtualCamera();
	for (const auto &format : device->formats())
		if (format.videoDimensions().width == 1920 && format.videoDimensions().height == 1080) {
			if (device->lockForConfiguration())
				fail("cannot configure the camera");
			device->setActiveFormat(format);
			device->unlockForConfiguration();
		}
	auto util = KXCameraKit::CameraUtil::make();
	if (!util->open(device))
		fail("cannot open the virtual camera");
	util->startSession();
	auto take = [&] {
		std::optional<KXCameraKit::CaptureResult> result;
		util->captureSnapshot([&](KXCameraKit::CaptureResult taken) { result = std::move(taken); });
		if (!RunLoop::runUntil([&] { return result.has_value(); }, 10) || !*result)
			fail("the snapshot failed");
		if ((**result)->width() != 1920)
			fail("the snapshot is not 1920 wide");
	};
	take(); // the session's start
	std::vector<double> times;
	for (int index = 0; index < count; ++index) {
		const auto start = Clock::now();
		take();
		times.push_back(seconds(start));
	}
	util->stopSession();
	util->close();
	return times;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3)
		fail("usage: kx-bench-python-peer microscope|snapshot COUNT");
	const std::string what = argv[1];
	const int count = std::max(1, std::atoi(argv[2]));
	std::vector<double> times;
	if (what == "microscope")
		times = microscopeRounds(count);
	else if (what == "snapshot")
		times = snapshots(count);
	else
		fail("no such measurement");
	std::printf("median_ms=%.4f\n", median(times) * 1e3);
	return 0;
}
