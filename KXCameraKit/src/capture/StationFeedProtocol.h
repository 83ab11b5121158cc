#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace KXCameraKit::Capture {

/// The wire format of a simulated station's camera feed (docs/simulators.md): a hello, then a
/// header before each frame's BGRA rows. Everything little-endian, 32 bytes each.
namespace StationFeedProtocol {

constexpr std::size_t headerSize = 32;
/// The largest picture accepted: 8192 × 8192 pixels.
constexpr std::uint32_t maximumSide = 8192;

struct Hello {
	std::uint32_t width = 0, height = 0;
	/// Frames per second as a fraction.
	std::uint32_t rateNumerator = 0, rateDenominator = 1;

	double frameRate() const { return static_cast<double>(rateNumerator) / rateDenominator; }
	std::size_t frameBytes() const { return std::size_t{ width } * height * 4; }
};

struct FrameHeader {
	std::uint64_t sequence = 0;
	/// The station's monotonic clock when it rendered the frame.
	std::uint64_t timeNanoseconds = 0;
};

/// Nothing unless the bytes are a hello of a BGRA picture within the maximum, at a rate from
/// 1/1000 to 1000 frames per second.
std::optional<Hello> parseHello(std::span<const std::uint8_t> bytes);
/// Nothing unless the bytes are a frame header announcing exactly hello's frameBytes().
std::optional<FrameHeader> parseFrameHeader(std::span<const std::uint8_t> bytes, const Hello &hello);

} // namespace StationFeedProtocol

} // namespace KXCameraKit::Capture
