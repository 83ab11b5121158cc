#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace KXMediaKit::BuiltInCodecs {

/// Inflates the IDAT chunks starting at byte `firstChunk` of the PNG `file` in one call and
/// undoes their row filters into `pixels`: 8-bit samples, `channels` to a pixel, not interlaced.
/// On success `pixels` holds width × height × channels bytes. False (and `pixels` of no use) for
/// anything but intact chunks holding a stream of exactly the picture's size: the caller then
/// reads the file with libpng, which judges it as it always did. Any thread.
bool readPlainImageData(std::span<const std::uint8_t> file, std::size_t firstChunk, std::uint32_t width,
			std::uint32_t height, int channels, std::vector<std::uint8_t> &pixels);

} // namespace KXMediaKit::BuiltInCodecs
