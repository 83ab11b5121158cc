// Exchanges per second through Connection over a pty against an instant peer, side by side with
// the ceiling that the mandated 1 ms pause before every packet sets: a loop of bare 1 ms sleeps.

#include <KXBase/RunLoop.h>
#include <KXDeviceKit/Connection.h>
#include <KXSerial/SerialPort.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using KXBase::Data;
using KXDeviceKit::Connection;
using Clock = std::chrono::steady_clock;

namespace {

/// The peer runs in a process of its own so that its CPU time is not counted as ours. It answers
/// every "Q<text>\r" line with "@<text>\r" at once.
struct EchoPeer {
	pid_t pid = -1;
	std::string slavePath;

	EchoPeer()
	{
		int master = ::posix_openpt(O_RDWR | O_NOCTTY);
		if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
			std::perror("posix_openpt");
			std::exit(1);
		}
		slavePath = ::ptsname(master);
		pid = ::fork();
		if (pid == 0)
			serve(master);
		::close(master);
	}
	~EchoPeer()
	{
		::kill(pid, SIGTERM);
		::waitpid(pid, nullptr, 0);
	}

	[[noreturn]] static void serve(int master)
	{
		std::string line;
		char buffer[4096];
		for (;;) {
			const ssize_t count = ::read(master, buffer, sizeof buffer);
			if (count < 0 && errno == EIO) {
				// No slave is open yet (or any more): wait for the port to open it.
				::usleep(1000);
				continue;
			}
			if (count <= 0)
				continue;
			std::string answers;
			for (ssize_t i = 0; i < count; ++i) {
				line.push_back(buffer[i]);
				if (buffer[i] != '\r')
					continue;
				if (line[0] == 'Q')
					answers += "@" + line.substr(1);
				line.clear();
			}
			if (!answers.empty() && ::write(master, answers.data(), answers.size()) < 0)
				_exit(1);
		}
	}
};

double cpuSeconds()
{
	rusage usage{};
	::getrusage(RUSAGE_SELF, &usage);
	auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
	return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Figure {
	double perSecond;
	double cpuMicrosecondsEach;
};

/// Hands `count` exchanges of `packets` packets to the connection at once and waits for all.
Figure measureExchanges(Connection &connection, int packets, int count)
{
	auto descriptor = KXSerial::PacketDescriptor::withPrefix(Data::fromString("@"), Data::fromString("\r"), 8);
	std::vector<Data> dataArray(std::size_t(packets), Data::fromString("Q1234\r"));
	int done = 0, failed = 0;
	const double cpuBefore = cpuSeconds();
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
	return { count / seconds, (cpuSeconds() - cpuBefore) / count * 1e6 };
}

/// The ceiling: the same number of bare 1 ms sleeps per exchange, in a loop.
Figure measureSleepCeiling(int packets, int count)
{
	const double cpuBefore = cpuSeconds();
	const auto start = Clock::now();
	for (int i = 0; i < count * packets; ++i)
		std::this_thread::sleep_for(std::chrono::duration<double>(Connection::pauseBeforePacket));
	const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
	return { count / seconds, (cpuSeconds() - cpuBefore) / count * 1e6 };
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
	const int scale = argc > 1 ? std::atoi(argv[1]) : 1;
	EchoPeer peer;
	auto connection = Connection::make(KXSerial::SerialPort::make(peer.slavePath));
	if (!connection->open() || !KXBase::RunLoop::runUntil([&] { return connection->isOpen(); }, 5)) {
		std::fprintf(stderr, "connection bench: cannot open %s\n", peer.slavePath.c_str());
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
