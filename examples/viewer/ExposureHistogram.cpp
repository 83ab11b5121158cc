/*
 * Samples every second pixel of every second row into a luma histogram, clipping counts and a
 * coarse clipping map.
 */
#include "ExposureHistogram.h"

#include <algorithm>

namespace viewer {

ExposureHistogram ExposureHistogram::of(std::span<const std::uint8_t> bgra, int width, int height,
					std::size_t bytesPerRow)
{
	ExposureHistogram histogram;
	// The last row needs only its pixels, not the full stride.
	if (width <= 0 || height <= 0 || bytesPerRow < std::size_t(width) * 4 ||
	    bgra.size() < bytesPerRow * std::size_t(height - 1) + std::size_t(width) * 4)
		return histogram;
	histogram.cells.assign(std::size_t(columns) * rows, Clipping::none);
	for (int y = 0; y < height; y += 2) {
		const std::uint8_t *row = bgra.data() + bytesPerRow * std::size_t(y);
		// Index of the row's first cell: y 540 of 1080 gives 18 × 64 = 1152.
		const std::size_t cellRow = std::size_t(y) * rows / std::size_t(height) * columns;
		for (int x = 0; x < width; x += 2) {
			const std::uint8_t *pixel = row + std::size_t(x) * 4;
			const int blue = pixel[0], green = pixel[1], red = pixel[2];
			// BT.601 luma in integers.
			const int luma = (77 * red + 150 * green + 29 * blue) >> 8;
			// The weights add up to 256, so luma stays within 0 to 255.
			++histogram.bins[std::size_t(luma)];
			++histogram.sampled;
			Clipping &cell = histogram.cells[cellRow + std::size_t(x) * columns / std::size_t(width)];
			if (std::max({ red, green, blue }) >= overLimit) {
				++histogram.over;
				cell = Clipping::over;
			} else if (luma <= underLimit) {
				++histogram.under;
				// Over-exposure already marked in the cell wins.
				if (cell == Clipping::none)
					cell = Clipping::under;
			}
		}
	}
	return histogram;
}

} // namespace viewer
