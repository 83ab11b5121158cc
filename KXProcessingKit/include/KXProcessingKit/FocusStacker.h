#pragma once

#include <KXProcessingKit/Export.h>
#include <KXProcessingKit/ImageView.h>
#include <KXProcessingKit/Translation.h>

#include <KXBase/Result.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace KXProcessingKit {

/// An all-in-focus picture and a depth map from a focus stack: planes of one view taken at evenly
/// spaced focus positions and added in that order. Each plane is first registered on the one
/// before it by phase correlation of their centres (measureTranslation()), so that a stage that
/// drifts sideways while it steps the focus blurs nothing; it is moved by whole pixels onto the
/// first plane, the edges it uncovers repeating its outermost pixels. Each pixel is taken from the
/// plane where it is sharpest, by the squared Laplacian of the luminance averaged over a square
/// around it (twice a box of Options::window, about a Gaussian); its depth is that plane's
/// index refined between its neighbours by a parabola through the logarithms of their focus
/// measures (exact for a Gaussian focus curve), within half a step.
///
/// Planes are taken one at a time and not kept, so a stack can be streamed from a file: the
/// stacker holds about 20 bytes a pixel and the picture it builds, and about 8 bytes a pixel
/// more while it adds a plane.
///
/// Any thread, one call at a time.
class KXPROCESSINGKIT_EXPORT FocusStacker
{
public:
	struct Options {
		/// The radius of the box the focus measure is averaged over, twice, in pixels; at least 1.
		int window = 3;
		/// The largest drift between two planes looked for, in pixels; 0 takes the planes as
		/// registered already.
		int maximumShift = 32;
		/// The normalised cross-correlation a registration needs; below it (a blank view) the
		/// plane keeps the shift of the one before.
		double minimumCorrelation = 0.5;
	};

	struct Merged {
		int width = 0, height = 0;
		ImageView::PixelFormat format = ImageView::PixelFormat::grey8;
		/// Rows of width × the pixel's size bytes, in the planes' format.
		std::vector<std::uint8_t> pixels;
		/// The depth of every pixel in planes: 0 the first, 1 the second, fractions between.
		std::vector<float> depth;
		/// Per plane, the shift it was moved back by (whole pixels; the first plane's is 0) and
		/// the correlation of its registration on the plane before (1 for the first).
		std::vector<Translation> shifts;

		/// The picture as a view; valid while this lives.
		ImageView view() const;
	};

	FocusStacker();
	explicit FocusStacker(Options options);
	~FocusStacker();
	FocusStacker(FocusStacker &&) noexcept;
	FocusStacker &operator=(FocusStacker &&) noexcept;

	/// Adds the next plane. An error says why it cannot be added (an invalid view, a size or
	/// format other than the first plane's, a window below 1, a negative maximum shift); the
	/// stack is left as it was.
	KXBase::Result<void, std::string> add(const ImageView &plane);
	/// How many planes were added.
	int planes() const;
	/// The merge of the planes added so far; an error for fewer than two.
	KXBase::Result<Merged, std::string> merged() const;

private:
	class Private;
	std::unique_ptr<Private> d_;
};

} // namespace KXProcessingKit
