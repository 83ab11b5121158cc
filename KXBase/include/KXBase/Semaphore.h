#pragma once

#include <KXBase/Export.h>

#include <condition_variable>
#include <mutex>

namespace KXBase {

/// A counting semaphore with an unbounded and a timed wait.
class KXBASE_EXPORT Semaphore
{
public:
	explicit Semaphore(long count = 0) : count_(count) {}

	void signal();
	void wait();
	/// True if a signal was taken before the time-out.
	bool wait(double timeoutSeconds);

private:
	std::mutex mutex_;
	std::condition_variable condition_;
	long count_;
};

} // namespace KXBase
