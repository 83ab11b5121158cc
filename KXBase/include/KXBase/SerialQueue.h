#pragma once

#include <KXBase/DispatchQueue.h>

#include <memory>
#include <string>

namespace KXBase {

/// A queue with one worker thread that runs its blocks one at a time, in FIFO order.
class KXBASE_EXPORT SerialQueue : public DispatchQueue
{
public:
	explicit SerialQueue(std::string label);
	/// Runs what is queued, then stops the worker.
	~SerialQueue() override;
	SerialQueue(const SerialQueue &) = delete;
	SerialQueue &operator=(const SerialQueue &) = delete;

	void async(Block block) override;
	std::string label() const override;
	/// Whether the calling thread is this queue's worker.
	bool isCurrentThread() const;

private:
	class Private;
	std::shared_ptr<Private> d_;
};

} // namespace KXBase
