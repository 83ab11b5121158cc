#pragma once

#include <KXBase/Log.h>

#include <chrono>
#include <string>
#include <string_view>

namespace kxscope {

/// --verbose: the libraries' log texts on stderr, each with a time stamp, among them the wire
/// traces of every chunk written and read on the serial links.
class VerboseSink
{
public:
	/// Installs the process-wide sink. Thread-safe.
	static void install();
	/// One log line: "12:04:05.123 info KXSerial/wire pts/3 > 52 30 30 30 0D |R000.|".
	static std::string format(std::chrono::system_clock::time_point time, KXBase::LogLevel level,
				  std::string_view library, std::string_view category, std::string_view message);
};

} // namespace kxscope
