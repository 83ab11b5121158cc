#include "PhaseCorrelation.h"

#include "LuminanceGrid.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <mutex>
#include <numbers>
#include <vector>

namespace KXProcessingKit {

namespace {

/// FFTW's planner is not thread-safe; executing a plan is.
std::mutex plannerMutex;

struct FftwFree {
	void operator()(void *p) const { fftwf_free(p); }
};
template<typename T>
using FftwBuffer = std::unique_ptr<T[], FftwFree>;
struct PlanDestroy {
	void operator()(fftwf_plan_s *plan) const
	{
		const std::lock_guard lock(plannerMutex);
		fftwf_destroy_plan(plan);
	}
};
using Plan = std::unique_ptr<fftwf_plan_s, PlanDestroy>;

/// The plane less its mean, times a Hann window, so that the picture's edges make no peak of
/// their own at zero shift.
void windowed(std::span<const float> plane, int width, int height, float *out)
{
	double mean = 0;
	for (float v : plane)
		mean += v;
	mean /= static_cast<double>(plane.size());
	std::vector<float> column(static_cast<std::size_t>(width));
	for (int x = 0; x < width; ++x)
		column[static_cast<std::size_t>(x)] = static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * (x + 0.5) / width));
	for (int y = 0; y < height; ++y) {
		const auto row = static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * (y + 0.5) / height));
		const float *in = plane.data() + static_cast<std::ptrdiff_t>(y) * width;
		float *target = out + static_cast<std::ptrdiff_t>(y) * width;
		for (int x = 0; x < width; ++x)
			target[x] = (in[x] - static_cast<float>(mean)) * row * column[static_cast<std::size_t>(x)];
	}
}

/// The (integer) shifts of the strongest local maxima of the correlation surface within the
/// bound, strongest first.
std::vector<std::pair<int, int>> strongestPeaks(const float *surface, int width, int height, int bound, int count)
{
	struct Peak {
		float value;
		int dx, dy;
	};
	std::vector<Peak> peaks;
	auto at = [&](int dx, int dy) {
		const int x = (dx % width + width) % width, y = (dy % height + height) % height;
		return surface[static_cast<std::ptrdiff_t>(y) * width + x];
	};
	for (int dy = -bound; dy <= bound; ++dy)
		for (int dx = -bound; dx <= bound; ++dx) {
			const float v = at(dx, dy);
			bool maximum = true;
			for (int ny = -1; ny <= 1 && maximum; ++ny)
				for (int nx = -1; nx <= 1 && maximum; ++nx)
					if ((nx || ny) && at(dx + nx, dy + ny) > v)
						maximum = false;
			if (maximum)
				peaks.push_back({ v, dx, dy });
		}
	std::sort(peaks.begin(), peaks.end(), [](const Peak &a, const Peak &b) { return a.value > b.value; });
	std::vector<std::pair<int, int>> result;
	for (std::size_t i = 0; i < peaks.size() && static_cast<int>(i) < count; ++i)
		result.emplace_back(peaks[i].dx, peaks[i].dy);
	return result;
}

/// The vertex of a parabola through three samples, as an offset from the middle one, within ±½.
double parabolaVertex(double before, double middle, double after)
{
	const double curvature = before - 2 * middle + after;
	if (curvature >= 0)
		return 0;
	return std::clamp(0.5 * (before - after) / curvature, -0.5, 0.5);
}

} // namespace

double shiftedCorrelation(std::span<const float> fixed, std::span<const float> moving, int width, int height, int dx, int dy)
{
	// moving(x, y) against fixed(x + dx, y + dy).
	const int x0 = std::max(0, -dx), x1 = std::min(width, width - dx);
	const int y0 = std::max(0, -dy), y1 = std::min(height, height - dy);
	if (x1 - x0 < 8 || y1 - y0 < 8 || static_cast<std::int64_t>(x1 - x0) * (y1 - y0) < 64)
		return -1;
	double sumA = 0, sumB = 0, sumAA = 0, sumBB = 0, sumAB = 0;
	for (int y = y0; y < y1; ++y) {
		const float *b = moving.data() + static_cast<std::ptrdiff_t>(y) * width;
		const float *a = fixed.data() + static_cast<std::ptrdiff_t>(y + dy) * width + dx;
		// Rows in single precision: the sums of one row stay exact enough, and it vectorises.
		float rowA = 0, rowB = 0, rowAA = 0, rowBB = 0, rowAB = 0;
		for (int x = x0; x < x1; ++x) {
			rowA += a[x];
			rowB += b[x];
			rowAA += a[x] * a[x];
			rowBB += b[x] * b[x];
			rowAB += a[x] * b[x];
		}
		sumA += rowA;
		sumB += rowB;
		sumAA += rowAA;
		sumBB += rowBB;
		sumAB += rowAB;
	}
	const double n = static_cast<double>(x1 - x0) * (y1 - y0);
	const double varianceA = sumAA - sumA * sumA / n, varianceB = sumBB - sumB * sumB / n;
	// Flat to within a hundredth of a grey level: nothing to correlate.
	if (varianceA <= 1e-4 * n || varianceB <= 1e-4 * n)
		return -1;
	return (sumAB - sumA * sumB / n) / std::sqrt(varianceA * varianceB);
}

Translation correlatePlanes(std::span<const float> fixed, std::span<const float> moving, int width, int height, int maximumShift)
{
	const int spectrumWidth = width / 2 + 1;
	const auto count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
	const auto spectrumCount = static_cast<std::size_t>(spectrumWidth) * static_cast<std::size_t>(height);
	FftwBuffer<float> real(static_cast<float *>(fftwf_malloc(sizeof(float) * count)));
	FftwBuffer<fftwf_complex> fixedSpectrum(static_cast<fftwf_complex *>(fftwf_malloc(sizeof(fftwf_complex) * spectrumCount)));
	FftwBuffer<fftwf_complex> movingSpectrum(static_cast<fftwf_complex *>(fftwf_malloc(sizeof(fftwf_complex) * spectrumCount)));
	if (!real || !fixedSpectrum || !movingSpectrum)
		throw std::bad_alloc();
	Plan forward, backward;
	{
		const std::lock_guard lock(plannerMutex);
		forward.reset(fftwf_plan_dft_r2c_2d(height, width, real.get(), fixedSpectrum.get(), FFTW_ESTIMATE));
		backward.reset(fftwf_plan_dft_c2r_2d(height, width, movingSpectrum.get(), real.get(), FFTW_ESTIMATE));
	}
	windowed(fixed, width, height, real.get());
	fftwf_execute_dft_r2c(forward.get(), real.get(), fixedSpectrum.get());
	windowed(moving, width, height, real.get());
	fftwf_execute_dft_r2c(forward.get(), real.get(), movingSpectrum.get());
	// The normalised cross-power spectrum F·conj(M) / |F·conj(M)|: its inverse peaks at the shift.
	for (std::size_t i = 0; i < spectrumCount; ++i) {
		const std::complex<float> f(fixedSpectrum[i][0], fixedSpectrum[i][1]), m(movingSpectrum[i][0], movingSpectrum[i][1]);
		std::complex<float> product = f * std::conj(m);
		const float magnitude = std::abs(product);
		product = magnitude > 1e-12f ? product / magnitude : std::complex<float>();
		movingSpectrum[i][0] = product.real();
		movingSpectrum[i][1] = product.imag();
	}
	fftwf_execute_dft_c2r(backward.get(), movingSpectrum.get(), real.get());

	// Phase correlation finds where; the cross-correlation of the overlap says how well, and
	// settles between peaks of like height (a periodic texture, an edge of the picture).
	// The peaks judged by the correlation where they stand; the best one climbed, since the
	// peak of the phase correlation may sit a pixel off the correlation's.
	Translation best{ 0, 0, -2 };
	int bestX = 0, bestY = 0;
	for (auto [dx, dy] : strongestPeaks(real.get(), width, height, maximumShift, 4)) {
		const double value = shiftedCorrelation(fixed, moving, width, height, dx, dy);
		if (value > best.correlation) {
			best.correlation = value;
			bestX = dx;
			bestY = dy;
		}
	}
	for (int step = 0; step < 8 && best.correlation > -2; ++step) {
		int nextX = bestX, nextY = bestY;
		double next = best.correlation;
		for (int ny = -1; ny <= 1; ++ny)
			for (int nx = -1; nx <= 1; ++nx) {
				if ((!nx && !ny) || std::abs(bestX + nx) > maximumShift || std::abs(bestY + ny) > maximumShift)
					continue;
				const double v = shiftedCorrelation(fixed, moving, width, height, bestX + nx, bestY + ny);
				if (v > next) {
					next = v;
					nextX = bestX + nx;
					nextY = bestY + ny;
				}
			}
		if (nextX == bestX && nextY == bestY)
			break;
		bestX = nextX;
		bestY = nextY;
		best.correlation = next;
	}
	best.x = bestX;
	best.y = bestY;
	if (best.correlation > -1) {
		best.x += parabolaVertex(shiftedCorrelation(fixed, moving, width, height, bestX - 1, bestY), best.correlation,
					 shiftedCorrelation(fixed, moving, width, height, bestX + 1, bestY));
		best.y += parabolaVertex(shiftedCorrelation(fixed, moving, width, height, bestX, bestY - 1), best.correlation,
					 shiftedCorrelation(fixed, moving, width, height, bestX, bestY + 1));
	}
	best.correlation = std::max(best.correlation, -1.0);
	return best;
}

/// Any thread.
KXBase::Result<Translation, std::string> measureTranslation(const ImageView &fixed, const ImageView &moving, TranslationOptions options)
{
	if (auto valid = fixed.validity(); !valid)
		return KXBase::Failure("the fixed picture: " + valid.error());
	if (auto valid = moving.validity(); !valid)
		return KXBase::Failure("the moving picture: " + valid.error());
	if (fixed.width != moving.width || fixed.height != moving.height)
		return KXBase::Failure("the pictures differ in size: " + std::to_string(fixed.width) + "x" + std::to_string(fixed.height) +
				       " and " + std::to_string(moving.width) + "x" + std::to_string(moving.height));
	if (options.maximumShift < 0 || options.maximumShift > std::min(fixed.width, fixed.height) / 2)
		return KXBase::Failure("maximum shift " + std::to_string(options.maximumShift) + " is not within 0 to half the " +
				       std::to_string(fixed.width) + "x" + std::to_string(fixed.height) + " picture");
	const ImageView::Region whole{ 0, 0, fixed.width, fixed.height };
	const LuminanceGrid a(fixed, whole, 1), b(moving, whole, 1);
	return correlatePlanes(a.values, b.values, fixed.width, fixed.height, options.maximumShift);
}

} // namespace KXProcessingKit
