#pragma once

#include "LoopChannel.h"

#include <KXBase/MainQueue.h>

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace kxpy {

/// What a blocking call waits for when the script gives no timeout, in seconds.
inline constexpr double defaultTimeout = 20;

/// A wait that ran out of time; Python sees kx.TimeoutError.
class Timeout : public std::runtime_error
{
public:
	using std::runtime_error::runtime_error;
};

/// The thread that is the libraries' main thread: it runs GLib's default main context from its
/// first use until the interpreter exits. Every call of the package runs on it; the calling
/// Python thread waits with the GIL released, in slices, so that ^C is seen during a wait.
class LibraryThread
{
public:
	/// Starts the thread on first use. Python thread, GIL held.
	static LibraryThread &shared();
	/// Runs the cleanups on the library thread and ends it; later calls raise. At interpreter
	/// exit, GIL held.
	static void stop();
	/// Adds a block that stop() runs on the library thread, to let go of library state there.
	/// Library thread.
	static void atStop(std::function<void()> cleanup);
	/// Runs before a KeyboardInterrupt that came during a wait is raised. GIL held.
	static void setInterruptHandler(std::function<void()> handler);
	/// Runs the interrupt handler, unless it is running already; what it throws is dropped (a
	/// second ^C only ends its own wait). GIL held.
	static void runInterruptHandler();
	/// How many SIGINTs the process got since interrupts were first counted: the asynchronous
	/// waits tell a cancellation by ^C from any other by it. Counting starts at the first call,
	/// and is taken up again by a later call when the interpreter installed another handler
	/// meanwhile. GIL held.
	static std::uint64_t interruptCount();

	/// Runs the block on the library thread and returns its result, or rethrows what it threw.
	/// Throws Timeout when the block has not ended within the timeout. GIL held on entry.
	template<typename Block>
	std::invoke_result_t<Block> call(Block block, double timeout = defaultTimeout,
					 const std::string &what = "the call")
	{
		using Result = std::invoke_result_t<Block>;
		auto promise = std::make_shared<std::promise<Result>>();
		auto future = promise->get_future();
		post([promise, block = std::move(block)]() mutable {
			try {
				if constexpr (std::is_void_v<Result>) {
					block();
					promise->set_value();
				} else {
					promise->set_value(block());
				}
			} catch (...) {
				promise->set_exception(std::current_exception());
			}
		});
		wait([&future](std::chrono::milliseconds slice) { return future.wait_for(slice) == std::future_status::ready; },
		     timeout, what);
		return future.get();
	}

	/// Starts an operation on the library thread that reports through a completion, and returns
	/// what the completion got (the first call of it). Throws Timeout. GIL held on entry.
	template<typename Value>
	Value await(std::function<void(std::function<void(Value)>)> start, double timeout, const std::string &what)
	{
		struct Outcome {
			std::promise<Value> promise;
			std::once_flag once;
		};
		auto outcome = std::make_shared<Outcome>();
		auto future = outcome->promise.get_future();
		post([outcome, start = std::move(start)] {
			try {
				start([outcome](Value value) {
					std::call_once(outcome->once, [&] { outcome->promise.set_value(std::move(value)); });
				});
			} catch (...) {
				std::call_once(outcome->once, [&] { outcome->promise.set_exception(std::current_exception()); });
			}
		});
		wait([&future](std::chrono::milliseconds slice) { return future.wait_for(slice) == std::future_status::ready; },
		     timeout, what);
		return future.get();
	}

	/// The asynchronous form of call(): runs the block on the library thread and hands its
	/// result to the channel under the token, where convert makes it a Python value (convert
	/// takes no argument for a block without a result). Any thread.
	template<typename Block, typename Convert>
	void callAsync(LoopChannelPtr channel, std::uint64_t token, Block block, Convert convert)
	{
		post([channel = std::move(channel), token, block = std::move(block), convert = std::move(convert)]() mutable {
			try {
				if constexpr (std::is_void_v<std::invoke_result_t<Block>>) {
					block();
					channel->push(token, [convert] { return pybind11::object(convert()); });
				} else {
					channel->push(token, [value = block(), convert] { return pybind11::object(convert(value)); });
				}
			} catch (...) {
				channel->push(token, rethrowing(std::current_exception()));
			}
		});
	}

	/// The asynchronous form of await(): the first call of the completion is handed to the
	/// channel under the token, made a Python value there by convert. Any thread.
	template<typename Value, typename Convert>
	void awaitAsync(LoopChannelPtr channel, std::uint64_t token,
			std::function<void(std::function<void(Value)>)> start, Convert convert)
	{
		post([channel = std::move(channel), token, start = std::move(start), convert = std::move(convert)] {
			auto once = std::make_shared<std::atomic<bool>>(false);
			try {
				start([channel, token, convert, once](Value value) {
					if (!once->exchange(true))
						channel->push(token, [value = std::move(value), convert] {
							return pybind11::object(convert(value));
						});
				});
			} catch (...) {
				if (!once->exchange(true))
					channel->push(token, rethrowing(std::current_exception()));
			}
		});
	}

	/// Tests the predicate on the library thread until it holds; throws Timeout. GIL held.
	void waitUntil(std::function<bool()> predicate, double timeout, const std::string &what);
	/// Lets the time pass with the GIL released, ^C still seen. GIL held.
	static void sleep(double seconds);

private:
	LibraryThread();
	void post(std::function<void()> block);
	/// Calls ready with slices of the time left until it answers true, the GIL released
	/// meanwhile; between slices runs Python's signal handlers. Throws Timeout, or the handlers'
	/// exception after the interrupt handler ran.
	static void wait(const std::function<bool(std::chrono::milliseconds)> &ready, double timeout,
			 const std::string &what);

	std::thread thread_;
};

/// A library object that a Python object holds: let go of on the library thread, where the
/// libraries' main-thread objects must end.
template<typename T>
class LibraryObject
{
public:
	LibraryObject() = default;
	explicit LibraryObject(std::shared_ptr<T> object) : object_(std::move(object)) {}
	LibraryObject(const LibraryObject &) = default;
	LibraryObject &operator=(const LibraryObject &) = delete;
	~LibraryObject() { release(); }

	/// Holds another object (or none), letting go of the one held.
	void reset(std::shared_ptr<T> object = {})
	{
		release();
		object_ = std::move(object);
	}

	const std::shared_ptr<T> &get() const { return object_; }
	T *operator->() const { return object_.get(); }
	explicit operator bool() const { return bool(object_); }

private:
	void release()
	{
		if (object_)
			KXBase::MainQueue::async([object = std::move(object_)]() mutable { object.reset(); });
	}

	std::shared_ptr<T> object_;
};

} // namespace kxpy
