#pragma once

#include <KXBase/MainQueue.h>

#include <pybind11/pybind11.h>

#include <functional>
#include <utility>

namespace kxpy {

/// What ends a stream of reports to a loop channel: the block, run once on the library thread
/// at close() or when Python lets go of it. GIL held.
class Subscription
{
public:
	explicit Subscription(std::function<void()> end) : end_(std::move(end)) {}
	~Subscription() { close(); }
	Subscription(const Subscription &) = delete;
	Subscription &operator=(const Subscription &) = delete;

	void close()
	{
		if (end_)
			KXBase::MainQueue::async(std::exchange(end_, nullptr));
	}

	/// kx._Subscription.
	static void bind(pybind11::module_ &module)
	{
		pybind11::class_<Subscription>(module, "_Subscription", "Ends a stream of reports.")
			.def("close", &Subscription::close, "Ends the reports; later calls do nothing.");
	}

private:
	std::function<void()> end_;
};

} // namespace kxpy
