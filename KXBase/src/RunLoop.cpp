#include <KXBase/RunLoop.h>

#include <KXBase/MainQueue.h>

#include <glib.h>

#include <chrono>
#include <mutex>
#include <vector>

namespace KXBase {

namespace {

std::mutex loopsMutex;
std::vector<GMainLoop *> runningLoops;

// Wakes a waiting iteration now and then, so that a predicate changed by another thread is seen
// without an event on the main context.
constexpr guint predicatePollMilliseconds = 5;

gboolean keepTicking(gpointer) { return G_SOURCE_CONTINUE; }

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

/// Main thread only.
bool RunLoop::runUntil(const std::function<bool()> &predicate, double timeoutSeconds)
{
	KX_ASSERT_MAIN_THREAD();
	GMainContext *context = g_main_context_default();
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
	GSource *ticker = g_timeout_source_new(predicatePollMilliseconds);
	g_source_set_callback(ticker, keepTicking, nullptr, nullptr);
	g_source_attach(ticker, context);
	bool satisfied = predicate();
	while (!satisfied && std::chrono::steady_clock::now() < deadline) {
		g_main_context_iteration(context, TRUE);
		satisfied = predicate();
	}
	g_source_destroy(ticker);
	g_source_unref(ticker);
	return satisfied;
}

/// Main thread only.
void RunLoop::runFor(double seconds)
{
	runUntil([] { return false; }, seconds);
}

/// Thread-safe.
void RunLoop::wakeUp()
{
	g_main_context_wakeup(g_main_context_default());
}

} // namespace KXBase
