#pragma once

#include <KXBase/Export.h>

#include <functional>
#include <memory>
#include <string>

namespace KXBase {

/// Where a block of work runs: the main queue, a serial queue or the global concurrent queue.
class KXBASE_EXPORT DispatchQueue
{
public:
	using Block = std::function<void()>;

	virtual ~DispatchQueue() = default;
	/// Runs the block later on this queue; never inside the call. Thread-safe.
	virtual void async(Block block) = 0;
	virtual std::string label() const = 0;

	/// The main queue (GLib's default main context).
	static DispatchQueue &main();
	/// The process-wide concurrent queue.
	static DispatchQueue &global();
};

} // namespace KXBase
