#include <KXBase/MainQueue.h>

#include <glib.h>

#include <thread>

namespace KXBase {

namespace {

// The thread that loaded the library: the main thread of a program that has not handed the
// main context to another thread.
const std::thread::id startupThread = std::this_thread::get_id();

gboolean runBlock(gpointer data)
{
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
	g_source_set_callback(source, runBlock, new std::function<void()>(std::move(block)), deleteBlock);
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
