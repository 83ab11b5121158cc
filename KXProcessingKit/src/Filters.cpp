/*
 * Smooths float planes in place and measures local detail. Both smoothing filters run a 1-D kernel
 * over the rows and then over the columns of that result, sharing one line walker that copies each
 * line into a padded scratch buffer first. The Laplacian energy works in two dimensions and
 * returns a new plane.
 */
#include "Filters.h"

#include <algorithm>
#include <cmath>

namespace KXProcessingKit {

namespace {

/// One 1-D convolution along rows (step 1) or columns (step width), through a scratch line.
template<typename Kernel>
void filterLines(std::span<float> plane, int lines, int length, std::ptrdiff_t lineStep, std::ptrdiff_t step, int radius,
		 const Kernel &kernel)
{
	// Pixel i of a line sits at i + radius, with the end pixels repeated: a, b, c at radius 2
	// becomes a a a b c c c. Since kernels read only this copy, they may overwrite the line.
	std::vector<float> padded(static_cast<std::size_t>(length + 2 * radius));
	for (int line = 0; line < lines; ++line) {
		float *first = plane.data() + line * lineStep;
		for (int i = -radius; i < length + radius; ++i)
			padded[static_cast<std::size_t>(i + radius)] = first[std::clamp(i, 0, length - 1) * step];
		kernel(padded.data(), first, step, length);
	}
}

// Needs 2 × radius + 1 weights. Two passes at radius 2 cost 10 products per pixel instead of 25.
void separable(std::span<float> plane, int width, int height, int radius, const std::vector<float> &weights)
{
	const auto convolve = [&](const float *padded, float *out, std::ptrdiff_t step, int length) {
		for (int i = 0; i < length; ++i) {
			float sum = 0;
			for (int k = 0; k <= 2 * radius; ++k)
				sum += weights[static_cast<std::size_t>(k)] * padded[i + k];
			out[i * step] = sum;
		}
	};
	filterLines(plane, height, width, width, 1, radius, convolve);
	filterLines(plane, width, height, 1, width, radius, convolve);
}

} // namespace

void boxFilter(std::span<float> plane, int width, int height, int radius)
{
	// Running sums: the cost does not grow with the radius.
	const float scale = 1.0f / static_cast<float>(2 * radius + 1);
	const auto running = [&](const float *padded, float *out, std::ptrdiff_t step, int length) {
		double sum = 0;
		for (int k = 0; k < 2 * radius; ++k)
			sum += padded[k];
		for (int i = 0; i < length; ++i) {
			sum += padded[i + 2 * radius];
			out[i * step] = static_cast<float>(sum) * scale;
			sum -= padded[i];
		}
	};
	filterLines(plane, height, width, width, 1, radius, running);
	filterLines(plane, width, height, 1, width, radius, running);
}

void gaussianFilter(std::span<float> plane, int width, int height, double sigma, int radius)
{
	std::vector<float> weights(static_cast<std::size_t>(2 * radius + 1));
	double total = 0;
	for (int k = -radius; k <= radius; ++k)
		total += weights[static_cast<std::size_t>(k + radius)] = static_cast<float>(std::exp(-k * k / (2 * sigma * sigma)));
	// Weights that sum to 1 keep a flat plane at its level despite the cut at the radius.
	for (float &w : weights)
		w = static_cast<float>(w / total);
	separable(plane, width, height, radius, weights);
}

std::vector<float> laplacianEnergy(std::span<const float> plane, int width, int height)
{
	std::vector<float> energy(plane.size());
	const auto at = [&](int x, int y) {
		return plane[static_cast<std::size_t>(std::clamp(y, 0, height - 1)) * static_cast<std::size_t>(width) +
			     static_cast<std::size_t>(std::clamp(x, 0, width - 1))];
	};
	for (int y = 0; y < height; ++y) {
		// Inner pixels read their neighbours directly; only the border pays for clamping.
		const bool inner = y > 0 && y + 1 < height;
		const float *row = plane.data() + static_cast<std::ptrdiff_t>(y) * width;
		float *out = energy.data() + static_cast<std::ptrdiff_t>(y) * width;
		for (int x = 0; x < width; ++x) {
			float laplacian;
			if (inner && x > 0 && x + 1 < width)
				laplacian = row[x - 1] + row[x + 1] + row[x - width] + row[x + width] - 4 * row[x];
			else
				laplacian = at(x - 1, y) + at(x + 1, y) + at(x, y - 1) + at(x, y + 1) - 4 * at(x, y);
			out[x] = laplacian * laplacian;
		}
	}
	return energy;
}

} // namespace KXProcessingKit
