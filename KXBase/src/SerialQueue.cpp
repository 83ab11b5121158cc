#include <KXBase/SerialQueue.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace KXBase {

class SerialQueue::Private
{
public:
	explicit Private(std::string label) : label(std::move(label)) {}

	void work()
	{
		for (;;) {
			Block block;
			{
				std::unique_lock lock(mutex);
				condition.wait(lock, [this] { return stopping || !blocks.empty(); });
				if (blocks.empty())
					return;
				block = std::move(blocks.front());
				blocks.pop_front();
			}
			block();
		}
	}

	const std::string label;
	std::mutex mutex;
	std::condition_variable condition;
	std::deque<Block> blocks;
	bool stopping = false;
	std::thread worker;
};

SerialQueue::SerialQueue(std::string label) : d_(std::make_shared<Private>(std::move(label)))
{
	// The worker shares the state, so it can finish on its own when the queue is destroyed
	// from one of its own blocks.
	d_->worker = std::thread([d = d_] { d->work(); });
}

/// Runs the blocks still queued, then joins the worker. When the last owner lets go on the worker
/// itself, the worker finishes what is queued on its own.
SerialQueue::~SerialQueue()
{
	{
		std::lock_guard lock(d_->mutex);
		d_->stopping = true;
	}
	d_->condition.notify_all();
	if (d_->worker.get_id() == std::this_thread::get_id())
		d_->worker.detach();
	else
		d_->worker.join();
}

/// Thread-safe.
void SerialQueue::async(Block block)
{
	{
		std::lock_guard lock(d_->mutex);
		d_->blocks.push_back(std::move(block));
	}
	d_->condition.notify_one();
}

std::string SerialQueue::label() const { return d_->label; }

bool SerialQueue::isCurrentThread() const { return d_->worker.get_id() == std::this_thread::get_id(); }

} // namespace KXBase
