#pragma once

#include "ImageRows.h"

#include <OpenImageIO/imageio.h>

#include <optional>
#include <vector>

namespace KXMediaKit {

// JPEG and PNG encoded with their libraries directly, from the rows as stored: the camera's
// BGRA frames need no reordering pass first. The settings and metadata come from the same
// ImageSpec the image library's writers take, and land where those writers put them.

/// JPEG with the ImageSpec's quality and chroma subsampling, JFIF density, the description as a
/// comment, EXIF, IPTC and XMP. Alpha and padding are dropped. Nothing when encoding fails.
/// Any thread.
std::optional<std::vector<unsigned char>> encodeJpeg(const ImageRows &rows, const OIIO::ImageSpec &imageSpec,
						     std::size_t reserve);
/// 8-bit RGB or RGBA PNG with the ImageSpec's zlib level and filter, pHYs and text chunks.
/// Nothing when encoding fails. Any thread.
std::optional<std::vector<unsigned char>> encodePng(const ImageRows &rows, const OIIO::ImageSpec &imageSpec,
						    std::size_t reserve);

} // namespace KXMediaKit
