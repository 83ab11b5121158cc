#pragma once

#include <KXBase/DispatchQueue.h>

#include <memory>

namespace KXBase {

/// Counts outstanding work; runs its notify blocks once the count is back to zero.
class KXBASE_EXPORT DispatchGroup
{
public:
	DispatchGroup();
	~DispatchGroup();
	DispatchGroup(const DispatchGroup &) = delete;
	DispatchGroup &operator=(const DispatchGroup &) = delete;

	/// Thread-safe.
	void enter();
	/// Thread-safe. Leaving more often than entering stops the program.
	void leave();
	/// Runs the block on the queue when the group is (or becomes) empty. Thread-safe.
	void notify(DispatchQueue &queue, DispatchQueue::Block block);
	/// Blocks until the group is empty or the time-out passes; true if it emptied.
	bool wait(double timeoutSeconds);

private:
	class Private;
	std::shared_ptr<Private> d_;
};

} // namespace KXBase
