#pragma once

#include <KXBase/Result.h>
#include <KXMediaKit/ImageConverter.h>

#include "encoders/DirectEncoding.h"

#include <optional>
#include <vector>

namespace KXMediaKit {

/// How JPEG 2000 is wrapped: the JP2 file format, or the bare codestream of a .j2k file.
enum class JPEG2000Form {
	file,
	codestream
};

/// ImageConverter::createFileData's encoding into a buffer of its own, for the library's savers
/// that place the bytes themselves and need no copy into Data. Any thread.
KXBase::Result<std::vector<unsigned char>, ImageConverterError>
encodeImage(const Image &image, const std::optional<ImageConverter::Metadata> &metadata, BitmapFileType type,
	    JPEG2000Form form = JPEG2000Form::file);

/// A PNG as encodeImage() makes it, handed to the sink piece by piece while it is encoded, for
/// savers that write it into a file as it comes: the whole encoded file never waits in memory.
/// The sink may be called on the encoder's threads, one call at a time. Any thread.
KXBase::Result<void, ImageConverterError> streamPng(const Image &image,
						    const std::optional<ImageConverter::Metadata> &metadata,
						    const ByteSink &sink);

} // namespace KXMediaKit
