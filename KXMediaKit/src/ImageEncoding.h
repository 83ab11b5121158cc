#pragma once

#include <KXBase/Result.h>
#include <KXMediaKit/ImageConverter.h>

#include <optional>
#include <vector>

namespace KXMediaKit {

/// How JPEG 2000 is wrapped: the JP2 file format, or the bare codestream of a .j2k file.
enum class JPEG2000Form { file, codestream };

/// ImageConverter::createFileData's encoding into a buffer of its own, for the library's savers
/// that place the bytes themselves and need no copy into Data. Any thread.
KXBase::Result<std::vector<unsigned char>, ImageConverterError>
encodeImage(const Image &image, const std::optional<ImageConverter::Metadata> &metadata, BitmapFileType type,
	    JPEG2000Form form = JPEG2000Form::file);

} // namespace KXMediaKit
