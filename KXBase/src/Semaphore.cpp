#include <KXBase/Semaphore.h>

#include <chrono>

namespace KXBase {

/// Thread-safe.
void Semaphore::signal()
{
	// Notified under the lock: a woken waiter may destroy the semaphore as soon as it can
	// take the lock, so nothing may touch the condition after the lock is released.
	std::lock_guard lock(mutex_);
	++count_;
	condition_.notify_one();
}

/// Thread-safe; blocks until a signal can be taken.
void Semaphore::wait()
{
	std::unique_lock lock(mutex_);
	condition_.wait(lock, [this] { return count_ > 0; });
	--count_;
}

/// Thread-safe.
bool Semaphore::wait(double timeoutSeconds)
{
	std::unique_lock lock(mutex_);
	if (!condition_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [this] { return count_ > 0; }))
		return false;
	--count_;
	return true;
}

} // namespace KXBase
