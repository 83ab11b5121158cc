/*
 * Computes the mean structural similarity of two equally large pictures from their luminance.
 * Gaussian-filtered planes of values, squares and products yield local means, variances and
 * covariance for each pixel, and the resulting scores are averaged over the pixels whose whole
 * window lies inside the picture.
 */
#include <KXProcessingKit/StructuralSimilarity.h>

#include "Filters.h"
#include "LuminanceGrid.h"

namespace KXProcessingKit {

namespace {

constexpr double windowSigma = 1.5;
constexpr int windowRadius = 5;
// These come to 6.5025 and 58.5225. Being positive, they keep the divisor from vanishing where
// both windows are black or flat.
constexpr double c1 = (0.01 * 255) * (0.01 * 255), c2 = (0.03 * 255) * (0.03 * 255);

} // namespace

/// Any thread.
KXBase::Result<double, std::string> structuralSimilarity(const ImageView &a, const ImageView &b)
{
	for (const ImageView *image : { &a, &b })
		if (auto valid = image->validity(); !valid)
			return KXBase::Failure(valid.error());
	if (a.width != b.width || a.height != b.height)
		return KXBase::Failure("sizes differ: " + std::to_string(a.width) + "x" + std::to_string(a.height) + " and " +
				       std::to_string(b.width) + "x" + std::to_string(b.height));
	const int w = a.width, h = a.height;
	if (w <= 2 * windowRadius || h <= 2 * windowRadius)
		return KXBase::Failure("pictures smaller than the 11x11 window");
	const ImageView::Region whole{ 0, 0, w, h };
	// Raw luminance until the filter below overwrites it with local means, so squares and products
	// must be formed first.
	std::vector<float> meanA = LuminanceGrid(a, whole, 1).values, meanB = LuminanceGrid(b, whole, 1).values;
	std::vector<float> squaresA(meanA.size()), squaresB(meanA.size()), products(meanA.size());
	for (std::size_t i = 0; i < meanA.size(); ++i) {
		squaresA[i] = meanA[i] * meanA[i];
		squaresB[i] = meanB[i] * meanB[i];
		products[i] = meanA[i] * meanB[i];
	}
	for (std::vector<float> *plane : { &meanA, &meanB, &squaresA, &squaresB, &products })
		gaussianFilter(*plane, w, h, windowSigma, windowRadius);
	double sum = 0;
	for (int y = windowRadius; y < h - windowRadius; ++y)
		for (int x = windowRadius; x < w - windowRadius; ++x) {
			const auto i = static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
			const double ma = meanA[i], mb = meanB[i];
			// Variance is the mean of squares less the square of the mean; covariance follows the
			// same pattern.
			const double va = squaresA[i] - ma * ma, vb = squaresB[i] - mb * mb, cov = products[i] - ma * mb;
			sum += (2 * ma * mb + c1) * (2 * cov + c2) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
		}
	// The number of windows summed: a 12x11 picture has 2 * 1 = 2. The size check above keeps it
	// from being zero.
	return sum / (static_cast<double>(w - 2 * windowRadius) * (h - 2 * windowRadius));
}

} // namespace KXProcessingKit
