#include <KXBase/DispatchQueue.h>

#include <KXBase/MainQueue.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace KXBase {

namespace {

class MainDispatchQueue final : public DispatchQueue
{
public:
	void async(Block block) override { MainQueue::async(std::move(block)); }
	std::string label() const override { return "com.corvane.main-queue"; }
};

/// A fixed pool of workers. Work items may block (the stage controller's load sleeps between
/// reads), so the pool is wider than the machine.
class GlobalDispatchQueue final : public DispatchQueue
{
public:
	GlobalDispatchQueue()
	{
		const unsigned count = std::max(8u, 2 * std::thread::hardware_concurrency());
		for (unsigned i = 0; i < count; ++i)
			std::thread([this] { work(); }).detach();
	}

	void async(Block block) override
	{
		{
			std::lock_guard lock(mutex_);
			blocks_.push_back(std::move(block));
		}
		condition_.notify_one();
	}
	std::string label() const override { return "com.corvane.global-queue"; }

private:
	void work()
	{
		for (;;) {
			Block block;
			{
				std::unique_lock lock(mutex_);
				condition_.wait(lock, [this] { return !blocks_.empty(); });
				block = std::move(blocks_.front());
				blocks_.pop_front();
			}
			block();
		}
	}

	std::mutex mutex_;
	std::condition_variable condition_;
	std::deque<Block> blocks_;
};

} // namespace

/// Lives for the process: workers may still post to it while the program exits.
DispatchQueue &DispatchQueue::main()
{
	static auto *queue = new MainDispatchQueue;
	return *queue;
}

/// Lives for the process: its workers are detached and never stopped.
DispatchQueue &DispatchQueue::global()
{
	static auto *queue = new GlobalDispatchQueue;
	return *queue;
}

} // namespace KXBase
