#include <KXBase/MainQueue.h>

#include <glib.h>

#include <thread>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
// GLib hands sources over under futex locks that ThreadSanitizer cannot see; these tell it that
// everything before async() happens before the block runs, as GLib guarantees.
#define KX_TSAN_RELEASE(address) __tsan_release(address)
#define KX_TSAN_ACQUIRE(address) __tsan_acquire(address)
#else
#define KX_TSAN_RELEASE(address) ((void)(address))
#define KX_TSAN_ACQUIRE(address) ((void)(address))
#endif

namespace KXBase {

namespace {

// The thread that loaded the library: the main thread of a program that has not handed the
// main context to another thread.
const std::thread::id startupThread = std::this_thread::get_id();

gboolean runBlock(gpointer data)
{
	KX_TSAN_ACQUIRE(data);
	(*static_cast<std::function<void()> *>(data))();
	return G_SOURCE_REMOVE;
}

void deleteBlock(gpointer data) { delete static_cast<std::function<void()> *>(data); }

} // namespace

/// Thread-safe. Each block is its own idle source at default priority, so blocks run in the order
/// they were posted and only at a later turn of the loop.
void MainQueue::async(std::function<void()> block)
{
	GSource *source = g_idle_source_new();
	g_source_set_priority(source, G_PRIORITY_DEFAULT);
	auto *heapBlock = new std::function<void()>(std::move(block));
	KX_TSAN_RELEASE(heapBlock);
	g_source_set_callback(source, runBlock, heapBlock, deleteBlock);
	g_source_attach(source, g_main_context_default());
	g_source_unref(source);
}

/// Thread-safe. The thread iterating the default main context is the main thread; while nobody
/// iterates it, the thread that started the program is.
bool MainQueue::isCurrentThread()
{
	GMainContext *context = g_main_context_default();
	if (g_main_context_is_owner(context))
		return true;
	return std::this_thread::get_id() == startupThread;
}

} // namespace KXBase
