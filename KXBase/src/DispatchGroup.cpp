#include <KXBase/DispatchGroup.h>

#include <KXBase/Fatal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace KXBase {

class DispatchGroup::Private
{
public:
	std::mutex mutex;
	std::condition_variable emptied;
	long count = 0;
	std::vector<std::pair<DispatchQueue *, DispatchQueue::Block>> waiting;
};

DispatchGroup::DispatchGroup() : d_(std::make_shared<Private>()) {}

DispatchGroup::~DispatchGroup() = default;

/// Thread-safe.
void DispatchGroup::enter()
{
	std::lock_guard lock(d_->mutex);
	++d_->count;
}

/// Thread-safe. The notify blocks are handed to their queues outside the lock.
void DispatchGroup::leave()
{
	std::vector<std::pair<DispatchQueue *, DispatchQueue::Block>> ready;
	{
		std::lock_guard lock(d_->mutex);
		if (d_->count == 0)
			KX_FATAL("DispatchGroup::leave", "unbalanced call to leave()");
		if (--d_->count > 0)
			return;
		ready.swap(d_->waiting);
		// Under the lock: a woken waiter may destroy the group once it can take the lock.
		d_->emptied.notify_all();
	}
	for (auto &[queue, block] : ready)
		queue->async(std::move(block));
}

/// Thread-safe.
void DispatchGroup::notify(DispatchQueue &queue, DispatchQueue::Block block)
{
	{
		std::lock_guard lock(d_->mutex);
		if (d_->count > 0) {
			d_->waiting.emplace_back(&queue, std::move(block));
			return;
		}
	}
	queue.async(std::move(block));
}

/// Blocks the calling thread; never call it on the main thread while the work needs it.
bool DispatchGroup::wait(double timeoutSeconds)
{
	std::unique_lock lock(d_->mutex);
	return d_->emptied.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
				    [this] { return d_->count == 0; });
}

} // namespace KXBase
