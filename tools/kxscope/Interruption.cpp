/*
 * Turns SIGINT and SIGTERM into a flag through GLib main-loop sources, which the destructor
 * removes.
 */
#include "Interruption.h"

#include <glib-unix.h>

#include <csignal>

namespace kxscope {

namespace {

gboolean takeSignal(gpointer flag)
{
	*static_cast<bool *>(flag) = true;
	// Keeps the source installed for further signals.
	return G_SOURCE_CONTINUE;
}

} // namespace

Interruption::Interruption()
	: sources_{ g_unix_signal_add(SIGINT, takeSignal, &requested_), g_unix_signal_add(SIGTERM, takeSignal, &requested_) }
{
}

Interruption::~Interruption()
{
	for (unsigned source : sources_)
		g_source_remove(source);
}

} // namespace kxscope
