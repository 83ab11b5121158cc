#pragma once

#include <KXProcessingKit/ImageView.h>

#include <vector>

namespace KXProcessingKit {

/// The luminance of a region of a picture (grey levels 0 to 255), box-averaged over squares of
/// factor × factor pixels; what is left over at the right and bottom edges is left out. The
/// view and the region must be valid. A value type; any thread.
struct LuminanceGrid {
	int width = 0, height = 0;
	int factor = 1;
	std::vector<float> values;

	LuminanceGrid(const ImageView &image, const ImageView::Region &region, int factor);
	float at(int x, int y) const { return values[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)]; }
};

/// The standard deviation of the picture's noise in grey levels at full resolution, estimated
/// from the response to a mask that cancels any linear ramp (Immerkær, 1996), on up to
/// `sampleRows` rows spread over the region. Texture at the pixel scale adds to it, so it is an
/// upper bound. The view and the region must be valid.
double estimateNoise(const ImageView &image, const ImageView::Region &region, int sampleRows = 48);

} // namespace KXProcessingKit
