#pragma once

#include <KXBase/Export.h>

#include <functional>
#include <memory>

namespace KXBase {

/// A one-shot timer on the main context.
class KXBASE_EXPORT Timer : public std::enable_shared_from_this<Timer>
{
public:
	using Block = std::function<void(Timer &)>;

	/// A valid timer that is not scheduled yet.
	static std::shared_ptr<Timer> make(double intervalSeconds, Block block);
	/// A timer scheduled on the main context at once.
	static std::shared_ptr<Timer> scheduledTimer(double intervalSeconds, Block block);
	~Timer();
	Timer(const Timer &) = delete;
	Timer &operator=(const Timer &) = delete;

	/// Arms the timer on the main context; it fires once after its interval. Main thread only.
	void schedule();
	/// Runs the block now if the timer is valid, then invalidates it. Main thread only.
	void fire();
	/// Stops the timer for good; its block will not run. Main thread only.
	void invalidate();
	bool isValid() const;
	double interval() const;

private:
	Timer(double intervalSeconds, Block block);
	class Private;
	std::unique_ptr<Private> d_;
};

} // namespace KXBase
