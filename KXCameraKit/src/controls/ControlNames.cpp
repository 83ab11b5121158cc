/*
 * Turns device labels into control names and adds what is known about those names from fixed
 * tables. The tables match exact names, so labels must pass through nameFromLabel() before the
 * lookups can find them.
 */
#include "ControlNames.h"

#include <algorithm>
#include <array>
#include <utility>

namespace KXCameraKit::Controls {

namespace {

struct Relation {
	std::string_view name;
	std::string_view unit;
	std::string_view autoControl;
};

// V4L2's names, which PipeWire's V4L2 nodes repeat in their descriptions.
constexpr std::array relations{
	Relation{ "exposure_time_absolute", "100 µs", "auto_exposure" },
	Relation{ "white_balance_temperature", "K", "white_balance_automatic" },
	Relation{ "focus_absolute", "", "focus_automatic_continuous" },
	Relation{ "gain", "", "gain_automatic" },
	Relation{ "hue", "", "hue_automatic" },
};

// Repeats the autoControl column above. A mode added there belongs here too, or
// CameraControls::apply() will not send it ahead of the value it governs.
constexpr std::array automaticModes{ std::string_view("auto_exposure"), std::string_view("white_balance_automatic"),
				     std::string_view("focus_automatic_continuous"), std::string_view("gain_automatic"),
				     std::string_view("hue_automatic") };

} // namespace

std::string nameFromLabel(std::string_view label)
{
	std::string name;
	bool gap = false;
	for (const char c : label) {
		const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
		if (!alnum) {
			// The '_' is only noted here and written before the next letter or digit, so a run
			// gives one and a trailing run none. While the name is empty nothing is noted: " Gain
			// (dB)" gives "gain_db".
			gap = !name.empty();
			continue;
		}
		if (gap)
			name += '_';
		gap = false;
		name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
	}
	return name;
}

void describeRelations(std::vector<CameraControl> &controls)
{
	auto has = [&](std::string_view name) {
		return std::any_of(controls.begin(), controls.end(), [&](const CameraControl &c) { return c.name == name; });
	};
	for (auto &control : controls) {
		for (const auto &relation : relations) {
			if (control.name != relation.name)
				continue;
			// What the backend already filled in is kept; the table only supplies what is empty.
			if (control.unit.empty())
				control.unit = relation.unit;
			if (control.autoControl.empty() && has(relation.autoControl))
				control.autoControl = relation.autoControl;
		}
	}
}

bool isAutomaticMode(std::string_view name)
{
	return std::find(automaticModes.begin(), automaticModes.end(), name) != automaticModes.end();
}

} // namespace KXCameraKit::Controls
