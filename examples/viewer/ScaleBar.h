#pragma once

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
};

} // namespace viewer
