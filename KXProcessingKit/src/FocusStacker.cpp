#include <KXProcessingKit/FocusStacker.h>

#include "Filters.h"
#include "LuminanceGrid.h"
#include "PhaseCorrelation.h"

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
	/// The luminance of the centre of the plane added last, as it came, and where it is.
	std::vector<float> previousCentre;
	ImageView::Region centre;
	/// The shift of the plane added last from the first.
	int shiftX = 0, shiftY = 0;
	std::vector<Translation> shifts;

	/// The centre registered on: at most 512 pixels square, where a drift leaves most in common.
	static ImageView::Region centreOf(int width, int height)
	{
		const int w = std::min(width, 512), h = std::min(height, 512);
		return { (width - w) / 2, (height - h) / 2, w, h };
	}
};

namespace {

/// The plane moved by (−dx, −dy): pixel p shows the plane's p + (dx, dy), edges repeated.
std::vector<std::uint8_t> shifted(const ImageView &plane, int dx, int dy)
{
	const int pixelBytes = ImageView::bytesPerPixel(plane.format);
	const std::ptrdiff_t rowBytes = static_cast<std::ptrdiff_t>(plane.width) * pixelBytes;
	std::vector<std::uint8_t> out(static_cast<std::size_t>(rowBytes) * static_cast<std::size_t>(plane.height));
	for (int y = 0; y < plane.height; ++y) {
		const std::uint8_t *source = plane.pixels + static_cast<std::ptrdiff_t>(std::clamp(y + dy, 0, plane.height - 1)) * plane.bytesPerRow;
		std::uint8_t *target = out.data() + static_cast<std::ptrdiff_t>(y) * rowBytes;
		for (int x = 0; x < plane.width; ++x)
			std::memcpy(target + static_cast<std::ptrdiff_t>(x) * pixelBytes,
				    source + static_cast<std::ptrdiff_t>(std::clamp(x + dx, 0, plane.width - 1)) * pixelBytes,
				    static_cast<std::size_t>(pixelBytes));
	}
	return out;
}

} // namespace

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
	if (d_->options.maximumShift < 0)
		return KXBase::Failure("maximum shift " + std::to_string(d_->options.maximumShift) + " is negative");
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

	// Registration on the plane before, as it came; the shifts add up to the first plane's.
	Translation registration{ 0, 0, 1 };
	std::vector<float> centre;
	std::vector<std::uint8_t> moved;
	ImageView aligned = plane;
	if (d_->options.maximumShift > 0) {
		const ImageView::Region region = Private::centreOf(w, h);
		const int bound = std::min({ d_->options.maximumShift, region.width / 2 - 1, region.height / 2 - 1 });
		if (bound > 0) {
			centre = LuminanceGrid(plane, region, 1).values;
			int shiftX = d_->shiftX, shiftY = d_->shiftY;
			if (d_->count) {
				registration = correlatePlanes(d_->previousCentre, centre, region.width, region.height, bound);
				if (registration.correlation >= d_->options.minimumCorrelation) {
					shiftX += static_cast<int>(std::lround(registration.x));
					shiftY += static_cast<int>(std::lround(registration.y));
				}
			}
			registration.x = shiftX;
			registration.y = shiftY;
			if (shiftX || shiftY) {
				moved = shifted(plane, -shiftX, -shiftY);
				aligned = { moved.data(), w, h, static_cast<std::ptrdiff_t>(w) * pixelBytes, plane.format };
			}
		}
	}

	std::vector<float> measure = laplacianEnergy(LuminanceGrid(aligned, { 0, 0, w, h }, 1).values, w, h);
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
		const std::uint8_t *source = aligned.pixels + static_cast<std::ptrdiff_t>(y) * aligned.bytesPerRow;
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
	d_->previousCentre = std::move(centre);
	d_->shiftX = static_cast<int>(registration.x);
	d_->shiftY = static_cast<int>(registration.y);
	d_->shifts.push_back(registration);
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
	merged.shifts = d_->shifts;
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
