/*
 * Holds one process-wide sink under a reader-writer lock, plus an atomic flag that lets callers
 * skip formatting without locking. Installing changes both under the exclusive lock.
 */
#include <KXBase/Log.h>

#include <mutex>
#include <shared_mutex>

namespace KXBase {

std::atomic<bool> LogSink::installed_{ false };

namespace {

std::shared_mutex &sinkMutex()
{
	static std::shared_mutex mutex;
	return mutex;
}

LogSink::Function &sinkFunction()
{
	static LogSink::Function sink;
	return sink;
}

} // namespace

std::string_view logLevelName(LogLevel level)
{
	switch (level) {
	case LogLevel::Release:
		return "release";
	case LogLevel::Error:
		return "error";
	case LogLevel::Info:
		return "info";
	case LogLevel::Good:
		return "good";
	case LogLevel::Warning:
		return "warning";
	}
	return "log";
}

/// Thread-safe; messages being written finish with the sink they started with.
void LogSink::install(Function sink)
{
	std::unique_lock lock(sinkMutex());
	installed_.store(static_cast<bool>(sink), std::memory_order_relaxed);
	sinkFunction() = std::move(sink);
}

void LogSink::write(LogLevel level, std::string_view library, std::string_view category, std::string_view message)
{
	// Held during the sink call, so threads may run the sink concurrently, and the sink must not
	// call install().
	std::shared_lock lock(sinkMutex());
	// Tested again because the sink may have been removed since the caller read the flag.
	if (auto &sink = sinkFunction())
		sink(level, library, category, message);
}

} // namespace KXBase
