#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace KXMediaKit {

// The EXIF block of a JPEG's APP1 segment, as far as our pictures use it: texts and single
// rationals in the first (TIFF) directory. It is laid out as the image library's encoder lays it
// out (little-endian, the values first and the directory after them, entries in the order
// given), so a picture saved by the built-in path is byte for byte what the image library's
// writer made.

/// One field: the description's text (ASCII), or a resolution's single unsigned rational, read
/// back as a float.
struct ExifField {
	std::uint16_t tag;
	std::string text;
	float number = 0;
};

namespace ExifTag {
inline constexpr std::uint16_t imageDescription = 0x010E;
inline constexpr std::uint16_t xResolution = 0x011A;
inline constexpr std::uint16_t yResolution = 0x011B;
} // namespace ExifTag

/// The APP1 payload: "Exif\0\0" and the TIFF structure with the fields. An empty text is left
/// out; a field of a tag given before is replaced. Any thread.
std::vector<char> writeExif(const std::vector<ExifField> &fields);

/// The fields of a TIFF structure (the payload after "Exif\0\0") in directory order, the first of
/// a tag counting. Nothing when it holds anything but the fields above, or anything out of its
/// bounds: the caller leaves such a block to a full reader. Any thread.
std::optional<std::vector<ExifField>> readExif(std::span<const std::uint8_t> tiff);

/// A float as the image library stores it in a rational: tenths until it is within 1e-5 of a
/// whole number (or the denominator reaches 10^6). Any thread.
std::pair<std::uint32_t, std::uint32_t> exifRational(float value);

} // namespace KXMediaKit
