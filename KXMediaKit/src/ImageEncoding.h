#pragma once

#include <KXBase/Result.h>
#include <KXMediaKit/ImageConverter.h>

#include <optional>
#include <vector>

namespace KXMediaKit {

/// ImageConverter::createFileData's encoding into a buffer of its own, for the library's savers
/// that place the bytes themselves and need no copy into Data. Any thread.
KXBase::Result<std::vector<unsigned char>, ImageConverterError>
encodeImage(const Image &image, const std::optional<ImageConverter::Metadata> &metadata, BitmapFileType type);

} // namespace KXMediaKit
