/*
 * Renders what the station's camera sees for a given truth. view() turns position, zoom and focus
 * into a window on the specimen, Specimen::render() fills in a density per pixel, and shade()
 * turns densities into four-byte pixels, with noise if the settings ask for it. The settings are
 * the only camera state that changes after construction; they are copied under a mutex, so each
 * picture is shaded with one consistent set. The specimen is held by reference and must outlive
 * the camera.
 */
#include <KXSimulators/StationCamera.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>

namespace KXSimulators {

namespace {

/// Absorption of the stain per channel (blue, green, red) at density 1: a purple that lets
/// blue through best and green least.
constexpr std::array<double, 3> absorption{ 0.7, 1.9, 1.0 };
constexpr int densityLevels = 1024;
// shade() cuts 16-bit indices out of its random number to match this size, so the two must change
// together.
constexpr int normalTableBits = 16;

/// Standard normal values at evenly spaced probabilities: a lookup per noisy channel.
const std::vector<float> &normalTable()
{
	static const std::vector<float> table = [] {
		std::vector<float> values(std::size_t{ 1 } << normalTableBits);
		for (std::size_t i = 0; i < values.size(); ++i) {
			// Half a step in keeps p off 0 and 1, where the normal quantile is infinite.
			const double p = (static_cast<double>(i) + 0.5) / static_cast<double>(values.size());
			// Inverse of the normal CDF by Newton's method on erfc.
			double z = 0;
			// For p = 0.25 the first step goes from 0 to -0.25 / 0.399 = -0.63, near the root at
			// -0.67. From the middle the steps close in without overshooting; the tails need more
			// of them.
			for (int step = 0; step < 50; ++step) {
				const double cdf = 0.5 * std::erfc(-z / std::sqrt(2.0));
				const double pdf = std::exp(-z * z / 2) / std::sqrt(2 * 3.141592653589793);
				z -= (cdf - p) / std::max(pdf, 1e-300);
			}
			values[i] = static_cast<float>(z);
		}
		return values;
	}();
	return table;
}

std::uint64_t mix(std::uint64_t z)
{
	z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
	z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
	return z ^ (z >> 31);
}

/// Runs rows [first, end) of a picture in `threads` bands.
template<typename Rows>
void inBands(int rows, int threads, Rows &&work)
{
	// At most one band per row, so none is empty; rows must be at least 1. Ten rows in four bands
	// split as 0-2, 2-5, 5-7 and 7-10, ends excluded. The calling thread takes the first band, and
	// the jthreads join before the captured work goes out of scope.
	const int bands = std::clamp(threads, 1, rows);
	std::vector<std::jthread> workers;
	for (int band = 1; band < bands; ++band)
		workers.emplace_back([&, band] { work(rows * band / bands, rows * (band + 1) / bands); });
	work(0, rows / bands);
}

} // namespace

class StationCamera::Private
{
public:
	Private(const Specimen &specimen, StationOptics optics, int width, int height, int threads)
		: specimen(specimen), optics(optics), width(width), height(height), threads(threads)
	{
	}

	std::vector<std::uint8_t> shade(std::span<const float> density, Settings settings, std::uint64_t noiseSeed) const;

	const Specimen &specimen;
	const StationOptics optics;
	const int width, height, threads;
	mutable std::mutex mutex;
	Settings settings;
};

std::vector<std::uint8_t> StationCamera::Private::shade(std::span<const float> density, Settings s,
							std::uint64_t noiseSeed) const
{
	// Per density level and channel: the mean value and the noise's standard deviation.
	std::vector<std::array<float, 3>> mean(densityLevels), deviation(densityLevels);
	// At the reference exposure one unit of light fills the well, and at gain 1 a full well maps
	// to 255.
	const double electronsPerUnit = fullWell * s.exposure / referenceExposure;
	const double valuePerElectron = s.gain * 255 / fullWell;
	for (int level = 0; level < densityLevels; ++level) {
		const double d = static_cast<double>(level) / (densityLevels - 1);
		for (std::size_t c = 0; c < 3; ++c) {
			// Light falls off exponentially with density: at density 1 green keeps exp(-1.9) =
			// 0.15 and blue exp(-0.7) = 0.50. Clipping at the full well comes before the gain, so
			// a low gain cannot bring back overexposed detail.
			const double electrons =
				std::min(fullWell, illumination * std::exp(-d * absorption[c]) * electronsPerUnit);
			mean[static_cast<std::size_t>(level)][c] = static_cast<float>(electrons * valuePerElectron);
			// Photon noise has a variance equal to the electron count, and the independent read
			// noise adds its own variance.
			deviation[static_cast<std::size_t>(level)][c] =
				s.noise ? static_cast<float>(std::sqrt(electrons + readNoise * readNoise) * valuePerElectron) : 0;
		}
	}
	const std::vector<float> &normals = normalTable();
	std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
	inBands(height, threads, [&](int first, int end) {
		for (int y = first; y < end; ++y) {
			// Seeded per row, so the noise is the same whatever the bands.
			std::uint64_t state = mix(noiseSeed * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(y) + 1);
			const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
			for (std::size_t x = 0; x < static_cast<std::size_t>(width); ++x) {
				// Rounds to the nearest level: 0.5 gives 511.5 + 0.5 = 512. The clamp keeps the
				// index within 0 to 1023.
				const auto level = static_cast<std::size_t>(std::clamp(density[row + x], 0.0f, 1.0f) * (densityLevels - 1) + 0.5f);
				std::uint64_t random = 0;
				if (s.noise) {
					state ^= state << 13;
					state ^= state >> 7;
					state ^= state << 17;
					random = state;
				}
				std::uint8_t *out = pixels.data() + (row + x) * 4;
				for (std::size_t c = 0; c < 3; ++c) {
					// One random number serves the three channels with bits 0-15, 16-31 and 32-47.
					// With noise off it is 0, and the zero deviation cancels the table's value.
					const float z = normals[(random >> (16 * c)) & 0xFFFF];
					const float value = mean[level][c] + deviation[level][c] * z;
					out[c] = static_cast<std::uint8_t>(std::clamp(value + 0.5f, 0.0f, 255.0f));
				}
				out[3] = 255;
			}
		}
	});
	return pixels;
}

StationCamera::StationCamera(const Specimen &specimen, StationOptics optics, int width, int height, int threads)
{
	if (width <= 0 || height <= 0)
		throw std::invalid_argument("the camera needs a size");
	d_ = std::make_unique<Private>(specimen, optics, width, height, threads);
	// Built here rather than in the first frame, which would come late by the time it takes.
	normalTable();
}

StationCamera::~StationCamera() = default;

int StationCamera::width() const { return d_->width; }
int StationCamera::height() const { return d_->height; }
const StationOptics &StationCamera::optics() const { return d_->optics; }

StationCamera::Settings StationCamera::settings() const
{
	std::lock_guard lock(d_->mutex);
	return d_->settings;
}

void StationCamera::setSettings(Settings settings)
{
	// Zero, negative and NaN values are refused as a whole: the previous settings stay.
	if (!(settings.exposure > 0) || !(settings.gain > 0))
		return;
	std::lock_guard lock(d_->mutex);
	d_->settings = settings;
}

Specimen::View StationCamera::view(const StationTruth &truth, bool allInFocus) const
{
	Specimen::View view;
	view.pixelSize = d_->optics.pixelSize(truth.zoomPosition);
	view.width = d_->width;
	view.height = d_->height;
	// Pixel centres lie symmetrically about the truth: width 5 at pixel size 2 around x = 100
	// gives left = 96 and centres from 96 to 104.
	view.left = truth.x - (d_->width - 1) / 2.0 * view.pixelSize;
	view.top = truth.y - (d_->height - 1) / 2.0 * view.pixelSize;
	view.focus = truth.focus;
	// A factor of zero takes height and focus out of the blur; the optics' own sharpSigma remains.
	view.blurPerDefocus = allInFocus ? 0 : d_->optics.blurPerDefocus(truth.zoomPosition);
	view.sharpSigma = d_->optics.sharpSigma(truth.zoomPosition);
	return view;
}

StationFrame StationCamera::render(const StationTruth &truth, std::uint64_t sequence) const
{
	StationFrame frame;
	frame.time = std::chrono::steady_clock::now();
	const Specimen::View v = view(truth, false);
	const std::size_t pixels = static_cast<std::size_t>(v.width) * static_cast<std::size_t>(v.height);
	// Left uninitialised: every value is rendered, and the bands touch their own pages.
	const auto density = std::make_unique_for_overwrite<float[]>(pixels);
	d_->specimen.render(v, { density.get(), pixels }, {}, d_->threads);
	frame.width = v.width;
	frame.height = v.height;
	// Adding the sequence gives successive frames of a still scene different noise, while the same
	// number repeats it.
	frame.pixels = d_->shade({ density.get(), pixels }, settings(), d_->specimen.seed() * 0x2545F4914F6CDD1Dull + sequence);
	frame.sequence = sequence;
	frame.truth = truth;
	frame.pixelSize = v.pixelSize;
	return frame;
}

std::vector<std::uint8_t> StationCamera::allInFocus(const StationTruth &truth) const
{
	const Specimen::View v = view(truth, true);
	std::vector<float> density(static_cast<std::size_t>(v.width) * static_cast<std::size_t>(v.height));
	d_->specimen.render(v, density, {}, d_->threads);
	// A copy, so the camera's own noise setting stays as it is; exposure and gain still apply.
	Settings s = settings();
	s.noise = false;
	return d_->shade(density, s, 0);
}

std::vector<float> StationCamera::heightMap(const StationTruth &truth) const
{
	const Specimen::View v = view(truth, true);
	const std::size_t pixels = static_cast<std::size_t>(v.width) * static_cast<std::size_t>(v.height);
	// render() demands a full density buffer even when only the heights are wanted.
	std::vector<float> density(pixels), heights(pixels);
	d_->specimen.render(v, density, heights, d_->threads);
	return heights;
}

} // namespace KXSimulators
