#include <KXProcessingKit/FocusStacker.h>

#include "Filters.h"
#include "LuminanceGrid.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace KXProcessingKit {

class FocusStacker::Private
{
public:
	explicit Private(Options options) : options(options) {}

	Options options;
	int count = 0;
	Merged merged;
	/// Per pixel: the best focus measure so far, the measures of the planes before and after
	/// it (negative until known) and the previous plane's measure.
	std::vector<float> best, below, above, previous;
	std::vector<std::int32_t> bestPlane;
};

FocusStacker::FocusStacker() : FocusStacker(Options{}) {}

FocusStacker::FocusStacker(Options options) : d_(std::make_unique<Private>(options)) {}

FocusStacker::~FocusStacker() = default;
FocusStacker::FocusStacker(FocusStacker &&) noexcept = default;
FocusStacker &FocusStacker::operator=(FocusStacker &&) noexcept = default;

/// Any thread.
ImageView FocusStacker::Merged::view() const
{
	return { pixels.data(), width, height, static_cast<std::ptrdiff_t>(width) * ImageView::bytesPerPixel(format), format };
}

/// Any thread, one call at a time.
KXBase::Result<void, std::string> FocusStacker::add(const ImageView &plane)
{
	if (d_->options.window < 1)
		return KXBase::Failure("window " + std::to_string(d_->options.window) + " is less than 1");
	if (auto valid = plane.validity(); !valid)
		return KXBase::Failure(valid.error());
	Merged &merged = d_->merged;
	if (d_->count && (plane.width != merged.width || plane.height != merged.height || plane.format != merged.format))
		return KXBase::Failure("plane " + std::to_string(d_->count + 1) + " is " + std::to_string(plane.width) + "x" +
				       std::to_string(plane.height) + (plane.format == merged.format ? "" : " in another format") +
				       ", the first " + std::to_string(merged.width) + "x" + std::to_string(merged.height));
	const int w = plane.width, h = plane.height;
	const auto pixelCount = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
	const int pixelBytes = ImageView::bytesPerPixel(plane.format);

	std::vector<float> measure = laplacianEnergy(LuminanceGrid(plane, { 0, 0, w, h }, 1).values, w, h);
	boxFilter(measure, w, h, d_->options.window);
	boxFilter(measure, w, h, d_->options.window);

	if (!d_->count) {
		merged.width = w;
		merged.height = h;
		merged.format = plane.format;
		merged.pixels.resize(pixelCount * static_cast<std::size_t>(pixelBytes));
		d_->best.assign(pixelCount, -1);
		d_->below.assign(pixelCount, -1);
		d_->above.assign(pixelCount, -1);
		d_->bestPlane.assign(pixelCount, 0);
		d_->previous.assign(pixelCount, -1);
	}
	const std::int32_t index = d_->count;
	for (int y = 0; y < h; ++y) {
		const std::uint8_t *source = plane.pixels + static_cast<std::ptrdiff_t>(y) * plane.bytesPerRow;
		std::uint8_t *target = merged.pixels.data() + static_cast<std::ptrdiff_t>(y) * w * pixelBytes;
		for (int x = 0; x < w; ++x) {
			const auto i = static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
			if (measure[i] > d_->best[i]) {
				d_->best[i] = measure[i];
				d_->below[i] = d_->previous[i];
				d_->above[i] = -1;
				d_->bestPlane[i] = index;
				std::memcpy(target + x * pixelBytes, source + x * pixelBytes, static_cast<std::size_t>(pixelBytes));
			} else if (d_->bestPlane[i] == index - 1) {
				d_->above[i] = measure[i];
			}
		}
	}
	d_->previous = std::move(measure);
	++d_->count;
	return {};
}

/// Any thread, one call at a time.
int FocusStacker::planes() const
{
	return d_->count;
}

/// Any thread, one call at a time.
KXBase::Result<FocusStacker::Merged, std::string> FocusStacker::merged() const
{
	if (d_->count < 2)
		return KXBase::Failure("a stack of " + std::to_string(d_->count) + " plane" + (d_->count == 1 ? "" : "s") +
				       " cannot be merged: it needs two at least");
	Merged merged = d_->merged;
	merged.depth.resize(d_->best.size());
	// Measures this small are flat picture, where the logarithm says nothing.
	constexpr float floor = 1e-6f;
	for (std::size_t i = 0; i < merged.depth.size(); ++i) {
		double depth = d_->bestPlane[i];
		if (d_->below[i] >= 0 && d_->above[i] >= 0) {
			const double b = std::log(std::max(d_->below[i], floor)), c = std::log(std::max(d_->best[i], floor)),
				     a = std::log(std::max(d_->above[i], floor));
			const double curvature = b - 2 * c + a;
			if (curvature < 0)
				depth += std::clamp(0.5 * (b - a) / curvature, -0.5, 0.5);
		}
		merged.depth[i] = static_cast<float>(depth);
	}
	return merged;
}

} // namespace KXProcessingKit
