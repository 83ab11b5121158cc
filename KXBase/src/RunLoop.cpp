#include <KXBase/RunLoop.h>

#include <KXBase/MainQueue.h>

#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

namespace KXBase {

namespace {

std::mutex loopsMutex;
std::vector<GMainLoop *> runningLoops;

/// The longest wait runUntil() accepts; beyond it the microsecond clock would overflow.
constexpr double longestTimeoutSeconds = 86400.0 * 365;

/// A source that only becomes ready at its ready time: it ends the wait of an iteration at the
/// deadline of runUntil(), and does nothing else.
gboolean dispatchDeadline(GSource *source, GSourceFunc, gpointer)
{
	g_source_set_ready_time(source, -1);
	return G_SOURCE_CONTINUE;
}

GSourceFuncs deadlineFuncs = { nullptr, nullptr, dispatchDeadline, nullptr, nullptr, nullptr };

/// An eventfd that the main context watches, so that wakeUp() from another thread is one write
/// and touches none of GLib's state (ThreadSanitizer would stall that thread the first time,
/// reporting GLib's unsynchronised reads). -1 until the first runUntil() sets it up.
std::atomic<int> wakeUpDescriptor{ -1 };

gboolean drainWakeUps(gint descriptor, GIOCondition, gpointer)
{
	std::uint64_t count = 0;
	[[maybe_unused]] const ssize_t ignored = ::read(descriptor, &count, sizeof count);
	return G_SOURCE_CONTINUE;
}

/// Main thread; once per process.
void watchWakeUps()
{
	if (wakeUpDescriptor.load() >= 0)
		return;
	const int descriptor = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	if (descriptor < 0)
		return; // wakeUp() keeps waking the context through GLib
	g_unix_fd_add(descriptor, G_IO_IN, drainWakeUps, nullptr);
	wakeUpDescriptor.store(descriptor);
}

} // namespace

/// Main thread only.
void RunLoop::run()
{
	KX_ASSERT_MAIN_THREAD();
	GMainLoop *loop = g_main_loop_new(g_main_context_default(), FALSE);
	{
		std::lock_guard lock(loopsMutex);
		runningLoops.push_back(loop);
	}
	g_main_loop_run(loop);
	{
		std::lock_guard lock(loopsMutex);
		std::erase(runningLoops, loop);
	}
	g_main_loop_unref(loop);
}

/// Thread-safe.
void RunLoop::quit()
{
	std::lock_guard lock(loopsMutex);
	if (!runningLoops.empty())
		g_main_loop_quit(runningLoops.back());
}

/// Main thread only. Sleeps until something happens on the main context (a source dispatches,
/// a block is posted to the main queue, wakeUp() is called) or the deadline comes, and tests
/// the predicate after each; it never wakes just to look.
bool RunLoop::runUntil(const std::function<bool()> &predicate, double timeoutSeconds)
{
	KX_ASSERT_MAIN_THREAD();
	watchWakeUps();
	GMainContext *context = g_main_context_default();
	const gint64 deadline =
		g_get_monotonic_time() +
		static_cast<gint64>(std::clamp(timeoutSeconds, 0.0, longestTimeoutSeconds) * G_USEC_PER_SEC);
	GSource *alarm = g_source_new(&deadlineFuncs, sizeof(GSource));
	g_source_set_name(alarm, "KXBase.RunLoop.deadline");
	g_source_set_ready_time(alarm, deadline);
	g_source_attach(alarm, context);
	bool satisfied = predicate();
	while (!satisfied && g_get_monotonic_time() < deadline) {
		g_main_context_iteration(context, TRUE);
		satisfied = predicate();
	}
	g_source_destroy(alarm);
	g_source_unref(alarm);
	return satisfied;
}

/// Main thread only.
void RunLoop::runFor(double seconds)
{
	runUntil([] { return false; }, seconds);
}

/// Thread-safe. Before the first runUntil() sets up the eventfd it wakes the context through GLib.
void RunLoop::wakeUp()
{
	const int descriptor = wakeUpDescriptor.load();
	if (descriptor < 0) {
		g_main_context_wakeup(g_main_context_default());
		return;
	}
	const std::uint64_t one = 1;
	[[maybe_unused]] const ssize_t ignored = ::write(descriptor, &one, sizeof one);
}

} // namespace KXBase
