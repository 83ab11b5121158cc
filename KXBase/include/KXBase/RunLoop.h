#pragma once

#include <KXBase/Export.h>

#include <functional>

namespace KXBase {

/// Runs the main context (GLib's default main context) on the calling thread.
class KXBASE_EXPORT RunLoop
{
public:
	/// Runs until quit() is called. Main thread only.
	static void run();
	/// Makes the innermost run() return. Thread-safe.
	static void quit();
	/// Iterates the main context until the predicate holds or the time-out passes; returns the
	/// predicate's last value. The predicate is tested whenever the main context did something
	/// and at the deadline, never on a clock of its own: state that another thread changes
	/// must be followed by a post to the main queue or by wakeUp(). For tests and tools. Main
	/// thread only.
	static bool runUntil(const std::function<bool()> &predicate, double timeoutSeconds);
	/// Iterates the main context for the given time. For tests and tools. Main thread only.
	static void runFor(double seconds);
	/// Makes a waiting runUntil() test its predicate again: for state that another thread
	/// changes without posting to the main queue. Thread-safe.
	static void wakeUp();
};

} // namespace KXBase
