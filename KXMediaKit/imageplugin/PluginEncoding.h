#pragma once

#include "image/ImagePlugin.h"

namespace KXMediaKit {

/// The file's bytes for a request: JPEG with libjpeg directly and the image library's metadata
/// encoders, the other types with the image library's writers. Nothing when encoding fails (the
/// reason is logged). Any thread.
std::optional<std::vector<unsigned char>> encode(const ImagePlugin::EncodeRequest &request);

} // namespace KXMediaKit
