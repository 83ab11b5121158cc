/*
 * Scores how sharp an image is and decides whether it holds enough detail for focusing. Every
 * public measurement first goes through one step that checks image and region and shrinks the
 * region to a coarser luminance grid. The sharpness metrics are then plain functions of that grid.
 * The detail check instead compares the grid's local contrast with the noise estimated from the
 * image itself, and words a reason when the contrast falls short.
 */
#include <KXProcessingKit/FocusMeasure.h>

#include "LuminanceGrid.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace KXProcessingKit {

namespace {

constexpr int blockSide = 16;
// The standard deviation of rounding to whole grey levels.
const double quantisationNoise = 1 / std::sqrt(12.0);

// Three significant digits, for messages: 12.3456 becomes 12.3.
std::string number(double value)
{
	char text[32];
	std::snprintf(text, sizeof text, "%.3g", value);
	return text;
}

// The region is kept beside the grid because the noise is estimated on the image, over the same
// area.
struct Measured {
	ImageView::Region region;
	LuminanceGrid grid;
};

KXBase::Result<Measured, std::string> downscale(const ImageView &image, const FocusMeasure::Options &options)
{
	if (auto valid = image.validity(); !valid)
		return KXBase::Failure(valid.error());
	const ImageView::Region region = options.region.value_or(ImageView::Region{ 0, 0, image.width, image.height });
	if (auto valid = image.validity(region); !valid)
		return KXBase::Failure(valid.error());
	if (options.measuringWidth < 3)
		return KXBase::Failure("measuring width " + std::to_string(options.measuringWidth) + " is less than 3");
	if (region.width < 3 || region.height < 3)
		return KXBase::Failure("region " + std::to_string(region.width) + "x" + std::to_string(region.height) +
				       " is smaller than 3x3 pixels");
	// Rounds up: for a measuring width of 512, a region 2048 wide gives 4 and one 2049 wide gives
	// 5.
	int factor = (region.width + options.measuringWidth - 1) / options.measuringWidth;
	// The height limits the factor too, so that a low, wide region keeps at least three rows:
	// 2048x9 would ask for 4 but gets at most 3.
	factor = std::clamp(std::min(factor, region.height / 3), 1, FocusMeasure::maximumFactor);
	return Measured{ region, LuminanceGrid(image, region, factor) };
}

// Divides by the count, not by the count less one; the values must not be empty.
double variance(const std::vector<double> &values)
{
	double mean = 0;
	for (double v : values)
		mean += v;
	mean /= static_cast<double>(values.size());
	double sum = 0;
	for (double v : values)
		sum += (v - mean) * (v - mean);
	return sum / static_cast<double>(values.size());
}

double normalisedVariance(const LuminanceGrid &g)
{
	double mean = 0;
	for (float v : g.values)
		mean += v;
	mean /= static_cast<double>(g.values.size());
	double squares = 0;
	for (float v : g.values)
		squares += (v - mean) * (v - mean);
	// Variance over mean, so doubling all the values doubles the result rather than quadrupling
	// it. A black grid gives 0 instead of a division by zero.
	return mean > 0 ? squares / static_cast<double>(g.values.size()) / mean : 0;
}

double laplacianVariance(const LuminanceGrid &g)
{
	std::vector<double> laplacian;
	laplacian.reserve(static_cast<std::size_t>(g.width - 2) * static_cast<std::size_t>(g.height - 2));
	// The outermost pixels are left out as they lack a neighbour, so no edge has to be invented.
	for (int y = 1; y + 1 < g.height; ++y)
		for (int x = 1; x + 1 < g.width; ++x)
			laplacian.push_back(double(g.at(x - 1, y)) + g.at(x + 1, y) + g.at(x, y - 1) + g.at(x, y + 1) - 4.0 * g.at(x, y));
	return variance(laplacian);
}

double tenengrad(const LuminanceGrid &g)
{
	double sum = 0;
	for (int y = 1; y + 1 < g.height; ++y)
		for (int x = 1; x + 1 < g.width; ++x) {
			const double ul = g.at(x - 1, y - 1), u = g.at(x, y - 1), ur = g.at(x + 1, y - 1);
			const double l = g.at(x - 1, y), r = g.at(x + 1, y);
			const double dl = g.at(x - 1, y + 1), d = g.at(x, y + 1), dr = g.at(x + 1, y + 1);
			// Sobel gradients, with the middle row or column counted twice: a step from 0 to 10
			// between the left and right columns gives gx = 40 and adds 1600. The sum is averaged
			// over the inner pixels, so grids of different sizes compare.
			const double gx = (ur + 2 * r + dr) - (ul + 2 * l + dl);
			const double gy = (dl + 2 * d + dr) - (ul + 2 * u + ur);
			sum += gx * gx + gy * gy;
		}
	return sum / (static_cast<double>(g.width - 2) * (g.height - 2));
}

double brenner(const LuminanceGrid &g)
{
	double across = 0, down = 0;
	for (int y = 0; y < g.height; ++y)
		for (int x = 0; x + 2 < g.width; ++x) {
			const double d = double(g.at(x + 2, y)) - g.at(x, y);
			across += d * d;
		}
	for (int y = 0; y + 2 < g.height; ++y)
		for (int x = 0; x < g.width; ++x) {
			const double d = double(g.at(x, y + 2)) - g.at(x, y);
			down += d * d;
		}
	// The two directions have different numbers of pairs, so each is averaged by itself before
	// adding; otherwise the longer side would count for more.
	return across / (static_cast<double>(g.height) * (g.width - 2)) + down / (static_cast<double>(g.width) * (g.height - 2));
}

double metric(const LuminanceGrid &g, SharpnessMetric which)
{
	switch (which) {
	case SharpnessMetric::normalisedVariance:
		return normalisedVariance(g);
	case SharpnessMetric::laplacianVariance:
		return laplacianVariance(g);
	case SharpnessMetric::tenengrad:
		return tenengrad(g);
	case SharpnessMetric::brenner:
		return brenner(g);
	}
	// Reached only by a value without a case above. A new metric needs a case here and in
	// Sharpness::value, or it reads as 0.
	return 0;
}

/// The 90th percentile of the blocks' standard deviations: a few busy blocks are enough, a few
/// noisy ones are not.
double localContrast(const LuminanceGrid &g)
{
	// Shrinks with a small grid, so that at least one block fits and the percentile has something
	// to choose from.
	const int side = std::min({ blockSide, g.width, g.height });
	std::vector<double> deviations;
	// Only whole blocks count: on a 40x40 grid there are four blocks of 16, and the last 8 columns
	// and rows are left out.
	for (int by = 0; by + side <= g.height; by += side)
		for (int bx = 0; bx + side <= g.width; bx += side) {
			double sum = 0, squares = 0;
			for (int y = by; y < by + side; ++y)
				for (int x = bx; x < bx + side; ++x) {
					sum += g.at(x, y);
					squares += double(g.at(x, y)) * g.at(x, y);
				}
			const double n = double(side) * side, mean = sum / n;
			// Rounding can bring the difference slightly below zero in a flat block, which the
			// square root would turn into a NaN.
			deviations.push_back(std::sqrt(std::max(0.0, squares / n - mean * mean)));
		}
	// The rank is rounded down: four blocks give 0.9 × 3 = 2.7, so index 2, the second highest
	// deviation.
	const auto rank = static_cast<std::ptrdiff_t>(0.9 * static_cast<double>(deviations.size() - 1));
	// Puts just the ranked element in its place, which is cheaper than a full sort.
	std::nth_element(deviations.begin(), deviations.begin() + rank, deviations.end());
	return deviations[static_cast<std::size_t>(rank)];
}

} // namespace

/// Any thread.
double Sharpness::value(SharpnessMetric metric) const
{
	switch (metric) {
	case SharpnessMetric::normalisedVariance:
		return normalisedVariance;
	case SharpnessMetric::laplacianVariance:
		return laplacianVariance;
	case SharpnessMetric::tenengrad:
		return tenengrad;
	case SharpnessMetric::brenner:
		return brenner;
	}
	return 0;
}

FocusMeasure::FocusMeasure() = default;

// The options are not checked here; a measuring width that is too small is reported by each
// measurement.
FocusMeasure::FocusMeasure(Options options) : options_(options) {}

/// Any thread.
KXBase::Result<double, std::string> FocusMeasure::sharpness(const ImageView &image, SharpnessMetric which) const
{
	const auto measured = downscale(image, options_);
	if (!measured)
		return KXBase::Failure(measured.error());
	return metric(measured->grid, which);
}

/// Any thread.
KXBase::Result<Sharpness, std::string> FocusMeasure::sharpness(const ImageView &image) const
{
	const auto measured = downscale(image, options_);
	if (!measured)
		return KXBase::Failure(measured.error());
	// One grid serves the four metrics, so asking for them together shrinks the image once instead
	// of four times.
	const LuminanceGrid &grid = measured->grid;
	return Sharpness{ normalisedVariance(grid), laplacianVariance(grid), tenengrad(grid), brenner(grid) };
}

/// Any thread.
KXBase::Result<FocusContent, std::string> FocusMeasure::content(const ImageView &image) const
{
	auto measured = downscale(image, options_);
	if (!measured)
		return KXBase::Failure(measured.error());
	FocusContent content;
	content.contrast = localContrast(measured->grid);
	// Averaging factor² independent pixels divides the noise by the factor.
	content.noise = std::max(estimateNoise(image, measured->region), quantisationNoise) / measured->grid.factor;
	// With noise 2 and factor 4 the grid's noise is 0.5, so a contrastToNoise of 3 asks for a
	// contrast of 1.5. The floor of rounding noise keeps the threshold above zero for a noiseless
	// flat image, as long as the ratio is positive.
	content.hasDetail = content.contrast >= options_.contrastToNoise * content.noise;
	if (!content.hasDetail)
		content.reason = "local contrast " + number(content.contrast) + " is below " + number(options_.contrastToNoise) +
				 " × the noise " + number(content.noise) + " grey levels";
	return content;
}

} // namespace KXProcessingKit
