#include "LibraryThread.h"

#include <KXBase/RunLoop.h>

#include <glib.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace py = pybind11;

namespace kxpy {

namespace {

/// How often a waiting Python thread looks for ^C.
constexpr std::chrono::milliseconds signalSlice{ 50 };

struct State {
	std::unique_ptr<LibraryThread> thread;
	bool stopped = false;
	/// Library thread only.
	std::vector<std::function<void()>> cleanups;
	/// GIL held.
	std::function<void()> interruptHandler;
	bool interrupting = false;
};

State &state()
{
	static State instance;
	return instance;
}

/// The SIGINTs seen, and the handler that was in place before ours, which ours hands each one
/// on to: counting changes nothing in how the interpreter, or asyncio's runner, takes ^C.
std::atomic<std::uint64_t> interrupts{ 0 };
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "counted in a signal handler");
struct sigaction chainedInterrupt;

/// Signal handler: any thread.
void countInterrupt(int signal, siginfo_t *info, void *context)
{
	interrupts.fetch_add(1, std::memory_order_relaxed);
	if (chainedInterrupt.sa_flags & SA_SIGINFO)
		chainedInterrupt.sa_sigaction(signal, info, context);
	else if (chainedInterrupt.sa_handler != SIG_DFL && chainedInterrupt.sa_handler != SIG_IGN)
		chainedInterrupt.sa_handler(signal);
}

/// The time a wait of that many seconds ends; never, for inf or a time beyond any run of a
/// script, which the clock's nanoseconds could not count.
std::chrono::steady_clock::time_point deadlineAfter(double seconds)
{
	constexpr double never = 1e9;
	if (!(seconds < never))
		return std::chrono::steady_clock::time_point::max();
	return std::chrono::steady_clock::now() +
	       std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

bool isFinalizing()
{
#if PY_VERSION_HEX >= 0x030D0000
	return Py_IsFinalizing();
#else
	return _Py_IsFinalizing();
#endif
}

/// Gives the GIL back to a waiting thread, outside any destructor: a thread that takes it once
/// the interpreter is finalizing is ended by unwinding its stack, which a noexcept frame turns
/// into std::terminate. A thread whose wait ends then never needs Python again, so it stays
/// parked until the process is gone.
void takeBackGIL(PyThreadState *state)
{
	if (isFinalizing())
		for (;;)
			std::this_thread::sleep_for(std::chrono::hours(1));
	PyEval_RestoreThread(state);
}

std::string secondsText(double seconds)
{
	char text[32];
	std::snprintf(text, sizeof text, "%g s", seconds);
	return text;
}

} // namespace

LibraryThread::LibraryThread()
	: thread_([] {
		  // Owning the context is what makes this thread the libraries' main thread.
		  GMainContext *context = g_main_context_default();
		  g_main_context_acquire(context);
		  KXBase::RunLoop::run();
		  g_main_context_release(context);
	  })
{
}

/// Python thread, GIL held.
LibraryThread &LibraryThread::shared()
{
	auto &s = state();
	if (s.stopped)
		throw std::runtime_error("kx has shut down");
	if (!s.thread)
		s.thread.reset(new LibraryThread);
	return *s.thread;
}

/// At interpreter exit, GIL held.
void LibraryThread::stop()
{
	auto &s = state();
	if (!s.thread || s.stopped)
		return;
	s.stopped = true;
	KXBase::MainQueue::async([] {
		auto cleanups = std::move(state().cleanups);
		for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it)
			(*it)();
		KXBase::RunLoop::quit();
	});
	py::gil_scoped_release release;
	s.thread->thread_.join();
}

/// Library thread.
void LibraryThread::atStop(std::function<void()> cleanup)
{
	state().cleanups.push_back(std::move(cleanup));
}

/// GIL held.
void LibraryThread::setInterruptHandler(std::function<void()> handler)
{
	state().interruptHandler = std::move(handler);
}

/// GIL held.
void LibraryThread::runInterruptHandler()
{
	auto &s = state();
	if (!s.interruptHandler || s.interrupting)
		return;
	s.interrupting = true;
	try {
		s.interruptHandler();
	} catch (...) {
	}
	s.interrupting = false;
}

/// GIL held.
std::uint64_t LibraryThread::interruptCount()
{
	struct sigaction current;
	if (sigaction(SIGINT, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
	    current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) {
		// The interpreter's handler (again, after signal.signal()): ours goes before it. A
		// process that ignores ^C or dies of it has nothing to count.
		chainedInterrupt = current;
		struct sigaction counting = current;
		counting.sa_flags |= SA_SIGINFO;
		counting.sa_sigaction = countInterrupt;
		sigaction(SIGINT, &counting, nullptr);
	}
	return interrupts.load(std::memory_order_relaxed);
}

/// Any thread.
void LibraryThread::post(std::function<void()> block)
{
	KXBase::MainQueue::async(std::move(block));
}

/// GIL held.
void LibraryThread::waitUntil(std::function<bool()> predicate, double timeout, const std::string &what)
{
	const auto deadline = deadlineAfter(timeout);
	for (;;) {
		const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
		if (call(predicate, std::max(left, 1.0), what))
			return;
		if (left <= 0)
			throw Timeout(what + " did not happen within " + secondsText(timeout));
		sleep(std::min(left, 0.02));
	}
}

/// GIL held.
void LibraryThread::sleep(double seconds)
{
	const auto end = deadlineAfter(seconds);
	wait(
		[end](std::chrono::milliseconds slice) {
			const auto next = std::chrono::steady_clock::now() + slice;
			std::this_thread::sleep_until(next < end ? next : end);
			return std::chrono::steady_clock::now() >= end;
		},
		seconds + 1, "the sleep");
}

/// GIL held.
void LibraryThread::wait(const std::function<bool(std::chrono::milliseconds)> &ready, double timeout,
			 const std::string &what)
{
	const auto deadline = deadlineAfter(timeout);
	for (;;) {
		const auto left =
			std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
		PyThreadState *state = PyEval_SaveThread();
		bool done = false;
		try {
			done = ready(std::clamp(left, std::chrono::milliseconds(0), signalSlice));
		} catch (...) {
			takeBackGIL(state);
			throw;
		}
		takeBackGIL(state);
		// Signals first: a ^C during a wait that ended meanwhile still counts as one during it.
		if (PyErr_CheckSignals() != 0) {
			py::error_already_set interrupted;
			// The handler waits too; a second ^C during it only ends that wait.
			if (interrupted.matches(PyExc_KeyboardInterrupt))
				runInterruptHandler();
			throw interrupted;
		}
		if (done)
			return;
		if (left.count() <= 0)
			throw Timeout(what + " did not complete within " + secondsText(timeout));
	}
}

} // namespace kxpy
