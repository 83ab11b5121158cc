#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace viewer {

/// A measurement drawn on the picture, its points in the camera frame's pixels: a line (two
/// points), a rectangle (two opposite corners) or an angle (its vertex, then a point on each
/// arm). A plain value; any thread.
struct Measurement {
	enum class Kind {
		line,
		rectangle,
		angle
	};
	using Point = std::pair<double, double>;

	Kind kind = Kind::line;
	std::vector<Point> points;

	/// The points a complete measurement of the kind has.
	static std::size_t pointCount(Kind kind) { return kind == Kind::angle ? 3 : 2; }
	bool isComplete() const { return points.size() == pointCount(kind); }
	/// "line", "rectangle", "angle".
	static const char *name(Kind kind);

	/// A line's length, in µm for pixels of that size; nothing for another kind.
	std::optional<double> lengthMicrometres(double micrometresPerPixel) const;
	/// A rectangle's area in µm², its width and height in µm.
	std::optional<double> areaSquareMicrometres(double micrometresPerPixel) const;
	/// An angle's opening between its arms, 0 to 180 degrees; nothing while an arm has no length.
	std::optional<double> angleDegrees() const;
	/// What the measurement says: "1.234 mm", "56.7 µm × 12.3 µm = 697 µm²", "42.0°".
	std::string text(double micrometresPerPixel) const;
	/// The measurement as a JSON object, with its points in pixels and its values with their units.
	std::string json(double micrometresPerPixel) const;
};

/// A length in µm below a millimetre, in mm from there: "56.7 µm", "1.234 mm".
std::string lengthText(double micrometres);
/// An area in µm² below a square millimetre, in mm² from there.
std::string areaText(double squareMicrometres);
/// Every measurement as one JSON document, for a snapshot's text metadata.
std::string measurementsJson(const std::vector<Measurement> &measurements, double micrometresPerPixel);

} // namespace viewer
