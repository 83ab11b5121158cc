#pragma once

#include <KXBase/Log.h>

namespace KXAcquisitionKit {

struct AcquisitionKitLibrary {
	static constexpr const char *name = "KXAcquisitionKit";
};

/// The acquisition library's logging facade.
using Log = KXBase::Log<AcquisitionKitLibrary>;

} // namespace KXAcquisitionKit
