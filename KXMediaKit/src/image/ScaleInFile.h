#pragma once

#include <KXMediaKit/BitmapFileType.h>
#include <KXMediaKit/ImageScale.h>

#include "ImagePlugin.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace KXMediaKit {

// Where a picture's scale goes in each file type, and how it is read back. The writers (the
// image library's for TIFF, the library's own for PNG and JPEG) write the resolution of TIFF
// (XResolution/YResolution in centimetres), PNG (pHYs, per metre) and JPEG (JFIF density and
// EXIF in centimetres), and a description that holds the whole record on its last line. BMP and JPEG 2000 hold no text; their resolution fields (pixels per metre,
// the "resc" capture-resolution box) are written into the encoded bytes here, as the image
// library leaves them out. GIF has no place for a scale at all.

/// Sets the resolution and appends the record to the description of a TIFF, PNG or JPEG.
/// Any thread.
void applyScale(ImagePlugin::Attributes &attributes, const ImageScale &scale, BitmapFileType type);
/// Writes the resolution into encoded BMP or JPEG 2000 (file form) bytes; other types are left
/// as they are. Any thread.
void patchScale(std::vector<unsigned char> &bytes, const ImageScale &scale, BitmapFileType type);

/// The attributes of a decoded file that a scale is read from.
struct ResolutionFields {
	std::string description;
	/// "cm", "in" and so on; empty when the file gives none.
	std::string resolutionUnit;
	float xResolution;
	float yResolution;
};

/// A scale read from a file: a valid one, or why the one it held was not taken.
struct ScaleReading {
	std::optional<ImageScale> scale;
	/// Set when the file held a scale outside ImageLimits' pixel sizes.
	std::optional<std::string> refusal;
};

/// A decoded file's scale: the record at the end of its description, else its resolution where
/// the file gives it in metric units (TIFF and JPEG in centimetres, BMP and JPEG 2000 per
/// metre). A print resolution in inches says nothing about a specimen and is not taken, and
/// neither is a pixel size outside ImageLimits. Any thread.
ScaleReading readScale(const ResolutionFields &fields, std::span<const std::uint8_t> fileData, std::string_view reader);
/// The values of a record line, sizes positive and finite but not checked against the limits;
/// nothing when the text is no record. Any thread.
std::optional<ImageScale> scaleOfRecord(std::string_view text);
/// A text without the record line that applyScale() appended, if it has one. Any thread.
std::string withoutRecord(std::string_view text);

/// count bytes from the offset as one big-endian number. Any thread.
std::uint64_t bigEndian(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t count);
/// The contents of the first box of a type in a run of JPEG 2000 boxes. Any thread.
std::optional<std::span<const std::uint8_t>> jpeg2000Box(std::span<const std::uint8_t> boxes, std::string_view type);

} // namespace KXMediaKit
