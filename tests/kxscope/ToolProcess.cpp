/*
 * Starts the tool with its stdout and stderr on pipes and reads both from a single loop, pump.
 * Complete stdout lines collect in lines_, where delivered_ marks the next one to hand out, so
 * lines stay available after they were read. The line, JSON and event readers are layers over one
 * another, each passing on the time that is left. wait drains both pipes before it collects the
 * exit status, and that status, once stored, tells the destructor that there is no process left to
 * kill.
 */
#include "ToolProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

ToolProcess::ToolProcess(const std::vector<std::string> &arguments, std::optional<Identity> identity)
{
	int out[2], err[2];
	// Close-on-exec keeps the pipe ends out of the tool, except for the copies dup2 makes, which
	// lose the flag. If the tool held the reading end itself, closing it here would not break the
	// pipe.
	if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
		throw std::runtime_error("pipe failed");
	std::vector<std::string> words{ KXSCOPE_PATH };
	words.insert(words.end(), arguments.begin(), arguments.end());
	std::vector<char *> argv;
	// argv points into the strings of words, so words must be complete before this loop and
	// outlive the start.
	for (auto &word : words)
		argv.push_back(word.data());
	argv.push_back(nullptr);
	int error = 0;
	if (!identity) {
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
		posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
		posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
		error = posix_spawn(&pid_, KXSCOPE_PATH, &actions, nullptr, argv.data(), environ);
		posix_spawn_file_actions_destroy(&actions);
	} else {
		// Between fork and exec only async-signal-safe calls: the simulators' threads are not
		// in the child, but their locks may be.
		pid_ = fork();
		if (pid_ == 0) {
			const int input = open("/dev/null", O_RDONLY);
			// The order matters: groups and gid are changed while the child is still root, and
			// setuid comes last because it gives up the right to do so.
			if (input < 0 || dup2(input, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
			    dup2(err[1], STDERR_FILENO) < 0 || setgroups(0, nullptr) != 0 || setgid(identity->group) != 0 ||
			    setuid(identity->user) != 0)
				_exit(127);
			execve(KXSCOPE_PATH, argv.data(), environ);
			_exit(127);
		}
		// fork reports through errno, posix_spawn through its result. errno is saved here, before
		// the close calls can overwrite it.
		error = pid_ < 0 ? errno : 0;
	}
	// While the parent holds a writing end, the pipe never reports its end and pump would wait
	// until the deadline.
	close(out[1]);
	close(err[1]);
	out_ = out[0];
	err_ = err[0];
	if (error != 0)
		throw std::runtime_error("cannot start " KXSCOPE_PATH);
}

ToolProcess::~ToolProcess()
{
	// A stored status means the child has been reaped and its pid may belong to another process by
	// now.
	if (!status_ && pid_ > 0) {
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
	if (out_ >= 0)
		close(out_);
	if (err_ >= 0)
		close(err_);
}

void ToolProcess::pump(std::chrono::steady_clock::time_point deadline, bool untilLine)
{
	const std::size_t linesBefore = lines_.size();
	while (out_ >= 0 || err_ >= 0) {
		if (untilLine && lines_.size() > linesBefore)
			return;
		// Worked out anew each round, so EINTR and small reads do not extend the wait. Less than a
		// millisecond left rounds to 0 and ends it.
		const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
		if (left.count() <= 0)
			return;
		// A closed pipe is -1 here, which poll ignores.
		pollfd fds[2] = { { out_, POLLIN, 0 }, { err_, POLLIN, 0 } };
		const int ready = poll(fds, 2, int(left.count()));
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready <= 0)
			return;
		for (int i = 0; i < 2; ++i) {
			// A hang-up can come with data still in the pipe, so reading goes on until read
			// returns 0.
			if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			char buffer[4096];
			const ssize_t count = read(fds[i].fd, buffer, sizeof buffer);
			if (count <= 0) {
				close(fds[i].fd);
				(i == 0 ? out_ : err_) = -1;
				continue;
			}
			if (i == 1) {
				errors_.append(buffer, std::size_t(count));
				continue;
			}
			pending_.append(buffer, std::size_t(count));
			// A read may end inside a line: after "a\nb", "a" is delivered and "b" waits in
			// pending_ for its newline.
			for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
				lines_.push_back(pending_.substr(0, end));
				pending_.erase(0, end + 1);
			}
		}
	}
}

std::optional<std::string> ToolProcess::readLine(double timeoutSeconds)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
									 std::chrono::duration<double>(timeoutSeconds));
	// One read can complete several lines, so those already collected are handed out before the
	// pipes are touched.
	if (delivered_ == lines_.size())
		pump(deadline, true);
	if (delivered_ == lines_.size())
		return std::nullopt;
	return lines_[delivered_++];
}

std::optional<nlohmann::json> ToolProcess::readJson(double timeoutSeconds)
{
	auto line = readLine(timeoutSeconds);
	if (!line)
		return std::nullopt;
	auto json = nlohmann::json::parse(*line, nullptr, false);
	EXPECT_FALSE(json.is_discarded()) << "not JSON: " << *line;
	return json;
}

std::optional<nlohmann::json> ToolProcess::readUntilEvent(const std::string &event, double timeoutSeconds)
{
	// One deadline covers the whole search, however many other events come first. Those are
	// consumed, so a later call does not find them.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
									 std::chrono::duration<double>(timeoutSeconds));
	while (true) {
		const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
		if (left <= 0)
			return std::nullopt;
		auto json = readJson(left);
		if (!json)
			return std::nullopt;
		if (json->value("event", "") == event)
			return json;
	}
}

int ToolProcess::wait(double timeoutSeconds)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
									 std::chrono::duration<double>(timeoutSeconds));
	// Draining comes first, since a tool blocked on a full pipe would never exit.
	pump(deadline, false);
	while (!status_) {
		int status = 0;
		const pid_t done = waitpid(pid_, &status, WNOHANG);
		if (done == pid_) {
			// Death by a signal is reported as a shell does: SIGKILL, number 9, gives 137.
			status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
			break;
		}
		if (std::chrono::steady_clock::now() >= deadline)
			return -1;
		usleep(10000);
	}
	return *status_;
}

void ToolProcess::closeOutput()
{
	if (out_ >= 0)
		close(out_);
	// The -1 makes pump skip stdout and keeps the destructor from closing the number again.
	out_ = -1;
}

void ToolProcess::signal(int number) const { kill(pid_, number); }

std::vector<nlohmann::json> parseLines(const std::vector<std::string> &lines)
{
	std::vector<nlohmann::json> events;
	for (const std::string &line : lines) {
		auto json = nlohmann::json::parse(line, nullptr, false);
		EXPECT_FALSE(json.is_discarded()) << "not JSON: " << line;
		events.push_back(json);
	}
	return events;
}

void allowFullAllocationStacks()
{
	const char *options = std::getenv("ASAN_OPTIONS");
	// Options already set are kept, joined by a colon: "a=1" becomes
	// "a=1:fast_unwind_on_malloc=0". Children take the environment when they start, so this must
	// run before the ToolProcess is made.
	const std::string merged = std::string(options ? options : "") + (options && *options ? ":" : "") +
				   "fast_unwind_on_malloc=0";
	setenv("ASAN_OPTIONS", merged.c_str(), 1);
}
