#pragma once

#include <KXProcessingKit/Export.h>
#include <KXProcessingKit/ImageView.h>

#include <KXBase/Result.h>

#include <optional>
#include <string>

namespace KXProcessingKit {

/// The sharpness metrics of FocusMeasure, each larger the sharper the picture.
enum class SharpnessMetric {
	/// The variance of the grey levels over their mean (Groen et al. 1985).
	normalisedVariance,
	/// The variance of the 4-neighbour Laplacian.
	laplacianVariance,
	/// The mean squared Sobel gradient magnitude (no threshold).
	tenengrad,
	/// The mean squared difference of pixels two apart, across plus down (Brenner et al. 1976).
	brenner,
};

/// All four metrics of one picture, from one pass over its pixels.
struct KXPROCESSINGKIT_EXPORT Sharpness {
	double normalisedVariance = 0;
	double laplacianVariance = 0;
	double tenengrad = 0;
	double brenner = 0;

	double value(SharpnessMetric metric) const;
};

/// Whether a picture holds anything to focus on.
struct FocusContent {
	bool hasDetail = false;
	/// The local contrast: the 90th percentile of the standard deviation of blocks of 16 × 16
	/// pixels at the measuring scale, in grey levels.
	double contrast = 0;
	/// The noise at the measuring scale, in grey levels: the full-resolution noise estimate
	/// (never below the 8-bit quantisation's), over the downscaling factor.
	double noise = 0;
	/// Why there is no focus ("local contrast 0.41 is below 3 × the noise 0.22 grey levels");
	/// empty when there is detail.
	std::string reason;
};

/// Focus measures on a region of a picture, downscaled first: the region is box-averaged by the
/// smallest whole factor that makes it at most Options::measuringWidth pixels wide (keeping at
/// least 3 rows), on luminance (Rec. 601 weights for BGRA). Averaging cuts the sensor's noise and
/// the cost; the metrics' values depend on the options and the picture's size, so compare them
/// only between pictures measured alike.
///
/// A value type; every method may be called from any thread.
class KXPROCESSINGKIT_EXPORT FocusMeasure
{
public:
	/// The largest downscaling factor, whatever the measuring width.
	static constexpr int maximumFactor = 255;

	struct Options {
		/// The part of the picture measured; the whole picture when none.
		std::optional<ImageView::Region> region;
		/// The widest the region may be once downscaled, in pixels; at least 3.
		int measuringWidth = 480;
		/// content() finds detail where the local contrast is at least this many times the noise.
		double contrastToNoise = 3;
	};

	FocusMeasure();
	explicit FocusMeasure(Options options);

	const Options &options() const { return options_; }

	/// One metric of a picture. An error says why the picture, the region or the options cannot
	/// be measured.
	KXBase::Result<double, std::string> sharpness(const ImageView &image, SharpnessMetric metric) const;
	/// All four metrics, from one downscaling.
	KXBase::Result<Sharpness, std::string> sharpness(const ImageView &image) const;
	/// Whether the region has detail to focus on, judged by its local contrast against its noise.
	/// A blank area has none; so has a textured one far enough out of focus, so an autofocus
	/// judges the sharpest picture of its sweep.
	KXBase::Result<FocusContent, std::string> content(const ImageView &image) const;

private:
	Options options_;
};

} // namespace KXProcessingKit
