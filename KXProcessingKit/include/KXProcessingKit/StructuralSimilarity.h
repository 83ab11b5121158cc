#pragma once

#include <KXProcessingKit/Export.h>
#include <KXProcessingKit/ImageView.h>

#include <KXBase/Result.h>

#include <string>

namespace KXProcessingKit {

/// The mean structural similarity of two pictures of the same size (Wang et al. 2004): on
/// luminance (Rec. 601 weights for BGRA, so a grey and a BGRA picture compare), with a Gaussian
/// window of σ 1.5 pixels cut at 11 × 11, K1 0.01 and K2 0.03 of the 255 grey levels, averaged
/// over the pixels whose whole window lies inside the picture. 1 for identical pictures.
/// An error says why they cannot be compared (either view invalid, sizes differ, smaller than
/// the window). Any thread.
KXPROCESSINGKIT_EXPORT KXBase::Result<double, std::string> structuralSimilarity(const ImageView &a, const ImageView &b);

} // namespace KXProcessingKit
