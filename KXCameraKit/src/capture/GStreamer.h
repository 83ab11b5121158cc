#pragma once

#include <string>

namespace KXCameraKit::Capture {

/// Initialises GStreamer once for the process (gst_init_check); false when it cannot start.
/// Then logs an error for every element of the pipelines that is not installed, naming the
/// Debian package that holds it. Any thread.
bool ensureGStreamer();

/// "GStreamer element "x264enc" is not installed (Debian package gstreamer1.0-plugins-ugly)".
/// Any thread.
std::string missingElementMessage(const char *factory);

} // namespace KXCameraKit::Capture
