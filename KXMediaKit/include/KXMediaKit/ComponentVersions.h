#pragma once

#include <KXMediaKit/Export.h>

#include <string>

namespace KXMediaKit {

/// The version of the FFmpeg libraries loaded in this process ("5.1.6", say). Any thread.
KXMEDIAKIT_EXPORT std::string ffmpegVersion();
/// The version of OpenImageIO that the library's image codecs were built against ("2.4.7", say),
/// known without loading them: the codecs live in a plugin that is opened on the first picture
/// saved or loaded, and this does not open it. Any thread.
KXMEDIAKIT_EXPORT std::string openImageIOVersion();

} // namespace KXMediaKit
