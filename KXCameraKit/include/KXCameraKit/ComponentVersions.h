#pragma once

#include <KXCameraKit/Export.h>

#include <string>

namespace KXCameraKit {

/// The version of the GStreamer library loaded in this process ("1.22.0", say). Any thread.
KXCAMERAKIT_EXPORT std::string gstreamerVersion();

} // namespace KXCameraKit
