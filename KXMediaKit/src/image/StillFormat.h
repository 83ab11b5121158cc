#pragma once

#include "PictureClaims.h"

#include <cstdint>
#include <span>

namespace KXMediaKit {

// The checks a picture file passes before any reader sees it: its type told by its first bytes
// from the allow-list below, and what the headers of that type claim (PictureClaims.h).

/// A still format we read: how its files start, the reader's name and a name for the in-memory
/// source (the JPEG 2000 reader tells a JP2 box file from a bare codestream by the extension).
struct StillFormat {
	bool (*matches)(std::span<const std::uint8_t> head);
	const char *reader;
	const char *memoryName;
	const char *mimeType;
};

/// The format whose files start like the bytes; nothing for a type outside the allow-list.
/// Any thread.
const StillFormat *stillFormatOf(std::span<const std::uint8_t> fileData);
/// Whether the bytes start as binary PGM (P5) or PPM (P6), which the library reads itself.
/// Any thread.
bool isNetpbm(std::span<const std::uint8_t> head);
/// What the format's checks say of the file before it is decoded: why it is refused, or
/// nothing. Any thread.
Refusal formatClaims(const StillFormat &format, std::span<const std::uint8_t> fileData, std::uint64_t maxPixelCount);

} // namespace KXMediaKit
