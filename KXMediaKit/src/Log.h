#pragma once

#include <KXBase/Log.h>

namespace KXMediaKit {

struct MediaKitLibrary {
	static constexpr const char *name = "KXMediaKit";
};

/// The media library's logging facade.
using Log = KXBase::Log<MediaKitLibrary>;

} // namespace KXMediaKit
