#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace viewer {

/// What a frame's brightness is made of: a histogram of its luma, the share of pixels clipped
/// at either end, and where they lie on a coarse grid. Computed from every second pixel of
/// every second row, which is plenty for a display. A plain value; any thread.
struct ExposureHistogram {
	/// A channel at or above this is over-exposed; a luma at or below underLimit under-exposed.
	static constexpr int overLimit = 254;
	static constexpr int underLimit = 2;
	/// The grid's cells across and down.
	static constexpr int columns = 64, rows = 36;

	enum class Clipping : std::uint8_t {
		none = 0,
		under = 1,
		over = 2
	};

	std::array<std::uint32_t, 256> bins{};
	std::size_t sampled = 0;
	std::size_t over = 0, under = 0;
	/// rows × columns cells, row by row: over where any sampled pixel in it is over-exposed,
	/// else under where any is under-exposed.
	std::vector<Clipping> cells;

	/// Of a BGRA picture of that size whose rows start bytesPerRow apart; empty when the bytes
	/// do not cover it.
	static ExposureHistogram of(std::span<const std::uint8_t> bgra, int width, int height, std::size_t bytesPerRow);
};

} // namespace viewer
