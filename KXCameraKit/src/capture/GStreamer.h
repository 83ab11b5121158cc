#pragma once

namespace KXCameraKit::Capture {

/// Initialises GStreamer once for the process (gst_init_check); false when it cannot start.
/// Any thread.
bool ensureGStreamer();

} // namespace KXCameraKit::Capture
