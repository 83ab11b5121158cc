/*
 * Polls stdin in short turns and hands on complete lines, while a signal handler sets the flag
 * that the loop tests before each turn.
 */
#include "StdinCommands.h"

#include <atomic>
#include <csignal>

#include <poll.h>
#include <unistd.h>

namespace KXSimulators {

namespace {

std::atomic<bool> stopRequested{ false };

void requestStop(int)
{
	stopRequested = true;
}

} // namespace

void stopOnSignals()
{
	std::signal(SIGINT, requestStop);
	std::signal(SIGTERM, requestStop);
}

void runStdinCommands(const std::function<bool(const std::string &)> &onLine, const std::function<void()> &eachTurn)
{
	bool stdinOpen = true;
	std::string pending;
	while (!stopRequested) {
		// After the end of stdin, descriptor -1 makes poll() skip the entry and just wait out its
		// 100 ms.
		pollfd input{ stdinOpen ? STDIN_FILENO : -1, POLLIN, 0 };
		const int ready = ::poll(&input, 1, 100);
		if (eachTurn)
			eachTurn();
		if (ready <= 0 || !(input.revents & (POLLIN | POLLHUP)))
			continue;
		char buffer[256];
		const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
		if (count <= 0) {
			stdinOpen = false;
			continue;
		}
		pending.append(buffer, static_cast<std::size_t>(count));
		// One read may bring several lines or part of one: "c\nhe" hands on "c" and keeps "he" for
		// the next read.
		for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
			const std::string line = pending.substr(0, end);
			pending.erase(0, end + 1);
			if (!onLine(line))
				return;
		}
	}
}

} // namespace KXSimulators
