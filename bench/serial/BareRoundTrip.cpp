// The floor of the serial benchmark: the same round trip ("R0000" CR, answered by its echo) as
// the least a program can do on a pty: write, poll, read until the CR, in one thread, no framing,
// no time-outs, no event loop. What remains is the pty's and the scheduler's own latency, which
// neither side can go below. Prints one JSON object per repetition, as the pySerial side does.
#include "ProcessCpuTime.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

bool exchange(int fd, std::string_view request)
{
	if (::write(fd, request.data(), request.size()) != ssize_t(request.size()))
		return false;
	char answer[64];
	std::size_t received = 0;
	while (received == 0 || answer[received - 1] != '\r') {
		pollfd waiter{ fd, POLLIN, 0 };
		if (::poll(&waiter, 1, 1000) <= 0)
			return false;
		const ssize_t count = ::read(fd, answer + received, sizeof answer - received);
		if (count <= 0 || received + std::size_t(count) >= sizeof answer)
			return false;
		received += std::size_t(count);
	}
	return std::string_view(answer, received) == request;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 4) {
		std::fprintf(stderr, "usage: %s EXCHANGES REPETITIONS PTY\n", argv[0]);
		return 2;
	}
	const int exchanges = std::atoi(argv[1]);
	const int repetitions = std::atoi(argv[2]);
	const int fd = ::open(argv[3], O_RDWR | O_NOCTTY | O_NONBLOCK);
	termios settings{};
	if (fd < 0 || ::tcgetattr(fd, &settings) != 0) {
		std::perror(argv[3]);
		return 1;
	}
	::cfmakeraw(&settings);
	::cfsetspeed(&settings, B115200);
	settings.c_cflag |= CSTOPB;
	::tcsetattr(fd, TCSANOW, &settings);
	for (int repetition = 0; repetition < repetitions; ++repetition) {
		const double cpuBefore = ProcessCpuTime::seconds();
		const auto start = std::chrono::steady_clock::now();
		for (int i = 0; i < exchanges; ++i) {
			if (!exchange(fd, "R0000\r")) {
				std::fprintf(stderr, "bare loop: wrong or missing answer\n");
				return 1;
			}
		}
		const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
		std::printf("{\"exchanges\": %d, \"wall\": %.6f, \"cpu\": %.6f}\n", exchanges, wall.count(),
			    ProcessCpuTime::seconds() - cpuBefore);
		std::fflush(stdout);
	}
	::close(fd);
	return 0;
}
