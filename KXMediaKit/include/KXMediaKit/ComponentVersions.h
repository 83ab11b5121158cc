#pragma once

#include <KXMediaKit/Export.h>

#include <string>

namespace KXMediaKit {

/// The version of the FFmpeg libraries loaded in this process ("5.1.6", say). Any thread.
KXMEDIAKIT_EXPORT std::string ffmpegVersion();
/// The version of the OpenImageIO library loaded in this process ("2.4.7", say). Any thread.
KXMEDIAKIT_EXPORT std::string openImageIOVersion();

} // namespace KXMediaKit
