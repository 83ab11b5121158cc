#pragma once

#include "ImageCodecs.h"

namespace KXMediaKit {

/// The file's bytes for a request: JPEG and PNG with their libraries directly, the other types
/// with the image library's writers. Nothing when encoding fails (the reason is logged).
/// Any thread.
std::optional<std::vector<unsigned char>> encode(const ImageCodecs::EncodeRequest &request);

} // namespace KXMediaKit
