// Exchanges per second through Connection over a pty against an instant peer, side by side with
// the ceiling that the mandated 1 ms pause before every packet sets: a loop of bare 1 ms sleeps.
// Run under the serial benchmark's echo peer (bench/serial/EchoPeer.cpp), which serves the pty
// from a process of its own and appends its path: usage kx-bench-connection SCALE PATH. Each
// packet is itself an answer frame, so the echo answers it.

#include <KXBase/RunLoop.h>
#include <KXDeviceKit/Connection.h>
#include <KXSerial/SerialPort.h>

#include "ProcessCpuTime.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using KXBase::Data;
using KXDeviceKit::Connection;
using Clock = std::chrono::steady_clock;

namespace {

struct Figure {
	double perSecond;
	double cpuMicrosecondsEach;
};

/// Hands `count` exchanges of `packets` packets to the connection at once and waits for all.
Figure measureExchanges(Connection &connection, int packets, int count)
{
	auto descriptor = KXSerial::PacketDescriptor::withPrefix(Data::fromString("@"), Data::fromString("\r"), 8);
	std::vector<Data> dataArray(std::size_t(packets), Data::fromString("@1234\r"));
	int done = 0, failed = 0;
	const double cpuBefore = ProcessCpuTime::seconds();
	const auto start = Clock::now();
	for (int i = 0; i < count; ++i)
		connection.sendRequest(dataArray, descriptor, nullptr, [&](auto result) {
			++done;
			failed += result ? 0 : 1;
		});
	if (!KXBase::RunLoop::runUntil([&] { return done == count; }, 120) || failed > 0) {
		std::fprintf(stderr, "connection bench: %d of %d exchanges ended, %d failed\n", done, count, failed);
		std::exit(1);
	}
	const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
	return { count / seconds, (ProcessCpuTime::seconds() - cpuBefore) / count * 1e6 };
}

/// The ceiling: the same number of bare 1 ms sleeps per exchange, in a loop.
Figure measureSleepCeiling(int packets, int count)
{
	const double cpuBefore = ProcessCpuTime::seconds();
	const auto start = Clock::now();
	for (int i = 0; i < count * packets; ++i)
		std::this_thread::sleep_for(std::chrono::duration<double>(Connection::pauseBeforePacket));
	const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
	return { count / seconds, (ProcessCpuTime::seconds() - cpuBefore) / count * 1e6 };
}

void report(const char *name, const Figure &ours, const Figure &ceiling)
{
	std::printf("BENCH name=connection.%s ours=%.1f peer=%.1f unit=exchanges/s ratio=%.3f goal=>=0.9\n", name,
		    ours.perSecond, ceiling.perSecond, ours.perSecond / ceiling.perSecond);
	std::printf("BENCH name=connection.%s.cpu ours=%.1f peer=%.1f unit=us-cpu/exchange ratio=%.3f goal=-\n", name,
		    ours.cpuMicrosecondsEach, ceiling.cpuMicrosecondsEach,
		    ours.cpuMicrosecondsEach / std::max(ceiling.cpuMicrosecondsEach, 0.001));
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		std::fprintf(stderr, "usage: serial_echo_peer %s SCALE\n", argv[0]);
		return 2;
	}
	const int scale = std::max(1, std::atoi(argv[1]));
	const char *path = argv[2];
	auto connection = Connection::make(KXSerial::SerialPort::make(path));
	if (!connection->open() || !KXBase::RunLoop::runUntil([&] { return connection->isOpen(); }, 5)) {
		std::fprintf(stderr, "connection bench: cannot open %s\n", path);
		return 1;
	}
	KXBase::RunLoop::runFor(0.05);
	measureExchanges(*connection, 1, 50); // warm-up

	struct Case {
		const char *name;
		int packets;
		int count;
	};
	for (const Case &c : { Case{ "1packet", 1, 1000 * scale }, Case{ "10packet", 10, 100 * scale } }) {
		const Figure ceiling = measureSleepCeiling(c.packets, c.count);
		const Figure ours = measureExchanges(*connection, c.packets, c.count);
		std::printf("connection %s: %.1f exchanges/s (ceiling %.1f), %.1f us CPU per exchange\n", c.name,
			    ours.perSecond, ceiling.perSecond, ours.cpuMicrosecondsEach);
		report(c.name, ours, ceiling);
	}
	connection->close();
	return 0;
}
