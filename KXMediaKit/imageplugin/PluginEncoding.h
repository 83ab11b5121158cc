#pragma once

#include "ImageCodecs.h"

namespace KXMediaKit {

/// The file's bytes for a request: JPEG with libjpeg directly and the image library's metadata
/// encoders, the other types with the image library's writers. Nothing when encoding fails (the
/// reason is logged). Any thread.
std::optional<std::vector<unsigned char>> encode(const ImageCodecs::EncodeRequest &request);

} // namespace KXMediaKit
