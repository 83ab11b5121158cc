#pragma once

#include "encoders/DirectEncoding.h"
#include "image/ImagePlugin.h"

#include <variant>

namespace KXMediaKit::BuiltInCodecs {

// PNG and JPEG read and written with libpng and libjpeg in the library itself, so that saving,
// loading and converting the two everyday formats never opens the image codecs plugin and the
// image library behind it. They take a file or a save only where they give exactly what the
// image library's readers and writers gave before (pixels, attributes and scale, bytes written);
// anything else (16-bit or ICC-profiled PNG, CMYK or XMP-carrying JPEG, metadata without a place
// in our own EXIF writer, …) is handed over to the plugin.

/// The plugin should take it.
struct HandOver {};
/// The file or the save fails; the plugin would fail it too.
struct Failed {};

using DecodeResult = std::variant<ImagePlugin::Decoded, Failed, HandOver>;
using EncodeResult = std::variant<std::vector<unsigned char>, Failed, HandOver>;

/// A PNG's first image; the request's reader is "png". Any thread.
DecodeResult decodePng(const ImagePlugin::DecodeRequest &request);
/// A JPEG's image; the request's reader is "jpeg". Any thread.
DecodeResult decodeJpeg(const ImagePlugin::DecodeRequest &request);
/// A PNG or JPEG save (other types are handed over). Any thread.
EncodeResult encode(const ImagePlugin::EncodeRequest &request);
/// A PNG save handed to the sink piece by piece as it is encoded (see encodePng); the request's
/// type is PNG, which is never handed over. False when encoding or the sink failed. Any thread.
bool encodePng(const ImagePlugin::EncodeRequest &request, const ByteSink &sink);

} // namespace KXMediaKit::BuiltInCodecs
