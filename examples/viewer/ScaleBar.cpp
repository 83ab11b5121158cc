/*
 * Turns a picture's pixel size and zoom into a round scale length, then paints it with cairo. The
 * ScaleBar value is the link: fitting() settles length, pixel width and label, and draw() takes
 * them as given.
 */
#include "ScaleBar.h"

#include <cmath>
#include <cstdio>

namespace viewer {

std::optional<ScaleBar> ScaleBar::fitting(double micrometresPerPixel, double screenPixelsPerPixel, int maxScreenPixels)
{
	// Written as !(v > 0) so that NaN is turned away too; v <= 0 would let it through to the
	// logarithm.
	if (!(micrometresPerPixel > 0) || !(screenPixelsPerPixel > 0) || maxScreenPixels <= 0)
		return std::nullopt;
	const double screenPixelsPerMicrometre = screenPixelsPerPixel / micrometresPerPixel;
	const double longest = maxScreenPixels / screenPixelsPerMicrometre;
	// The power of ten at or below the longest length, then the largest of 5, 2, 1 times it that fits.
	const double decade = std::pow(10.0, std::floor(std::log10(longest)));
	// With 0.5 µm a pixel at zoom 1 and 150 pixels allowed, longest is 75 and decade 10; 5 × 10
	// fits, giving 50 µm over 100 pixels.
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

ScaleBar::Placement ScaleBar::draw(cairo_t *cairo, int left, int bottom) const
{
	constexpr int margin = 12, padding = 8, barHeight = 6, textHeight = 16;
	// The plate is 2 × 8 + 6 + 16 = 38 high, so bottom 100 puts its top at 50 and the bar at 74.
	const int plateX = left + margin, plateY = bottom - margin - 2 * padding - barHeight - textHeight;
	cairo_set_source_rgb(cairo, 0, 0, 0);
	cairo_rectangle(cairo, plateX, plateY, screenPixels + 2 * padding, 2 * padding + barHeight + textHeight);
	cairo_fill(cairo);
	cairo_set_source_rgb(cairo, 1, 1, 1);
	const int barX = plateX + padding, barY = plateY + padding + textHeight;
	cairo_rectangle(cairo, barX, barY, screenPixels, barHeight);
	cairo_fill(cairo);
	cairo_select_font_face(cairo, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
	cairo_set_font_size(cairo, 13);
	cairo_move_to(cairo, barX, barY - 4);
	cairo_show_text(cairo, label.c_str());
	return { barX, barY };
}

} // namespace viewer
