// Stage controller benchmarks against the simulator over a pty.
//
// 1. The activation load with wire timing on: its wall time against the nominal pacing of about
//    a second, and the share of it spent in the load's mandated waits (the wait for each answer,
//    at most 10 ms, and the 10 ms pauses), as the load reports them in its log text.
// 2. The main thread's CPU time per frame while an active device takes a stream of 1,000
//    position frames a second, against the same stream taken by a bare listener on a
//    connection (the serial layer's floor).
#include <KXBase/Log.h>
#include <KXBase/RunLoop.h>
#include <KXDeviceKit/Connection.h>
#include <KXDeviceKit/QD640.h>
#include <KXDeviceKit/QD640Delegate.h>
#include <KXSerial/SerialPort.h>
#include <KXSimulators/StageSimulator.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <time.h>

using KXBase::RunLoop;
using KXDeviceKit::Connection;
using KXDeviceKit::ConnectionPtr;
using KXDeviceKit::QD640;
using KXSimulators::StageSimulator;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int activationRuns = 5;
constexpr int streamFrames = 3000;
constexpr auto streamInterval = std::chrono::milliseconds(1);

[[noreturn]] void fail(const char *what)
{
	std::fprintf(stderr, "stage bench: %s\n", what);
	std::exit(1);
}

double threadCpuSeconds()
{
	timespec now{};
	::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
	return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double median(std::vector<double> values)
{
	std::sort(values.begin(), values.end());
	return values[values.size() / 2];
}

ConnectionPtr openConnection(const StageSimulator &simulator)
{
	auto connection = Connection::make(KXSerial::SerialPort::make(simulator.slavePath(), 0x10C4, 0xEA60));
	if (!connection->open())
		fail("cannot open the simulator's pty");
	RunLoop::runFor(0.01);
	return connection;
}

std::shared_ptr<QD640> makeDevice(const ConnectionPtr &connection)
{
	std::optional<KXDeviceKit::IdentificationInfo> info;
	QD640::identify(connection, [&](KXDeviceKit::IdentificationInfo table) { info = std::move(table); });
	if (!RunLoop::runUntil([&] { return info.has_value(); }, 10))
		fail("identification did not finish");
	auto device = QD640::make(connection, *info);
	if (!device)
		fail("the simulator was not identified");
	device->registerDescriptors();
	return device;
}

bool activate(QD640 &device)
{
	std::optional<bool> result;
	device.activate([&](bool success) { result = success; });
	if (!RunLoop::runUntil([&] { return result.has_value(); }, 10))
		fail("activation did not finish");
	return *result;
}

class Counter : public KXDeviceKit::QD640Delegate
{
public:
	void deviceDidUpdate(QD640 &, QD640::Attribute) override { ++updates; }
	int updates = 0;
};

void printLine(const char *name, double ours, double peer, const char *unit, const char *goal)
{
	std::printf("BENCH name=%s ours=%.4g peer=%.4g unit=%s ratio=%.3g goal=%s\n", name, ours, peer, unit,
		    ours / peer, goal);
}

} // namespace

int main()
{
	// The load reports its timing in a log text: "... in W s, of which P s in paced waits ...".
	std::mutex logMutex;
	std::vector<std::pair<double, double>> loads;
	KXBase::LogSink::install([&](KXBase::LogLevel, std::string_view, std::string_view category, std::string_view message) {
		static const std::regex pattern(R"(activation load succeeded in ([0-9.e+-]+) s, of which ([0-9.e+-]+) s in paced waits)");
		std::match_results<std::string_view::const_iterator> match;
		if (category == "QD640" && std::regex_search(message.begin(), message.end(), match, pattern)) {
			std::lock_guard lock(logMutex);
			loads.emplace_back(std::stod(match[1].str()), std::stod(match[2].str()));
		}
	});

	// 1. Activation with wire timing.
	std::vector<double> walls;
	{
		StageSimulator simulator;
		simulator.setWireTiming(true);
		auto connection = openConnection(simulator);
		auto device = makeDevice(connection);
		for (int run = 0; run < activationRuns; ++run) {
			const auto start = Clock::now();
			if (!activate(*device))
				fail("activation failed");
			walls.push_back(std::chrono::duration<double>(Clock::now() - start).count());
			bool done = false;
			device->deactivate([&](bool) { done = true; });
			RunLoop::runUntil([&] { return done; }, 10);
		}
	}
	std::vector<double> shares;
	{
		std::lock_guard lock(logMutex);
		for (const auto &[wall, waits] : loads)
			shares.push_back(waits / wall);
	}
	if (shares.empty())
		fail("the load reported no timing");
	const double wall = median(walls);
	std::fprintf(stderr, "activation: median %.3f s over %d runs; mandated waits %.1f %% of the load\n", wall,
		     activationRuns, 100 * median(shares));
	printLine("stage.activation.wall", wall, 1.0, "s", "<=1.0");
	printLine("stage.activation.waitShare", 100 * median(shares), 100, "%", ">=0.9");

	// 2. A stream of 1,000 frames a second, handled by an active device.
	double oursPerFrame = 0;
	{
		StageSimulator simulator;
		auto connection = openConnection(simulator);
		auto device = makeDevice(connection);
		auto counter = std::make_shared<Counter>();
		device->setDelegate(counter);
		if (!activate(*device))
			fail("activation failed");
		counter->updates = 0;
		const double cpu = threadCpuSeconds();
		simulator.streamPositionFrames(StageSimulator::singleDriveGetBlocks[0], streamFrames, streamInterval);
		if (!RunLoop::runUntil([&] { return counter->updates >= streamFrames; }, 20))
			fail("the device did not report every frame");
		oursPerFrame = (threadCpuSeconds() - cpu) / counter->updates;
	}
	// The same stream on a bare listener.
	double peerPerFrame = 0;
	{
		StageSimulator simulator;
		auto connection = openConnection(simulator);
		int frames = 0;
		connection->addDescriptor(KXDeviceKit::QD640Packet::frameDescriptor(), [&](const KXBase::Data &) { ++frames; });
		const double cpu = threadCpuSeconds();
		simulator.streamPositionFrames(StageSimulator::singleDriveGetBlocks[0], streamFrames, streamInterval);
		if (!RunLoop::runUntil([&] { return frames >= streamFrames; }, 20))
			fail("the listener did not see every frame");
		peerPerFrame = (threadCpuSeconds() - cpu) / frames;
	}
	std::fprintf(stderr, "frames: %.2f us of main-thread CPU per frame on the device, %.2f us on a bare listener\n",
		     oursPerFrame * 1e6, peerPerFrame * 1e6);
	printLine("stage.frames.cpuPerFrame", oursPerFrame * 1e6, peerPerFrame * 1e6, "us", "<=1.5");
	printLine("stage.frames.cpuShareAt1kHz", oursPerFrame * 1e6, 1000, "us", "<=0.1");
	return 0;
}
