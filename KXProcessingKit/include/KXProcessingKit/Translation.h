#pragma once

#include <KXProcessingKit/Export.h>
#include <KXProcessingKit/ImageView.h>

#include <KXBase/Result.h>

#include <string>

namespace KXProcessingKit {

/// How far one picture's content lies from another's: the pixel at p of `moving` shows what the
/// pixel at p + (x, y) of `fixed` shows.
struct Translation {
	double x = 0, y = 0;
	/// The normalised cross-correlation of the two pictures where they overlap at that shift,
	/// −1 to 1; what gates a registration.
	double correlation = 0;
};

struct TranslationOptions {
	/// The largest shift looked for in either direction, in pixels; a peak of the phase
	/// correlation farther out is taken for noise. At most half the picture's width or height.
	int maximumShift = 32;
};

/// The translation between two pictures of the same size and of one scene, by phase correlation
/// (FFT of the luminance, Hann-windowed), its strongest peaks within the maximum shift judged by
/// the normalised cross-correlation of the overlap, the best refined by climbing that correlation
/// and to a fraction of a pixel by a parabola through its neighbours. An error says why the
/// pictures cannot be compared (invalid views, sizes differ, a maximum shift out of range). Any
/// thread; calls may run at once.
KXPROCESSINGKIT_EXPORT KXBase::Result<Translation, std::string> measureTranslation(const ImageView &fixed, const ImageView &moving,
										   TranslationOptions options = {});

} // namespace KXProcessingKit
