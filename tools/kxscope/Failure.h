#pragma once

#include "JsonOutput.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace kxscope {

/// Exit statuses of the tool.
enum ExitStatus : int {
	exitSuccess = 0,
	exitFailure = 1,
	exitUsage = 2
};

/// Ends a subcommand: main() prints the message on stderr and exits with the status.
class Failure : public std::runtime_error
{
public:
	Failure(ExitStatus status, const std::string &message) : std::runtime_error(message), status_(status) {}
	ExitStatus status() const { return status_; }

private:
	ExitStatus status_;
};

/// Tells a subcommand's failure: its message on stderr, and with --json also an "error" event
/// on the output. The exit status to return.
inline int reportFailure(const Failure &failure, const JsonOutput &output)
{
	std::fprintf(stderr, "kxscope: %s\n", failure.what());
	output.error(failure.what());
	return failure.status();
}

/// Bad command line: exit status 2.
inline Failure usageError(const std::string &message) { return Failure(exitUsage, message); }
/// A failure at run time: exit status 1.
inline Failure runFailure(const std::string &message) { return Failure(exitFailure, message); }

} // namespace kxscope
