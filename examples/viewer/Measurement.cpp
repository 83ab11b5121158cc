/*
 * Computes lengths, areas and angles from points in pixels and writes them as display text or
 * JSON. Each value function answers only for its own kind with all points present, so text() and
 * json() try all three and at most one applies. An incomplete measurement therefore gives empty
 * text, and JSON with points but no value.
 */
#include "Measurement.h"

#include <cmath>
#include <cstdio>
#include <numbers>

namespace viewer {

namespace {

// The format must take exactly one double; a result beyond 47 bytes is cut.
std::string number(const char *format, double value)
{
	char text[48];
	std::snprintf(text, sizeof text, format, value);
	return text;
}

} // namespace

const char *Measurement::name(Kind kind)
{
	switch (kind) {
	case Kind::line:
		return "line";
	case Kind::rectangle:
		return "rectangle";
	case Kind::angle:
		return "angle";
	}
	// Reached only by a value outside the enumeration.
	return "";
}

std::optional<double> Measurement::lengthMicrometres(double micrometresPerPixel) const
{
	if (kind != Kind::line || !isComplete())
		return std::nullopt;
	return std::hypot(points[1].first - points[0].first, points[1].second - points[0].second) * micrometresPerPixel;
}

std::optional<double> Measurement::areaSquareMicrometres(double micrometresPerPixel) const
{
	if (kind != Kind::rectangle || !isComplete())
		return std::nullopt;
	// Absolute differences let the two corners come in any order; the scale applies once to each
	// side.
	return std::abs(points[1].first - points[0].first) * std::abs(points[1].second - points[0].second) *
	       micrometresPerPixel * micrometresPerPixel;
}

std::optional<double> Measurement::angleDegrees() const
{
	if (kind != Kind::angle || !isComplete())
		return std::nullopt;
	// Both arms start at the vertex, points[0]. Arms (1, 0) and (0, 2) give a cross product of 2
	// and a dot product of 0, so 90°.
	const double ax = points[1].first - points[0].first, ay = points[1].second - points[0].second;
	const double bx = points[2].first - points[0].first, by = points[2].second - points[0].second;
	if (std::hypot(ax, ay) == 0 || std::hypot(bx, by) == 0)
		return std::nullopt;
	// atan2 of the cross and dot products: exact near 0° and 180°, where acos is not.
	return std::abs(std::atan2(ax * by - ay * bx, ax * bx + ay * by)) * 180 / std::numbers::pi;
}

std::string lengthText(double micrometres)
{
	// The unit is chosen before rounding, so 999.96 reads "1000.0 µm".
	return micrometres < 1000 ? number("%.1f µm", micrometres) : number("%.3f mm", micrometres / 1000);
}

std::string areaText(double squareMicrometres)
{
	return squareMicrometres < 1e6 ? number("%.0f µm²", squareMicrometres) : number("%.4f mm²", squareMicrometres / 1e6);
}

std::string Measurement::text(double micrometresPerPixel) const
{
	if (const auto length = lengthMicrometres(micrometresPerPixel))
		return lengthText(*length);
	// Each side and the area choose their own unit: 1200 by 50 µm reads "1.200 mm × 50.0 µm =
	// 60000 µm²".
	if (const auto area = areaSquareMicrometres(micrometresPerPixel))
		return lengthText(std::abs(points[1].first - points[0].first) * micrometresPerPixel) + " × " +
		       lengthText(std::abs(points[1].second - points[0].second) * micrometresPerPixel) + " = " + areaText(*area);
	if (const auto angle = angleDegrees())
		return number("%.1f°", *angle);
	return "";
}

std::string Measurement::json(double micrometresPerPixel) const
{
	// ASCII only, the units' signs escaped: a PNG text holds Latin-1.
	std::string text = std::string("{\"kind\":\"") + name(kind) + "\",\"points\":[";
	for (std::size_t index = 0; index < points.size(); ++index)
		text += std::string(index ? "," : "") + "[" + number("%.2f", points[index].first) + "," +
			number("%.2f", points[index].second) + "]";
	text += "],\"pointUnit\":\"px\"";
	if (const auto length = lengthMicrometres(micrometresPerPixel))
		text += ",\"length\":" + number("%.3f", *length) + ",\"unit\":\"\\u00b5m\"";
	if (const auto area = areaSquareMicrometres(micrometresPerPixel))
		text += ",\"area\":" + number("%.3f", *area) + ",\"unit\":\"\\u00b5m\\u00b2\"";
	if (const auto angle = angleDegrees())
		text += ",\"angle\":" + number("%.3f", *angle) + ",\"unit\":\"\\u00b0\"";
	return text + "}";
}

std::string measurementsJson(const std::vector<Measurement> &measurements, double micrometresPerPixel)
{
	// With no measurements the array is empty but the document is still complete.
	std::string text = "{\"micrometresPerPixel\":" + number("%.6f", micrometresPerPixel) + ",\"measurements\":[";
	for (std::size_t index = 0; index < measurements.size(); ++index)
		text += (index ? "," : "") + measurements[index].json(micrometresPerPixel);
	return text + "]}";
}

} // namespace viewer
