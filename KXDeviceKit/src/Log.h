#pragma once

#include <KXBase/Log.h>

namespace KXDeviceKit {

struct DeviceKitLibrary {
	static constexpr const char *name = "KXDeviceKit";
};

/// The device library's logging facade.
using Log = KXBase::Log<DeviceKitLibrary>;

} // namespace KXDeviceKit
