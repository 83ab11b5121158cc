#include <KXSimulators/Specimen.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <thread>
#include <vector>

namespace KXSimulators {

namespace {

// Value noise on a wrapping lattice of tableSize² random values per layer: a lookup instead of
// a hash per corner keeps rendering at the camera's rate.
constexpr int tableBits = 8;
constexpr int tableSize = 1 << tableBits;
constexpr int tableMask = tableSize - 1;

constexpr int maskLayers = 2;
constexpr int heightLayers = 3;
constexpr int layers = Specimen::octaves + maskLayers + heightLayers;
constexpr int firstMaskLayer = Specimen::octaves;
constexpr int firstHeightLayer = firstMaskLayer + maskLayers;

/// Lattice spacings (µm) of the mask and height layers, coarsest first, and their weights.
constexpr std::array<double, maskLayers> maskSpacings{ 3000, 1500 };
constexpr std::array<float, maskLayers> maskWeights{ 0.67f, 0.33f };
constexpr std::array<double, heightLayers> heightSpacings{ 8000, 4000, 2000 };
constexpr std::array<float, heightLayers> heightWeights{ 4.0f / 7, 2.0f / 7, 1.0f / 7 };
/// The mask value below which the specimen is blank, and the width of the edge above it.
constexpr float blankBelow = -0.3f, blankEdge = 0.1f;
/// How strongly the summed octaves modulate the density around its middle.
constexpr float contrast = 0.2f;

/// The blur levels of the weight table: sigma in sixteenths of a pixel, up to 256 pixels.
constexpr int levelsPerPixel = 16;
constexpr int blurLevels = 256 * levelsPerPixel;
/// An octave weighed less than this is left out.
constexpr float negligibleWeight = 1e-3f;

std::uint64_t splitMix(std::uint64_t &state)
{
	std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
	z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
	z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
	return z ^ (z >> 31);
}

/// Uniform in [-1, 1].
float uniformSigned(std::uint64_t &state)
{
	return static_cast<float>(static_cast<double>(splitMix(state) >> 11) * 0x1.0p-53 * 2 - 1);
}

float smooth(float f) { return f * f * (3 - 2 * f); }

struct Layer {
	std::vector<float> values; // tableSize², row by row
	double spacing; // µm between lattice points
	double offsetX, offsetY; // µm, so that the layers' lattices do not line up

	float at(int ix, int iy) const { return values[static_cast<std::size_t>((iy & tableMask) << tableBits | (ix & tableMask))]; }
	float sample(double x, double y) const
	{
		const double u = (x + offsetX) / spacing, v = (y + offsetY) / spacing;
		const double fu = std::floor(u), fv = std::floor(v);
		const int ix = static_cast<int>(static_cast<std::int64_t>(fu) & tableMask);
		const int iy = static_cast<int>(static_cast<std::int64_t>(fv) & tableMask);
		const float sx = smooth(static_cast<float>(u - fu)), sy = smooth(static_cast<float>(v - fv));
		const float top = at(ix, iy) + (at(ix + 1, iy) - at(ix, iy)) * sx;
		const float bottom = at(ix, iy + 1) + (at(ix + 1, iy + 1) - at(ix, iy + 1)) * sx;
		return top + (bottom - top) * sy;
	}
};

/// Where a pixel column falls on a layer's lattice: the two lattice columns around it and the
/// smoothed fraction towards the second. Stored layer by layer, as the row loop reads them.
struct ColumnSample {
	std::uint16_t first, second;
	float blend;
};

float smoothStep(float edge0, float edge1, float x)
{
	const float t = std::clamp((x - edge0) / (edge1 - edge0), 0.0f, 1.0f);
	return t * t * (3 - 2 * t);
}

} // namespace

class Specimen::Private
{
public:
	explicit Private(std::uint64_t seed);

	float mask(double x, double y) const;
	double height(double x, double y) const;
	void renderRows(const View &view, int firstRow, int endRow, const std::vector<ColumnSample> &columns,
			const std::vector<float> &weights, const std::vector<int> &firstOctave, std::span<float> density,
			std::span<float> heights) const;

	std::uint64_t seed;
	std::array<Layer, layers> layer;
};

Specimen::Private::Private(std::uint64_t seedValue) : seed(seedValue)
{
	for (int i = 0; i < layers; ++i) {
		std::uint64_t state = seed * 0x100000001B3ull + static_cast<std::uint64_t>(i) * 0x51ED27ull + 1;
		Layer &l = layer[static_cast<std::size_t>(i)];
		l.spacing = i < firstMaskLayer	   ? finestWavelength / 2 * std::ldexp(1.0, i)
			    : i < firstHeightLayer ? maskSpacings[static_cast<std::size_t>(i - firstMaskLayer)]
						   : heightSpacings[static_cast<std::size_t>(i - firstHeightLayer)];
		l.offsetX = (uniformSigned(state) + 1) / 2 * tableSize * l.spacing;
		l.offsetY = (uniformSigned(state) + 1) / 2 * tableSize * l.spacing;
		l.values.resize(static_cast<std::size_t>(tableSize) * tableSize);
		for (float &value : l.values)
			value = uniformSigned(state);
	}
}

float Specimen::Private::mask(double x, double y) const
{
	float m = 0;
	for (int i = 0; i < maskLayers; ++i)
		m += maskWeights[static_cast<std::size_t>(i)] * layer[static_cast<std::size_t>(firstMaskLayer + i)].sample(x, y);
	return smoothStep(blankBelow, blankBelow + blankEdge, m);
}

double Specimen::Private::height(double x, double y) const
{
	float h = 0;
	for (int i = 0; i < heightLayers; ++i)
		h += heightWeights[static_cast<std::size_t>(i)] *
		     layer[static_cast<std::size_t>(firstHeightLayer + i)].sample(x, y);
	return h * heightAmplitude;
}

void Specimen::Private::renderRows(const View &view, int firstRow, int endRow, const std::vector<ColumnSample> &columns,
				   const std::vector<float> &weights, const std::vector<int> &firstOctave,
				   std::span<float> density, std::span<float> heights) const
{
	const double blurPerPixel = view.blurPerDefocus / view.pixelSize;
	const double sharpPixels = std::hypot(view.sharpSigma / view.pixelSize, 0.5);
	const auto width = static_cast<std::size_t>(view.width);
	// Each layer's lattice interpolated down to the row, then along it: the row is worked layer
	// by layer, so the pixels' sums do not wait on each other.
	std::vector<float> rowValues(static_cast<std::size_t>(layers) * tableSize);
	std::vector<float> layerValues(static_cast<std::size_t>(layers) * width);
	std::vector<int> levels(width);
	std::vector<float> presences(width), sums(width);
	auto interpolateLayer = [&](std::size_t i) {
		const ColumnSample *sample = columns.data() + i * width;
		const float *r = rowValues.data() + i * tableSize;
		float *out = layerValues.data() + i * width;
		for (std::size_t x = 0; x < width; ++x)
			out[x] = r[sample[x].first] + (r[sample[x].second] - r[sample[x].first]) * sample[x].blend;
	};
	auto layerRow = [&](int i) { return layerValues.data() + static_cast<std::size_t>(i) * width; };
	for (int y = firstRow; y < endRow; ++y) {
		const double specimenY = view.top + view.pixelSize * y;
		for (std::size_t i = 0; i < layers; ++i) {
			const Layer &l = layer[i];
			const double v = (specimenY + l.offsetY) / l.spacing;
			const double whole = std::floor(v);
			const auto row0 = static_cast<std::size_t>(static_cast<std::int64_t>(whole) & tableMask);
			const auto row1 = (row0 + 1) & tableMask;
			const float blend = smooth(static_cast<float>(v - whole));
			const float *top = l.values.data() + (row0 << tableBits);
			const float *bottom = l.values.data() + (row1 << tableBits);
			float *out = rowValues.data() + i * tableSize;
			for (std::size_t c = 0; c < tableSize; ++c)
				out[c] = top[c] + (bottom[c] - top[c]) * blend;
		}
		for (std::size_t i = firstMaskLayer; i < layers; ++i)
			interpolateLayer(i);
		const std::size_t rowStart = static_cast<std::size_t>(y) * width;
		// The blur of each pixel from its height; the finest octave any pixel of the row keeps.
		int finest = octaves;
		for (std::size_t x = 0; x < width; ++x) {
			float h = 0;
			for (int i = 0; i < heightLayers; ++i)
				h += heightWeights[static_cast<std::size_t>(i)] * layerRow(firstHeightLayer + i)[x];
			h *= static_cast<float>(heightAmplitude);
			if (!heights.empty())
				heights[rowStart + x] = h;
			float m = 0;
			for (int i = 0; i < maskLayers; ++i)
				m += maskWeights[static_cast<std::size_t>(i)] * layerRow(firstMaskLayer + i)[x];
			presences[x] = smoothStep(blankBelow, blankBelow + blankEdge, m);
			const double defocusPixels = blurPerPixel * std::abs(h - view.focus);
			const double sigmaPixels = std::sqrt(sharpPixels * sharpPixels + defocusPixels * defocusPixels);
			levels[x] = std::min(blurLevels - 1, static_cast<int>(sigmaPixels * levelsPerPixel + 0.5));
			if (presences[x] > 0)
				finest = std::min(finest, firstOctave[static_cast<std::size_t>(levels[x])]);
		}
		// Octaves finer than a pixel's first weigh exactly 0 there, so adding them in order
		// from the finest the row needs gives each pixel the same sum as its own octaves alone.
		std::fill(sums.begin(), sums.end(), 0.0f);
		for (int k = finest; k < octaves; ++k) {
			interpolateLayer(static_cast<std::size_t>(k));
			const float *values = layerRow(k);
			for (std::size_t x = 0; x < width; ++x)
				sums[x] += weights[static_cast<std::size_t>(levels[x]) * octaves + static_cast<std::size_t>(k)] * values[x];
		}
		for (std::size_t x = 0; x < width; ++x)
			density[rowStart + x] = presences[x] <= 0 ? 0 : presences[x] * std::clamp(0.5f + contrast * sums[x], 0.0f, 1.0f);
	}
}

Specimen::Specimen(std::uint64_t seed) : d_(std::make_unique<Private>(seed)) {}
Specimen::~Specimen() = default;

std::uint64_t Specimen::seed() const { return d_->seed; }

double Specimen::heightAt(double x, double y) const { return d_->height(x, y); }

bool Specimen::isBlankAt(double x, double y) const { return d_->mask(x, y) <= 0; }

/// Any thread; the threads it starts are joined before it returns.
void Specimen::render(const View &view, std::span<float> density, std::span<float> heights, int threads) const
{
	if (view.width <= 0 || view.height <= 0 || !(view.pixelSize > 0))
		throw std::invalid_argument("a specimen view needs a size and a pixel size");
	const std::size_t pixels = static_cast<std::size_t>(view.width) * static_cast<std::size_t>(view.height);
	if (density.size() < pixels || (!heights.empty() && heights.size() < pixels))
		throw std::invalid_argument("the buffers are smaller than the view");

	std::vector<ColumnSample> columns(static_cast<std::size_t>(view.width) * layers);
	for (std::size_t i = 0; i < layers; ++i) {
		const Layer &l = d_->layer[i];
		for (std::size_t x = 0; x < static_cast<std::size_t>(view.width); ++x) {
			const double u = (view.left + view.pixelSize * static_cast<double>(x) + l.offsetX) / l.spacing;
			const double whole = std::floor(u);
			const auto first = static_cast<std::uint16_t>(static_cast<std::int64_t>(whole) & tableMask);
			columns[i * static_cast<std::size_t>(view.width) + x] = ColumnSample{ first, static_cast<std::uint16_t>((first + 1) & tableMask),
											      smooth(static_cast<float>(u - whole)) };
		}
	}

	// An octave of wavelength λ seen through a Gaussian of σ keeps exp(-2π²σ²/λ²) of its
	// amplitude: the blur of each pixel is a choice of weights, not a convolution.
	std::vector<float> weights(static_cast<std::size_t>(blurLevels) * octaves);
	std::vector<int> firstOctave(blurLevels, octaves);
	for (int level = 0; level < blurLevels; ++level) {
		const double sigma = static_cast<double>(level) / levelsPerPixel * view.pixelSize;
		for (int k = octaves - 1; k >= 0; --k) {
			const double wavelength = finestWavelength * std::ldexp(1.0, k);
			const double ratio = sigma / wavelength;
			const float w = static_cast<float>(std::exp(-2 * std::numbers::pi * std::numbers::pi * ratio * ratio));
			if (w < negligibleWeight)
				break;
			weights[static_cast<std::size_t>(level) * octaves + static_cast<std::size_t>(k)] = w;
			firstOctave[static_cast<std::size_t>(level)] = k;
		}
	}

	const int bands = std::clamp(threads, 1, view.height);
	std::vector<std::jthread> workers;
	for (int band = 1; band < bands; ++band)
		workers.emplace_back([&, band] {
			d_->renderRows(view, view.height * band / bands, view.height * (band + 1) / bands, columns, weights,
				       firstOctave, density, heights);
		});
	d_->renderRows(view, 0, view.height / bands, columns, weights, firstOctave, density, heights);
}

} // namespace KXSimulators
