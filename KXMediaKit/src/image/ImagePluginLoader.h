#pragma once

#include "ImagePlugin.h"

#include <KXBase/Result.h>

#include <string>

namespace KXMediaKit {

/// The image codecs plugin, opened on the first call (once, whichever thread gets there first;
/// the others wait for it). The failure says why it could not be opened, dlerror's text
/// included; it is logged once as an error. Any thread.
KXBase::Result<const ImagePlugin::Table *, std::string> imagePlugin();

} // namespace KXMediaKit
