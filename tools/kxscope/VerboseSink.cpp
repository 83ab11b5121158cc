/*
 * Turns each log call from the libraries into one time-stamped line on stderr: install() registers
 * a callback, which builds the text with format() and then writes it.
 */
#include "VerboseSink.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace kxscope {

std::string VerboseSink::format(std::chrono::system_clock::time_point time, KXBase::LogLevel level,
				std::string_view library, std::string_view category, std::string_view message)
{
	using namespace std::chrono;
	const std::time_t seconds = system_clock::to_time_t(time);
	// The remainder drops the whole seconds, which the tm fields show: 5123 ms since the epoch
	// leaves 123.
	const auto milliseconds = duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
	std::tm local{};
	// Fills the caller's own struct, so threads formatting at once share no static buffer.
	localtime_r(&seconds, &local);
	char stamp[32];
	std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03lld", local.tm_hour, local.tm_min, local.tm_sec,
		      static_cast<long long>(milliseconds));
	std::string text = stamp;
	text += ' ';
	text += KXBase::logLevelName(level);
	text += ' ';
	text += library;
	text += '/';
	text += category;
	text += ' ';
	text += message;
	return text;
}

/// Thread-safe: the serial links log from their reader threads too, so lines are written whole.
void VerboseSink::install()
{
	KXBase::LogSink::install([](KXBase::LogLevel level, std::string_view library, std::string_view category,
				    std::string_view message) {
		static std::mutex mutex;
		const std::string text = format(std::chrono::system_clock::now(), level, library, category, message);
		// Taken after formatting, so threads wait only for the write and flush.
		std::lock_guard lock(mutex);
		std::fprintf(stderr, "%s\n", text.c_str());
		std::fflush(stderr);
	});
}

} // namespace kxscope
