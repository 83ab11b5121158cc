/*
 * push() appends to the queue under the mutex and then adds to an eventfd's counter; take() drains
 * the counter, swaps the whole queue out and builds the Python list with the mutex released. One
 * wake-up may therefore stand for several entries.
 */
#include "LoopChannel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace py = pybind11;

namespace kxpy {

namespace {

int makeEventFd()
{
	const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (fd < 0)
		throw std::system_error(errno, std::generic_category(), "eventfd");
	return fd;
}

} // namespace

/// Python thread.
LoopChannel::LoopChannel() : fd_(makeEventFd()) {}

/// Any thread.
LoopChannel::~LoopChannel()
{
	close(fd_);
}

/// Any thread.
void LoopChannel::push(std::uint64_t token, Produce produce)
{
	{
		std::lock_guard lock(mutex_);
		entries_.emplace_back(token, std::move(produce));
	}
	const std::uint64_t one = 1;
	// A full counter still wakes the loop; nothing else can fail on an eventfd we own.
	[[maybe_unused]] const auto written = write(fd_, &one, sizeof one);
}

/// GIL held.
py::list LoopChannel::take()
{
	std::uint64_t count;
	// Cleared before the swap: an entry pushed in between is taken now and merely leaves the
	// descriptor readable for one empty take(). Swapping first could clear the wake-up of an entry
	// still queued. With the counter at 0 the non-blocking read returns at once.
	[[maybe_unused]] const auto read = ::read(fd_, &count, sizeof count);
	std::deque<std::pair<std::uint64_t, Produce>> entries;
	{
		std::lock_guard lock(mutex_);
		entries.swap(entries_);
	}
	py::list taken;
	for (auto &[token, produce] : entries)
		taken.append(py::make_tuple(token, py::cpp_function(std::move(produce))));
	return taken;
}

void bindLoopChannel(py::module_ &module)
{
	py::class_<LoopChannel, LoopChannelPtr>(module, "_LoopChannel",
						"Hands the library thread's results to one asyncio loop.")
		.def(py::init<>())
		.def_property_readonly("fd", &LoopChannel::fd, "The descriptor to watch with loop.add_reader().")
		.def("take", &LoopChannel::take, "The (token, produce) pairs queued; produce() gives the value or raises.");
}

} // namespace kxpy
