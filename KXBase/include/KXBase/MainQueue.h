#pragma once

#include <KXBase/Export.h>

#include <functional>

namespace KXBase {

/// The main queue: GLib's default main context. Whoever runs that context is the main thread.
class KXBASE_EXPORT MainQueue
{
public:
	/// Runs the block on the main thread at a later turn of the loop. Thread-safe.
	static void async(std::function<void()> block);
	/// Whether the calling thread is the main thread.
	static bool isCurrentThread();
};

} // namespace KXBase

/// Stops the program when a main-thread-only operation is called on another thread.
#define KX_ASSERT_MAIN_THREAD()                                                    \
	do {                                                                       \
		if (!::KXBase::MainQueue::isCurrentThread())                       \
			::KXBase::fatalError(__FILE__, __LINE__, __func__,         \
					     "must be called on the main thread"); \
	} while (false)

#include <KXBase/Fatal.h>
