#pragma once

#include <KXBase/Export.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace KXBase {

enum class LogLevel {
	Release,
	Error,
	Info,
	Good,
	Warning
};

KXBASE_EXPORT std::string_view logLevelName(LogLevel level);

/// Where log texts go once an application installs a sink; by default nowhere.
class KXBASE_EXPORT LogSink
{
public:
	/// library: "KXDeviceKit" and so on; category: the source file's category.
	using Function = std::function<void(LogLevel level, std::string_view library, std::string_view category,
					    std::string_view message)>;

	/// Installs (or, with an empty function, removes) the process-wide sink. Thread-safe.
	static void install(Function sink);
	/// Whether a sink is installed: the cheap check that guards every formatting.
	static bool isInstalled() { return installed_.load(std::memory_order_relaxed); }
	static void write(LogLevel level, std::string_view library, std::string_view category, std::string_view message);

private:
	static std::atomic<bool> installed_;
};

/// A library's logging facade. Every operation discards its arguments, without formatting
/// them, unless a sink is installed. Thread-safe.
template<typename Library>
class Log
{
public:
	template<typename... Args>
	static void release(std::string_view category, Args &&...args)
	{
		emit(LogLevel::Release, category, std::forward<Args>(args)...);
	}
	template<typename... Args>
	static void error(std::string_view category, Args &&...args)
	{
		emit(LogLevel::Error, category, std::forward<Args>(args)...);
	}
	template<typename... Args>
	static void info(std::string_view category, Args &&...args)
	{
		emit(LogLevel::Info, category, std::forward<Args>(args)...);
	}
	template<typename... Args>
	static void good(std::string_view category, Args &&...args)
	{
		emit(LogLevel::Good, category, std::forward<Args>(args)...);
	}
	template<typename... Args>
	static void warning(std::string_view category, Args &&...args)
	{
		emit(LogLevel::Warning, category, std::forward<Args>(args)...);
	}

private:
	template<typename... Args>
	static void emit(LogLevel level, std::string_view category, Args &&...args)
	{
		if (!LogSink::isInstalled())
			return;
		std::ostringstream text;
		(text << ... << std::forward<Args>(args));
		LogSink::write(level, Library::name, category, text.str());
	}
};

} // namespace KXBase
