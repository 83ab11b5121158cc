/*
 * Defines the library's Log type, the KXBase template tagged with its name.
 */
#pragma once

#include <KXBase/Log.h>

namespace KXSerial {

struct SerialLibrary {
	static constexpr const char *name = "KXSerial";
};
using Log = KXBase::Log<SerialLibrary>;

} // namespace KXSerial
