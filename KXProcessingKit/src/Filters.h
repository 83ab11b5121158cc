#pragma once

#include <span>
#include <vector>

namespace KXProcessingKit {

/// Separable filters over a row-major float plane of width × height, in place; the edges are
/// extended by repeating the outermost pixel. Any thread.

/// The mean over a square of (2 × radius + 1)² pixels.
void boxFilter(std::span<float> plane, int width, int height, int radius);
/// A Gaussian of standard deviation sigma, cut at ±radius pixels.
void gaussianFilter(std::span<float> plane, int width, int height, double sigma, int radius);

/// The squared 4-neighbour Laplacian of every pixel (edges repeated).
std::vector<float> laplacianEnergy(std::span<const float> plane, int width, int height);

} // namespace KXProcessingKit
