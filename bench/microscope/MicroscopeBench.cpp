// Microscope activation over a pty against the simulator with wire timing on, side by side with
// the floor of the same exchange: a bare loop that pauses the mandated 1 ms before each request
// and waits for each answer on the same line, and the computed sum of those pauses and the wire
// time of the bytes. Then the CPU time of an active, idle microscope (polling and heartbeats), in
// the library alone and in the tool's watch (`kxscope microscope --watch`), which should cost
// little more than the library it runs.

#include <KXBase/RunLoop.h>
#include <KXBase/Timer.h>
#include <KXDeviceKit/RZDevice.h>
#include <KXSerial/SerialPort.h>
#include <KXSimulators/MicroscopeSimulator.h>

#include "ProcessCpuTime.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using KXBase::Data;
using KXBase::RunLoop;
using KXDeviceKit::Connection;
using KXDeviceKit::RZDevice;
using KXSimulators::MicroscopeSimulator;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void fail(const char *what)
{
	std::fprintf(stderr, "microscope bench: %s\n", what);
	std::exit(1);
}

/// The simulator runs in a process of its own so that its CPU time is not counted as ours. It
/// lives until the parent closes the control pipe.
struct SimulatorProcess {
	pid_t pid = -1;
	int control = -1;
	std::string slavePath;

	SimulatorProcess()
	{
		int pathPipe[2], controlPipe[2];
		if (::pipe(pathPipe) != 0 || ::pipe(controlPipe) != 0)
			fail("pipe");
		pid = ::fork();
		if (pid == 0) {
			::close(pathPipe[0]);
			::close(controlPipe[1]);
			{
				MicroscopeSimulator simulator(MicroscopeSimulator::Model::RZ47);
				simulator.setWireTiming(true);
				const std::string path = simulator.slavePath().string() + "\n";
				if (::write(pathPipe[1], path.data(), path.size()) < 0)
					_exit(1);
				char byte;
				while (::read(controlPipe[0], &byte, 1) > 0) {
				}
			}
			_exit(0);
		}
		::close(pathPipe[1]);
		::close(controlPipe[0]);
		control = controlPipe[1];
		char buffer[256];
		const ssize_t count = ::read(pathPipe[0], buffer, sizeof buffer);
		::close(pathPipe[0]);
		if (count <= 1)
			fail("the simulator did not start");
		slavePath.assign(buffer, static_cast<std::size_t>(count - 1));
	}
	~SimulatorProcess()
	{
		::close(control);
		::waitpid(pid, nullptr, 0);
	}
};

/// The exchange of one activation of an RZ47 that is not in PC mode: the status read, the reads
/// of all nine attributes and the activation key.
struct Exchange {
	std::vector<RZDevice::Packet> reads;
	RZDevice::Packet key{ RZDevice::Packet::Mode::writeValue, RZDevice::Address::keyco, RZDevice::activationKeyCode };

	Exchange()
	{
		auto add = [this](RZDevice::Attribute attribute) {
			for (const auto &packet : attribute.packets())
				reads.push_back(packet);
		};
		add(RZDevice::Attribute::status);
		for (RZDevice::Attribute attribute : RZDevice::allAttributes)
			add(attribute);
	}

	/// Pauses plus the wire time of every request and answer byte ("@", one character or two
	/// digits, CR).
	double floorSeconds() const
	{
		std::size_t bytes = key.data().size();
		for (const auto &packet : reads)
			bytes += packet.data().size() + (packet.mode() == RZDevice::Packet::Mode::readChar ? 3 : 4);
		return double(reads.size()) * Connection::pauseBeforePacket + double(bytes) * MicroscopeSimulator::wireByteSeconds;
	}
};

double median(std::vector<double> values)
{
	std::ranges::sort(values);
	return values[values.size() / 2];
}

/// The bare loop on a raw descriptor: pause, write one request, read until its answer's CR.
std::vector<double> measureBareLoop(const std::string &path, const Exchange &exchange, int rounds)
{
	const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
	if (fd < 0)
		fail("cannot open the pty for the bare loop");
	termios settings{};
	::tcgetattr(fd, &settings);
	::cfmakeraw(&settings);
	::cfsetspeed(&settings, B115200);
	settings.c_cflag |= CSTOPB;
	::tcsetattr(fd, TCSANOW, &settings);

	auto writeAll = [fd](const Data &data) {
		if (::write(fd, data.bytes(), data.size()) != ssize_t(data.size()))
			fail("bare loop: write");
	};
	auto readAnswer = [fd] {
		std::string answer;
		for (;;) {
			pollfd input{ fd, POLLIN, 0 };
			if (::poll(&input, 1, 100) <= 0)
				fail("bare loop: no answer");
			char byte;
			if (::read(fd, &byte, 1) != 1)
				continue;
			answer.push_back(byte);
			if (byte == '\r') {
				if (answer.front() == '@')
					return;
				answer.clear(); // a heartbeat
			}
		}
	};

	std::vector<double> seconds;
	for (int round = 0; round < rounds; ++round) {
		const auto start = Clock::now();
		for (const auto &packet : exchange.reads) {
			std::this_thread::sleep_for(std::chrono::duration<double>(Connection::pauseBeforePacket));
			writeAll(packet.data());
			readAnswer();
		}
		writeAll(exchange.key.data());
		::tcdrain(fd);
		seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
		writeAll(exchange.key.data()); // out of PC mode again
		std::this_thread::sleep_for(std::chrono::milliseconds(30));
		::tcflush(fd, TCIFLUSH);
	}
	::close(fd);
	return seconds;
}

std::vector<double> measureActivations(RZDevice &device, int rounds)
{
	std::vector<double> seconds;
	for (int round = 0; round < rounds; ++round) {
		std::optional<Clock::time_point> end;
		bool success = false;
		const auto start = Clock::now();
		device.activate([&](bool result) {
			end = Clock::now();
			success = result;
		});
		if (!RunLoop::runUntil([&] { return end.has_value(); }, 5) || !success)
			fail("activation failed");
		seconds.push_back(std::chrono::duration<double>(*end - start).count());
		bool deactivated = false;
		device.deactivate([&](bool) { deactivated = true; });
		RunLoop::runUntil([&] { return deactivated; }, 5);
		RunLoop::runFor(0.05); // lets the answers of the first polls pass
	}
	return seconds;
}

double environmentNumber(const char *name, double fallback)
{
	const char *text = std::getenv(name);
	return text ? std::atof(text) : fallback;
}

/// CPU time of a process (all its threads), to the nanosecond.
double processCpuSeconds(pid_t pid)
{
	clockid_t clock{};
	timespec time{};
	if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &time) != 0)
		fail("cannot read a process's CPU clock");
	return double(time.tv_sec) + double(time.tv_nsec) / 1e9;
}

/// How often the threads of a process went to sleep and were woken (context switches).
long wakeUps(pid_t pid)
{
	long total = 0;
	for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
		std::ifstream status(task.path() / "status");
		std::string line;
		while (std::getline(status, line)) {
			if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
				total += std::atol(line.substr(line.find(':') + 1).c_str());
		}
	}
	return total;
}

/// CPU and wake-ups of a process over an idle stretch.
struct IdleFigures {
	double percent;
	double wakeUpsPerSecond;
};

template<typename Wait>
IdleFigures measureIdle(pid_t pid, double seconds, Wait wait)
{
	const double cpuBefore = processCpuSeconds(pid);
	const long wakeUpsBefore = wakeUps(pid);
	wait();
	return { (processCpuSeconds(pid) - cpuBefore) / seconds * 100, double(wakeUps(pid) - wakeUpsBefore) / seconds };
}

/// The tool's watch on an active microscope: started as a user would, measured once the watch
/// runs (after its "info" line), ended with SIGTERM as ^C would.
IdleFigures measureToolWatch(const char *kxscope, const std::string &slavePath, double seconds)
{
	int output[2];
	if (::pipe(output) != 0)
		fail("pipe");
	const std::string watch = std::to_string(int(seconds) + 30);
	const pid_t pid = ::fork();
	if (pid == 0) {
		::dup2(output[1], STDOUT_FILENO);
		::close(output[0]);
		::close(output[1]);
		::execl(kxscope, kxscope, "microscope", "--json", "--watch", watch.c_str(), "--port", slavePath.c_str(),
			static_cast<char *>(nullptr));
		_exit(127);
	}
	::close(output[1]);
	std::string lines;
	char buffer[4096];
	while (lines.find("\"event\":\"info\"") == std::string::npos) {
		pollfd input{ output[0], POLLIN, 0 };
		if (::poll(&input, 1, 20000) <= 0)
			fail("the tool did not start its watch");
		const ssize_t count = ::read(output[0], buffer, sizeof buffer);
		if (count <= 0)
			fail("the tool ended before its watch");
		lines.append(buffer, static_cast<std::size_t>(count));
	}
	std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the first polls settle
	const IdleFigures figures = measureIdle(pid, seconds, [&] {
		std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
	});
	::kill(pid, SIGTERM);
	while (::read(output[0], buffer, sizeof buffer) > 0) {
	}
	::close(output[0]);
	int status = 0;
	::waitpid(pid, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		fail("the tool's watch did not end cleanly");
	return figures;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2)
		fail("usage: kx-bench-microscope PATH-TO-KXSCOPE");
	const int rounds = 15 * std::max(1, int(environmentNumber("KX_BENCH_SCALE", 1)));
	const double idleSeconds = std::max(1.0, environmentNumber("KX_BENCH_IDLE_SECONDS", 30));

	SimulatorProcess simulator;
	const Exchange exchange;
	const std::vector<double> bare = measureBareLoop(simulator.slavePath, exchange, rounds);

	auto connection = Connection::make(KXSerial::SerialPort::make(simulator.slavePath, 0x10C4, 0xEA60));
	if (!connection->open() || !RunLoop::runUntil([&] { return connection->isOpen(); }, 5))
		fail("cannot open the port");
	std::optional<KXDeviceKit::IdentificationInfo> info;
	RZDevice::identify(connection, [&](KXDeviceKit::IdentificationInfo result) { info = std::move(result); });
	RunLoop::runUntil([&] { return info.has_value(); }, 5);
	auto device = info ? RZDevice::make(connection, *info) : nullptr;
	if (!device)
		fail("identification failed");
	device->registerDescriptors();
	measureActivations(*device, 2); // warm-up
	const std::vector<double> ours = measureActivations(*device, rounds);

	const double oursMs = median(ours) * 1e3, bareMs = median(bare) * 1e3, floorMs = exchange.floorSeconds() * 1e3;
	std::printf("microscope activation: %.2f ms (bare loop %.2f ms, computed floor %.2f ms; %zu reads)\n", oursMs,
		    bareMs, floorMs, exchange.reads.size());
	std::printf("BENCH name=microscope.activation ours=%.2f peer=%.2f unit=ms ratio=%.3f goal=<=1.2\n", oursMs, bareMs,
		    oursMs / bareMs);
	std::printf("BENCH name=microscope.activation-vs-computed-floor ours=%.2f peer=%.2f unit=ms ratio=%.3f goal=<=1.2\n",
		    oursMs, floorMs, oursMs / floorMs);

	// An application runs the main loop; nothing else happens in this process meanwhile.
	bool activated = false;
	device->activate([&](bool result) { activated = result; });
	RunLoop::runUntil([&] { return activated; }, 5);
	if (!activated)
		fail("activation for the idle run failed");
	int errors = 0;
	device->setErrorHandler([&] { ++errors; });
	const double cpuBefore = ProcessCpuTime::seconds();
	auto stop = KXBase::Timer::scheduledTimer(idleSeconds, [](KXBase::Timer &) { RunLoop::quit(); });
	const IdleFigures library = measureIdle(::getpid(), idleSeconds, [] { RunLoop::run(); });
	const double percent = (ProcessCpuTime::seconds() - cpuBefore) / idleSeconds * 100;
	if (!device->isActive() || errors > 0)
		fail("the device lost its heartbeat during the idle run");
	std::printf("microscope idle: %.3f %% of one core over %.0f s of polling and heartbeats\n", percent, idleSeconds);
	// The peer of this line is the budget, 0.2 % of one core.
	std::printf("BENCH name=microscope.idle-cpu ours=%.3f peer=0.200 unit=%%core ratio=%.3f goal=<=1\n", percent,
		    percent / 0.2);
	device->deactivate();
	RunLoop::runFor(0.05);
	connection->close();
	RunLoop::runFor(0.05);

	const IdleFigures tool = measureToolWatch(argv[1], simulator.slavePath, idleSeconds);
	std::printf("idle watch: the tool %.3f %% of one core and %.1f wake-ups/s, the library alone %.3f %% and %.1f "
		    "wake-ups/s\n",
		    tool.percent, tool.wakeUpsPerSecond, library.percent, library.wakeUpsPerSecond);
	std::printf("BENCH name=microscope.tool-idle-cpu ours=%.3f peer=%.3f unit=%%core ratio=%.3f goal=<=1.2\n",
		    tool.percent, library.percent, tool.percent / library.percent);
	std::printf("BENCH name=microscope.tool-idle-wake-ups ours=%.1f peer=%.1f unit=1/s ratio=%.3f goal=<=1.2\n",
		    tool.wakeUpsPerSecond, library.wakeUpsPerSecond, tool.wakeUpsPerSecond / library.wakeUpsPerSecond);
	return 0;
}
