#include "LuminanceGrid.h"

#include <cmath>
#include <cstdlib>
#include <numbers>

namespace KXProcessingKit {

namespace {

// Rec. 601 luma in 8-bit fixed point; the weights sum to 256.
constexpr std::uint32_t blueWeight = 29, greenWeight = 150, redWeight = 77;

const std::uint8_t *rowAt(const ImageView &image, int y)
{
	return image.pixels + static_cast<std::ptrdiff_t>(y) * image.bytesPerRow;
}

/// One row of luminance × 256 at full resolution, from column x on.
void readRow(const ImageView &image, int x, int y, int width, std::vector<std::int32_t> &out)
{
	const std::uint8_t *row = rowAt(image, y);
	out.resize(static_cast<std::size_t>(width));
	if (image.format == ImageView::PixelFormat::bgra8) {
		const std::uint8_t *p = row + static_cast<std::ptrdiff_t>(x) * 4;
		for (int i = 0; i < width; ++i, p += 4)
			out[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(blueWeight * p[0] + greenWeight * p[1] + redWeight * p[2]);
	} else {
		const std::uint8_t *p = row + x;
		for (int i = 0; i < width; ++i)
			out[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(p[i]) * 256;
	}
}

} // namespace

LuminanceGrid::LuminanceGrid(const ImageView &image, const ImageView::Region &region, int factor_)
	: width(region.width / factor_), height(region.height / factor_), factor(factor_),
	  values(static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
{
	const bool bgra = image.format == ImageView::PixelFormat::bgra8;
	const float scale = 1.0f / (256.0f * static_cast<float>(factor) * static_cast<float>(factor));
	// One square's sum is at most 255 × 256 × factor², within 32 bits for factors up to 255
	// (FocusMeasure::maximumFactor); a grid row's sums add the square's rows in 64 bits.
	std::vector<std::uint64_t> sums(static_cast<std::size_t>(width));
	for (int gy = 0; gy < height; ++gy) {
		std::fill(sums.begin(), sums.end(), 0);
		for (int dy = 0; dy < factor; ++dy) {
			const std::uint8_t *row = rowAt(image, region.y + gy * factor + dy);
			if (bgra) {
				const std::uint8_t *p = row + static_cast<std::ptrdiff_t>(region.x) * 4;
				for (int gx = 0; gx < width; ++gx) {
					std::uint32_t sum = 0;
					for (int dx = 0; dx < factor; ++dx, p += 4)
						sum += blueWeight * p[0] + greenWeight * p[1] + redWeight * p[2];
					sums[static_cast<std::size_t>(gx)] += sum;
				}
			} else {
				const std::uint8_t *p = row + region.x;
				for (int gx = 0; gx < width; ++gx) {
					std::uint32_t sum = 0;
					for (int dx = 0; dx < factor; ++dx, ++p)
						sum += *p;
					sums[static_cast<std::size_t>(gx)] += std::uint64_t(sum) * 256;
				}
			}
		}
		float *out = values.data() + static_cast<std::size_t>(gy) * static_cast<std::size_t>(width);
		for (int gx = 0; gx < width; ++gx)
			out[gx] = static_cast<float>(sums[static_cast<std::size_t>(gx)]) * scale;
	}
}

double estimateNoise(const ImageView &image, const ImageView::Region &region, int sampleRows)
{
	if (region.width < 3 || region.height < 3)
		return 0;
	// Triples of rows, spread evenly; each contributes its inner pixels.
	const int triples = std::min(sampleRows, region.height / 3);
	std::vector<std::int32_t> above, middle, below;
	double sum = 0;
	std::int64_t count = 0;
	for (int t = 0; t < triples; ++t) {
		const int y = region.y + 1 + static_cast<int>(static_cast<std::int64_t>(t) * (region.height - 2) / triples);
		readRow(image, region.x, y - 1, region.width, above);
		readRow(image, region.x, y, region.width, middle);
		readRow(image, region.x, y + 1, region.width, below);
		for (int x = 1; x + 1 < region.width; ++x) {
			const auto i = static_cast<std::size_t>(x);
			const std::int32_t response = above[i - 1] - 2 * above[i] + above[i + 1] - 2 * middle[i - 1] + 4 * middle[i] -
						      2 * middle[i + 1] + below[i - 1] - 2 * below[i] + below[i + 1];
			sum += std::abs(response);
			++count;
		}
	}
	if (!count)
		return 0;
	// The mask's response to white noise of σ has a mean absolute value of 6σ × √(2/π).
	return std::sqrt(std::numbers::pi / 2) / 6 * (sum / static_cast<double>(count)) / 256;
}

} // namespace KXProcessingKit
