#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace KXMediaKit {

// What a picture file claims, weighed against ImageLimits before any decoder sees it: a size
// its data cannot fill, more scans or text than a picture has, strips past the end. Each gives
// why the file is refused, in a sentence, or nothing when it may be decoded.

using Refusal = std::optional<std::string>;

/// A PNG's image data against its header's size and the decoded-size budget. Any thread.
Refusal pngClaims(std::span<const std::uint8_t> bytes, std::uint64_t maxPixelCount);

/// A PNG with its text chunks past ImageLimits' text limits taken out.
struct PngWithinTextLimits {
	/// The file's bytes without them; empty when nothing was taken out.
	std::vector<std::uint8_t> bytes;
	/// How many text chunks were taken out.
	unsigned omitted = 0;
};
/// Measures every text chunk (a compressed one inflated no further than the room left, and
/// ImageLimits::maximumTextInflation in all) and
/// takes out those past the limits. The chunks lie whole in the bytes. Any thread.
PngWithinTextLimits pngWithinTextLimits(std::span<const std::uint8_t> bytes);

/// A JPEG's segments up to its end-of-image marker (the 2.4 reader takes a file cut short without
/// an error and fills the rest with grey; bytes after the marker, which some cameras append, are
/// allowed), and its number of scans. Any thread.
Refusal jpegClaims(std::span<const std::uint8_t> bytes);

/// A TIFF's first image: its strips or tiles inside the file, its size within the budget and
/// fillable by its compressed data. Any thread.
Refusal tiffClaims(std::span<const std::uint8_t> bytes, std::uint64_t maxPixelCount);

/// A GIF's logical screen within the pixel limit (the reader sizes its canvas from it while
/// opening) and its first image whole. Any thread.
Refusal gifClaims(std::span<const std::uint8_t> bytes, std::uint64_t maxPixelCount);

/// A WebP file's chunks inside the file. Any thread.
Refusal webpClaims(std::span<const std::uint8_t> bytes);

/// A JPEG 2000 file's (or bare codestream's) size, components and tiles within the limits, its
/// codestream whole to its end marker. Any thread.
Refusal jpeg2000Claims(std::span<const std::uint8_t> bytes, std::uint64_t maxPixelCount);

} // namespace KXMediaKit
