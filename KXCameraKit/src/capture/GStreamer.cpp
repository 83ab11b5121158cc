/*
 * Runs GStreamer's initialisation at most once per process and hands later callers the stored
 * outcome, so a failed start is logged once and not tried again.
 */
#include "GStreamer.h"

#include "../Log.h"

#include <gst/gst.h>

#include <mutex>

namespace KXCameraKit::Capture {

namespace {
constexpr const char *logCategory = "GStreamer";
}

bool ensureGStreamer()
{
	static std::once_flag once;
	static bool started = false;
	std::call_once(once, [] {
		GError *error = nullptr;
		started = gst_init_check(nullptr, nullptr, &error);
		if (!started) {
			Log::error(logCategory, "GStreamer cannot start: ", error ? error->message : "unknown error");
			g_clear_error(&error);
		}
	});
	return started;
}

} // namespace KXCameraKit::Capture
