#pragma once

#include <KXBase/Log.h>

namespace KXCameraKit {

struct CameraKitLibrary {
	static constexpr const char *name = "KXCameraKit";
};

/// The camera library's logging facade.
using Log = KXBase::Log<CameraKitLibrary>;

} // namespace KXCameraKit
