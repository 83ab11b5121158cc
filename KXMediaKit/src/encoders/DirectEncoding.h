#pragma once

#include "image/ImageRows.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace KXMediaKit {

// JPEG and PNG encoded with their libraries directly, from the rows as stored: the camera's
// BGRA frames need no reordering pass first. The settings and metadata come already resolved
// from the save's attributes (by the media library for the built-in path, by the image codecs
// plugin from the image library's attribute container otherwise), and land where the image
// library's own writers put them.

/// The markers a JPEG carries before its image, already encoded, in the order written.
struct JpegMarkers {
	/// The COM text (written with its terminating zero); none when empty.
	std::string comment;
	/// The APP1 "Exif\0\0" payload; none unless longer than its signature.
	std::vector<char> exif;
	/// The APP13 Photoshop resource block holding IPTC data; none when empty.
	std::vector<char> iptc;
	/// The APP1 XMP payload with its namespace signature; none when empty.
	std::string xmp;
};

struct JpegSettings {
	int quality = 98;
	bool progressive = false;
	/// "4:2:0", "4:2:2", "4:1:1"; anything else is 4:4:4.
	std::string subsampling;
	/// JFIF density: 0 none, 1 per inch, 2 per centimetre.
	int densityUnit = 0;
	float xDensity = 0;
	float yDensity = 0;
	JpegMarkers markers;
};

/// A PNG text chunk.
struct PngText {
	std::string key;
	std::string text;
};

/// The tIME chunk's fields.
struct PngTime {
	int year, month, day, hour, minute, second;
};

struct PngSettings {
	int compressionLevel = 6;
	/// PNG_FILTER_* bits; 0 leaves libpng's choice.
	int filter = 0;
	int xOffset = 0;
	int yOffset = 0;
	/// pHYs in pixels per metre, when given.
	std::optional<std::pair<std::uint32_t, std::uint32_t>> pixelsPerMetre;
	std::optional<PngTime> time;
	std::vector<PngText> texts;
};

/// JPEG with the settings' quality, chroma subsampling, JFIF density and markers. Alpha and
/// padding are dropped. Nothing when encoding fails. Any thread.
std::optional<std::vector<unsigned char>> encodeJpeg(const ImageRows &rows, const JpegSettings &settings,
						     std::size_t reserve);
/// Takes an encoder's bytes in order; false stops the encoding as failed.
using ByteSink = std::function<bool(std::span<const unsigned char>)>;

/// 8-bit RGB or RGBA PNG, handed to the sink piece by piece as it is encoded, with the settings'
/// zlib level and filter, oFFs, pHYs, tIME and text chunks. A picture of several 256 KiB bands
/// with the "up" or no filter is deflated in bands on several threads (the sink is called on
/// any of them, one call at a time); anything else in libpng's one pass. False when encoding or
/// the sink failed. Any thread.
bool encodePng(const ImageRows &rows, const PngSettings &settings, const ByteSink &sink);
/// 8-bit RGB or RGBA PNG with the settings' zlib level and filter, oFFs, pHYs, tIME and text
/// chunks. Nothing when encoding fails. Any thread.
std::optional<std::vector<unsigned char>> encodePng(const ImageRows &rows, const PngSettings &settings,
						    std::size_t reserve);

} // namespace KXMediaKit
