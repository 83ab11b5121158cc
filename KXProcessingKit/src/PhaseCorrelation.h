#pragma once

#include <KXProcessingKit/Translation.h>

#include <span>

namespace KXProcessingKit {

/// The translation between two row-major float planes of width × height (luminance), as
/// measureTranslation() finds it: `moving` at p shows `fixed` at p + the shift, which is looked
/// for within ±maximumShift (already checked against the size). Any thread.
Translation correlatePlanes(std::span<const float> fixed, std::span<const float> moving, int width, int height, int maximumShift);

/// The normalised cross-correlation of `fixed` shifted by (dx, dy) against `moving` over the
/// pixels where both are defined; −1 when they overlap in fewer than 64 pixels or either is flat.
double shiftedCorrelation(std::span<const float> fixed, std::span<const float> moving, int width, int height, int dx, int dy);

} // namespace KXProcessingKit
