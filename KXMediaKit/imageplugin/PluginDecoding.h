#pragma once

#include "image/ImagePlugin.h"

namespace KXMediaKit {

/// A file's first image with the reader the request names, through the image library; the
/// library has checked the headers it could before. Nothing when the reader refuses the file,
/// throws, or finds more than the request's pixel limit. Any thread.
std::optional<ImagePlugin::Decoded> decode(const ImagePlugin::DecodeRequest &request);

} // namespace KXMediaKit
