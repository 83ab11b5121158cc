#pragma once

#include <KXProcessingKit/Export.h>
#include <KXProcessingKit/ImageView.h>

#include <KXBase/Result.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace KXProcessingKit {

/// An all-in-focus picture and a depth map from a focus stack: planes of one view, registered,
/// taken at evenly spaced focus positions and added in that order. Each pixel is taken from the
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
	};

	struct Merged {
		int width = 0, height = 0;
		ImageView::PixelFormat format = ImageView::PixelFormat::grey8;
		/// Rows of width × the pixel's size bytes, in the planes' format.
		std::vector<std::uint8_t> pixels;
		/// The depth of every pixel in planes: 0 the first, 1 the second, fractions between.
		std::vector<float> depth;

		/// The picture as a view; valid while this lives.
		ImageView view() const;
	};

	FocusStacker();
	explicit FocusStacker(Options options);
	~FocusStacker();
	FocusStacker(FocusStacker &&) noexcept;
	FocusStacker &operator=(FocusStacker &&) noexcept;

	/// Adds the next plane. An error says why it cannot be added (an invalid view, a size or
	/// format other than the first plane's, a window below 1); the stack is left as it was.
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
