#pragma once

#include <nlohmann/json.hpp>

#include "IdentifiedResolution.h"

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

/// kxscope run as a child process, its stdout read line by line as it is written.
class ToolProcess
{
public:
	/// A user and group to run the tool as, instead of the test's own.
	struct Identity {
		uid_t user;
		gid_t group;
	};

	/// Starts the tool with the arguments (the program name is added). With an identity the
	/// child drops to it before it runs the tool (which needs root); if it cannot, the tool
	/// never runs and the exit status is 127.
	explicit ToolProcess(const std::vector<std::string> &arguments, std::optional<Identity> identity = {});
	/// Kills the tool if it still runs.
	~ToolProcess();
	ToolProcess(const ToolProcess &) = delete;
	ToolProcess &operator=(const ToolProcess &) = delete;

	/// The next line of stdout, or nothing at its end or after the time-out.
	std::optional<std::string> readLine(double timeoutSeconds = 30);
	/// The next stdout line parsed as JSON; a line that is not JSON fails the test.
	std::optional<nlohmann::json> readJson(double timeoutSeconds = 30);
	/// Reads lines until one is a JSON event of that name; nothing if none comes in time.
	std::optional<nlohmann::json> readUntilEvent(const std::string &event, double timeoutSeconds = 30);
	/// Waits for the exit, reading what is left; the exit status, or -1 after the time-out.
	int wait(double timeoutSeconds = 60);

	/// Closes the reading end of stdout, as a reader that stops early does.
	void closeOutput();
	/// Sends the tool a signal.
	void signal(int number) const;
	/// The tool's process id.
	pid_t pid() const { return pid_; }

	/// Every stdout line read so far.
	const std::vector<std::string> &lines() const { return lines_; }
	/// All of stderr read so far.
	const std::string &errors() const { return errors_; }

private:
	/// Reads whatever the pipes have until the deadline or until a new line is complete.
	void pump(std::chrono::steady_clock::time_point deadline, bool untilLine);

	pid_t pid_ = -1;
	int out_ = -1;
	int err_ = -1;
	std::string pending_;
	std::vector<std::string> lines_;
	std::size_t delivered_ = 0;
	std::string errors_;
	std::optional<int> status_;
};

/// A camera tool under AddressSanitizer needs full allocation stacks for GLib's by-design leak
/// to be suppressed (see cmake/lsan.supp); the option means nothing to other builds.
void allowFullAllocationStacks();

/// Every line parsed as JSON; a line that is not JSON fails the test.
std::vector<nlohmann::json> parseLines(const std::vector<std::string> &lines);
