#pragma once

#include <cairo.h>

#include <optional>
#include <string>

namespace viewer {

/// A scale bar for a picture shown on screen: a round length (1, 2 or 5 times a power of ten
/// micrometres) and how many screen pixels it spans.
struct ScaleBar {
	double micrometres;
	int screenPixels;
	/// "500 µm", "2 mm".
	std::string label;

	/// The longest round length that spans at most maxScreenPixels, for pixels of
	/// micrometresPerPixel shown at screenPixelsPerPixel; nothing unless both are positive.
	static std::optional<ScaleBar> fitting(double micrometresPerPixel, double screenPixelsPerPixel, int maxScreenPixels);

	/// Where draw() put the bar itself, for the reports the window tests read.
	struct Placement {
		int barX;
		int barY;
	};
	/// Draws the bar on a black plate with its label, in the corner above and right of (left,
	/// bottom), in whole pixels so the edges stay sharp. Main thread.
	Placement draw(cairo_t *cairo, int left, int bottom) const;
};

} // namespace viewer
