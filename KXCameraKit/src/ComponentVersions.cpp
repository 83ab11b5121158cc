#include <KXCameraKit/ComponentVersions.h>

#include <gst/gst.h>

namespace KXCameraKit {

/// Any thread. Asks the loaded library; needs no gst_init().
std::string gstreamerVersion()
{
	guint major = 0, minor = 0, micro = 0, nano = 0;
	gst_version(&major, &minor, &micro, &nano);
	return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(micro);
}

} // namespace KXCameraKit
