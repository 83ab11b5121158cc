#pragma once

#include <cstdint>
#include <string_view>

/// How far the media library trusts a picture file's claims, and what it refuses to write: every
/// limit in one place. A file past a reading limit is refused before its pixels are decoded (or
/// its excess text is left out, which its metadata then says), so a few hostile bytes can take
/// neither gigabytes nor minutes; Image::loadExplaining() names the limit a file passed.
namespace KXMediaKit::ImageLimits {

/// The largest file read at all: larger than any still of the allowed formats at the pixel limit.
inline constexpr std::uint64_t maximumFileSize = std::uint64_t(2) << 30;
/// The largest width × height loaded from a file (Image::load's default).
inline constexpr std::uint64_t maximumPixelCount = 120'000'000;
/// The most memory a decoder may hold for a picture's samples: width × height × components × the
/// bytes it keeps per sample (one for 8-bit, two for 16-bit samples; the JPEG 2000 codec keeps
/// four for every sample). 1 GiB.
inline constexpr std::uint64_t maximumDecodedBytes = std::uint64_t(1) << 30;
/// The bytes the JPEG 2000 codec holds for each sample, whatever the file's depth.
inline constexpr std::uint64_t jpeg2000BytesPerSample = 4;
/// The most components and tiles a JPEG 2000 file may declare.
inline constexpr std::uint64_t maximumJpeg2000Components = 16;
inline constexpr std::uint64_t maximumJpeg2000Tiles = 65536;
/// The most scans a JPEG may have (encoders write about ten; each costs a pass over the picture).
inline constexpr unsigned maximumJpegScans = 100;
/// The most a compressed stream can grow by decompression: deflate's ceiling is 1032 to 1 (a
/// 258-byte match in two bits). A PNG or TIFF whose compressed data cannot fill its claimed size
/// is refused before any pixel memory is taken.
inline constexpr std::uint64_t deflateExpansion = 1032;
/// The same ceiling for TIFF's LZW (a 12-bit code stands for at most 4096 bytes) and PackBits.
inline constexpr std::uint64_t lzwExpansion = 2731;
inline constexpr std::uint64_t packBitsExpansion = 64;
/// The most text entries kept of a file's metadata, and the most text in all, after
/// decompression (1 MiB). Entries past either are left out, and kx:TextOmitted says how many.
inline constexpr unsigned maximumTextEntries = 100;
inline constexpr std::uint64_t maximumTextBytes = std::uint64_t(1) << 20;
/// The most compressed text inflated to measure it, in all (4 MiB): a compressed text past it is
/// left out unread, so chunk after chunk of a text bomb costs nothing.
inline constexpr std::uint64_t maximumTextInflation = std::uint64_t(4) << 20;
/// The metadata entry (an integer) counting the text entries a file held beyond the limits above.
inline constexpr std::string_view textOmittedKey = "kx:TextOmitted";
/// The metadata entry (a text) saying why a scale the file held was not taken (out of range).
inline constexpr std::string_view scaleRefusedKey = "kx:ScaleRefused";

/// The largest GIF written: the image library's GIF writer overflows a 32-bit count past
/// 16,909,320 pixels and corrupts its memory. 4096 × 4096.
inline constexpr std::uint64_t maximumGifPixelCount = 4096 * 4096;
/// The most text a JPEG save may carry in its description (the scale record's line included):
/// it goes whole into a comment segment, EXIF and IPTC, each at most 65,533 bytes with its own
/// headers. Longer text is refused with a reason, never cut or dropped.
inline constexpr std::uint64_t maximumJpegTextBytes = 60'000;

/// The pixel sizes an ImageScale may have, across and down: 1 nm to 10 cm. A file's scale
/// outside them is read as no scale (kx:ScaleRefused says why); an application's is refused.
inline constexpr double minimumPixelSizeMicrometres = 1e-3;
inline constexpr double maximumPixelSizeMicrometres = 1e5;

} // namespace KXMediaKit::ImageLimits
