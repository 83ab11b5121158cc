#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace kxpy {

/// Carries results and events from the library thread to one asyncio loop without the library
/// thread ever taking the GIL: entries wait in a queue, an eventfd that the loop watches wakes
/// it, and the loop's reader takes them with the GIL held. An entry is a token (what the Python
/// side waits on it with) and a block that makes its Python value there, or raises.
class LoopChannel
{
public:
	/// Runs on the loop's thread, GIL held; captures no Python object, so that it may be
	/// dropped on any thread.
	using Produce = std::function<pybind11::object()>;

	/// Python thread.
	LoopChannel();
	/// Any thread.
	~LoopChannel();
	LoopChannel(const LoopChannel &) = delete;
	LoopChannel &operator=(const LoopChannel &) = delete;

	/// The descriptor that the loop reads for wake-ups. Any thread.
	int fd() const { return fd_; }
	/// Queues the entry and wakes the loop. Any thread.
	void push(std::uint64_t token, Produce produce);
	/// The entries queued so far, as (token, callable) tuples, in order. GIL held.
	pybind11::list take();

private:
	const int fd_;
	std::mutex mutex_;
	std::deque<std::pair<std::uint64_t, Produce>> entries_;
};

using LoopChannelPtr = std::shared_ptr<LoopChannel>;

/// Makes the Python value of a failure on the loop: the block throws it again there, where the
/// package's exception translators turn it into the Python exception.
inline LoopChannel::Produce rethrowing(std::exception_ptr error)
{
	return [error]() -> pybind11::object { std::rethrow_exception(error); };
}

/// kx._LoopChannel.
void bindLoopChannel(pybind11::module_ &module);

} // namespace kxpy
