#pragma once

#include <gst/gst.h>

#include <string>

namespace KXCameraKit::Capture {

/// Initialises GStreamer once for the process (gst_init_check); false when it cannot start.
/// Then logs an error for every element of the pipelines that is not installed, naming the
/// Debian package that holds it. Any thread.
bool ensureGStreamer();

/// "GStreamer element "x264enc" is not installed (Debian package gstreamer1.0-plugins-ugly)".
/// Any thread.
std::string missingElementMessage(const char *factory);

/// The text a device provider gives the device under key ("node.name", "device.path"...), or
/// empty. Any thread.
std::string deviceProperty(GstDevice *device, const char *key);

} // namespace KXCameraKit::Capture
