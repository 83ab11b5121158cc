#pragma once

#include <KXBase/CxxStandard.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace KXDeviceKit {

/// The motor groups of the stage; raw value = case index. `zoom` owns no register group.
enum class QD640Axis : std::int64_t {
	x,
	y,
	xy,
	sens,
	lens,
	tune,
	z,
	zoom
};
/// How a motor group drives its steps.
enum class QD640MotorMode : std::int64_t {
	accel,
	step,
	normal
};
/// The three LED illuminators.
enum class QD640Led : std::int64_t {
	top,
	bottom,
	side
};
/// The four corners of the top LED ring.
enum class QD640LedCorner : std::int64_t {
	topLeft,
	topRight,
	bottomLeft,
	bottomRight
};
/// What a write does to the selected LED corner.
enum class QD640LedCornerState : std::int64_t {
	off,
	on,
	toggle
};
/// The objective lens types of the turret.
enum class QD640LensType : std::int64_t {
	x4,
	x10,
	r1,
	x40,
	r2,
	r3
};
/// Where the sample tray is.
enum class QD640TrayState : std::int64_t {
	closed,
	ejecting,
	ejected,
	closing
};

/// Cases in declaration order.
inline constexpr std::array<QD640Axis, 8> allQD640Axes{ QD640Axis::x, QD640Axis::y, QD640Axis::xy,
							QD640Axis::sens, QD640Axis::lens, QD640Axis::tune,
							QD640Axis::z, QD640Axis::zoom };
// The length is written out, so a new case has to be added here and the count raised by hand. A
// case left off would still convert to a number but would not be found from that number or from
// its name.
inline constexpr std::array<QD640MotorMode, 3> allQD640MotorModes{ QD640MotorMode::accel, QD640MotorMode::step,
								   QD640MotorMode::normal };
inline constexpr std::array<QD640Led, 3> allQD640Leds{ QD640Led::top, QD640Led::bottom, QD640Led::side };
inline constexpr std::array<QD640LedCorner, 4> allQD640LedCorners{ QD640LedCorner::topLeft, QD640LedCorner::topRight,
								   QD640LedCorner::bottomLeft,
								   QD640LedCorner::bottomRight };
inline constexpr std::array<QD640LedCornerState, 3> allQD640LedCornerStates{ QD640LedCornerState::off,
									     QD640LedCornerState::on,
									     QD640LedCornerState::toggle };
// The order is that of the enum and not of rising magnification: r1 sits at index 2, so x40 has
// raw value 3.
inline constexpr std::array<QD640LensType, 6> allQD640LensTypes{ QD640LensType::x4, QD640LensType::x10,
								 QD640LensType::r1, QD640LensType::x40,
								 QD640LensType::r2, QD640LensType::r3 };
inline constexpr std::array<QD640TrayState, 4> allQD640TrayStates{ QD640TrayState::closed, QD640TrayState::ejecting,
								   QD640TrayState::ejected, QD640TrayState::closing };

namespace qd640_detail {

// Uses the raw value as an index, which is correct as long as the array lists the cases in
// declaration order and the enum counts from 0 without gaps.
template<typename E, std::size_t N>
constexpr std::optional<E> caseOfRawValue(const std::array<E, N> &cases, std::int64_t rawValue)
{
	// The range is tested while the value is still signed, because -1 cast to std::size_t would
	// become a huge index. With the eight axes, 7 gives zoom and 8 gives nothing.
	if (rawValue < 0 || rawValue >= static_cast<std::int64_t>(N))
		return std::nullopt;
	return cases[static_cast<std::size_t>(rawValue)];
}

// The toString overloads are declared further down. The unqualified call finds them at
// instantiation through the namespace of the enum, so an enum used here needs its toString in
// KXDeviceKit.
template<typename E, std::size_t N>
constexpr std::optional<E> caseOfName(const std::array<E, N> &cases, std::string_view name)
{
	// The comparison is exact, including case: "topLeft" finds its corner, while "TopLeft" runs
	// through all entries and gives nothing.
	for (E value : cases)
		if (toString(value) == name)
			return value;
	return std::nullopt;
}

} // namespace qd640_detail

// An enum class does not convert to an integer implicitly, hence one overload per enum. The cases
// carry no explicit numbers, so inserting or reordering one changes the values callers see.
constexpr std::int64_t rawValue(QD640Axis value) { return static_cast<std::int64_t>(value); }
constexpr std::int64_t rawValue(QD640MotorMode value) { return static_cast<std::int64_t>(value); }
constexpr std::int64_t rawValue(QD640Led value) { return static_cast<std::int64_t>(value); }
constexpr std::int64_t rawValue(QD640LedCorner value) { return static_cast<std::int64_t>(value); }
constexpr std::int64_t rawValue(QD640LedCornerState value) { return static_cast<std::int64_t>(value); }
constexpr std::int64_t rawValue(QD640LensType value) { return static_cast<std::int64_t>(value); }
constexpr std::int64_t rawValue(QD640TrayState value) { return static_cast<std::int64_t>(value); }

/// The case of a raw value, or nothing for a number outside the cases.
constexpr std::optional<QD640Axis> qd640AxisFromRawValue(std::int64_t value)
{
	return qd640_detail::caseOfRawValue(allQD640Axes, value);
}
constexpr std::optional<QD640MotorMode> qd640MotorModeFromRawValue(std::int64_t value)
{
	return qd640_detail::caseOfRawValue(allQD640MotorModes, value);
}
constexpr std::optional<QD640Led> qd640LedFromRawValue(std::int64_t value)
{
	return qd640_detail::caseOfRawValue(allQD640Leds, value);
}
constexpr std::optional<QD640LedCorner> qd640LedCornerFromRawValue(std::int64_t value)
{
	return qd640_detail::caseOfRawValue(allQD640LedCorners, value);
}
constexpr std::optional<QD640LedCornerState> qd640LedCornerStateFromRawValue(std::int64_t value)
{
	return qd640_detail::caseOfRawValue(allQD640LedCornerStates, value);
}
constexpr std::optional<QD640LensType> qd640LensTypeFromRawValue(std::int64_t value)
{
	return qd640_detail::caseOfRawValue(allQD640LensTypes, value);
}
constexpr std::optional<QD640TrayState> qd640TrayStateFromRawValue(std::int64_t value)
{
	return qd640_detail::caseOfRawValue(allQD640TrayStates, value);
}

/// The number by which the controller names an axis in its AxisMoveMode registers.
constexpr std::int64_t selectionCode(QD640Axis axis)
{
	// Indexed by raw value, so the entries follow the case order: x has raw value 0 and code 6, z
	// has raw value 6 and code 0. The codes are a permutation of 0 to 7, which keeps the reverse
	// lookup unambiguous.
	constexpr std::array<std::int64_t, 8> codes{ 6, 7, 5, 3, 1, 2, 0, 4 };
	return codes[static_cast<std::size_t>(axis)];
}

/// The axis with a selection code, or nothing for a number outside 0 to 7.
constexpr std::optional<QD640Axis> qd640AxisFromSelectionCode(std::int64_t code)
{
	// Searches through selectionCode instead of a second table, so both directions change
	// together. Code 5 passes x (6) and y (7) and stops at xy.
	for (QD640Axis axis : allQD640Axes)
		if (selectionCode(axis) == code)
			return axis;
	return std::nullopt;
}

/// The case names, as written in code.
constexpr std::string_view toString(QD640Axis value)
{
	// These spellings are also what the lookup by name accepts. The array is local, but the
	// returned view points at a string literal, which outlives the call.
	constexpr std::array<std::string_view, 8> names{ "x", "y", "xy", "sens", "lens", "tune", "z", "zoom" };
	// The index is not checked, so the value has to be a declared case; a number from outside
	// should first pass through qd640AxisFromRawValue.
	return names[static_cast<std::size_t>(value)];
}
constexpr std::string_view toString(QD640MotorMode value)
{
	constexpr std::array<std::string_view, 3> names{ "accel", "step", "normal" };
	return names[static_cast<std::size_t>(value)];
}
constexpr std::string_view toString(QD640Led value)
{
	constexpr std::array<std::string_view, 3> names{ "top", "bottom", "side" };
	return names[static_cast<std::size_t>(value)];
}
constexpr std::string_view toString(QD640LedCorner value)
{
	constexpr std::array<std::string_view, 4> names{ "topLeft", "topRight", "bottomLeft", "bottomRight" };
	return names[static_cast<std::size_t>(value)];
}
constexpr std::string_view toString(QD640LedCornerState value)
{
	constexpr std::array<std::string_view, 3> names{ "off", "on", "toggle" };
	return names[static_cast<std::size_t>(value)];
}
constexpr std::string_view toString(QD640LensType value)
{
	constexpr std::array<std::string_view, 6> names{ "x4", "x10", "r1", "x40", "r2", "r3" };
	return names[static_cast<std::size_t>(value)];
}
constexpr std::string_view toString(QD640TrayState value)
{
	constexpr std::array<std::string_view, 4> names{ "closed", "ejecting", "ejected", "closing" };
	return names[static_cast<std::size_t>(value)];
}

/// The case of a case name ("bottomLeft"), or nothing; for command lines and scripts.
constexpr std::optional<QD640Axis> qd640AxisFromName(std::string_view name)
{
	return qd640_detail::caseOfName(allQD640Axes, name);
}
constexpr std::optional<QD640MotorMode> qd640MotorModeFromName(std::string_view name)
{
	return qd640_detail::caseOfName(allQD640MotorModes, name);
}
// Names are resolved within one enum: "top" is an illuminator here, but the corner lookup gives
// nothing for it.
constexpr std::optional<QD640Led> qd640LedFromName(std::string_view name)
{
	return qd640_detail::caseOfName(allQD640Leds, name);
}
constexpr std::optional<QD640LedCorner> qd640LedCornerFromName(std::string_view name)
{
	return qd640_detail::caseOfName(allQD640LedCorners, name);
}
constexpr std::optional<QD640LedCornerState> qd640LedCornerStateFromName(std::string_view name)
{
	return qd640_detail::caseOfName(allQD640LedCornerStates, name);
}
constexpr std::optional<QD640LensType> qd640LensTypeFromName(std::string_view name)
{
	return qd640_detail::caseOfName(allQD640LensTypes, name);
}
// The whole word has to match, so "ejecting" and "ejected" stay distinct and "eject" gives
// nothing.
constexpr std::optional<QD640TrayState> qd640TrayStateFromName(std::string_view name)
{
	return qd640_detail::caseOfName(allQD640TrayStates, name);
}

} // namespace KXDeviceKit
