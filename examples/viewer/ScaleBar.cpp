#include "ScaleBar.h"

#include <cmath>
#include <cstdio>

namespace viewer {

std::optional<ScaleBar> ScaleBar::fitting(double micrometresPerPixel, double screenPixelsPerPixel, int maxScreenPixels)
{
	if (!(micrometresPerPixel > 0) || !(screenPixelsPerPixel > 0) || maxScreenPixels <= 0)
		return std::nullopt;
	const double screenPixelsPerMicrometre = screenPixelsPerPixel / micrometresPerPixel;
	const double longest = maxScreenPixels / screenPixelsPerMicrometre;
	// The power of ten at or below the longest length, then the largest of 5, 2, 1 times it that fits.
	const double decade = std::pow(10.0, std::floor(std::log10(longest)));
	double length = decade;
	for (const double step : { 5.0, 2.0 }) {
		if (step * decade <= longest) {
			length = step * decade;
			break;
		}
	}
	char label[32];
	if (length >= 1000)
		std::snprintf(label, sizeof label, "%g mm", length / 1000);
	else
		std::snprintf(label, sizeof label, "%g µm", length);
	return ScaleBar{ length, int(std::lround(length * screenPixelsPerMicrometre)), label };
}

} // namespace viewer
