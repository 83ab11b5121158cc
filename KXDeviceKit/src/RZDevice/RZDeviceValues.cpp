/*
 * Holds the fixed tables that tie models, lens types, modes and menu actions to codes, names and
 * capabilities, with the lookups over them. Conversions from text or raw numbers give nothing for
 * unknown input, while those from an enum value index a table without a check. The name and
 * feature tables work by position: the place of an entry must equal the raw value of its case, so
 * a case added or moved in an enum needs the same change here.
 */
#include <KXDeviceKit/RZDevice.h>

#include <algorithm>

namespace KXDeviceKit {

namespace {

using Model = RZDevice::Model;
using Capabilities = RZDevice::Capabilities;

struct ModelCode {
	std::string_view code;
	Model model;
};

// Several codes may lead to one model, as the two for RZ33 do, so this table cannot be indexed by
// Model.
constexpr std::array<ModelCode, 6> modelCodes{ {
	{ "RZ31TW0100", Model::RZ31 },
	{ "RZ31TW01A0", Model::RZ31A },
	{ "RZ33TW0100", Model::RZ33 },
	{ "RZ33TW01A0", Model::RZ33 },
	{ "RZ45TW0100", Model::RZ45 },
	{ "RZ47TW0100", Model::RZ47 },
} };

struct ModelFeatures {
	std::string_view description;
	Capabilities capabilities;
};

// Indexed by Model.
constexpr std::array<ModelFeatures, 5> modelFeatures{ {
	{ "RZ31/RZ41", { Capabilities::menu, Capabilities::status, Capabilities::freeze } },
	{ "RZ31A", { Capabilities::exposure, Capabilities::menu, Capabilities::status, Capabilities::freeze } },
	{ "RZ33", { Capabilities::exposure, Capabilities::videoRatio } },
	{ "RZ45", { Capabilities::exposure, Capabilities::menu, Capabilities::freeze } },
	{ "RZ47",
	  { Capabilities::menu, Capabilities::status, Capabilities::freeze, Capabilities::ledMode, Capabilities::awbMod } },
} };

// Case names, indexed by raw value. "auto" is a reserved word in C++, so the cases are named
// automatic; the names stay those of the protocol.
constexpr std::array<std::string_view, 5> modelNames{ "RZ31", "RZ31A", "RZ33", "RZ45", "RZ47" };
// Used for output alone here; unlike the names of modes and menu actions, these have no lookup by
// name in this code.
constexpr std::array<std::string_view, 4> lensTypeNames{ "x4", "x10", "fl", "flc" };
constexpr std::array<std::string_view, 7> ledModeNames{ "all", "mode1", "mode2", "mode3", "mode4", "mode5", "auto" };
constexpr std::array<std::string_view, 3> focusModeNames{ "none", "once", "auto" };
constexpr std::array<std::string_view, 5> menuActionNames{ "enter", "up", "left", "right", "down" };

// The value must be a real case of the enum: a number cast to it without a check could index past
// the table. The functions ending in FromRawValue refuse such numbers.
template<typename Enum, std::size_t count>
std::string_view nameOf(const std::array<std::string_view, count> &names, Enum value)
{
	return names[static_cast<std::size_t>(value)];
}

// The reverse of nameOf: the index of the match becomes the raw value, so "left" in
// menuActionNames, at index 2, becomes the action with raw value 2. The comparison is exact and
// respects case.
template<typename Enum, std::size_t count>
std::optional<Enum> caseNamed(const std::array<std::string_view, count> &names, std::string_view name)
{
	auto it = std::ranges::find(names, name);
	if (it == names.end())
		return std::nullopt;
	return static_cast<Enum>(it - names.begin());
}

// Searches a list of cases instead of casting, so a number that belongs to none of them gives
// nothing, even if it lies between two valid ones.
template<typename Enum, std::size_t count>
std::optional<Enum> caseOfRawValue(const std::array<Enum, count> &cases, std::int64_t rawValue)
{
	auto it = std::ranges::find(cases, rawValue, [](Enum value) { return static_cast<std::int64_t>(value); });
	return it == cases.end() ? std::nullopt : std::optional(*it);
}

} // namespace

/// The model of a serial-number code, ignoring case. Any thread.
std::optional<RZDevice::Model> RZDevice::modelForSerialNumber(std::string_view serialNumber)
{
	std::string upper(serialNumber);
	// Converts a to z by hand, which leaves the result independent of the locale and other bytes
	// untouched.
	std::ranges::transform(upper, upper.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
	// The whole text must match: "rz31tw01a0" finds RZ31A, but a code with further characters
	// after it finds nothing.
	auto it = std::ranges::find(modelCodes, std::string_view(upper), &ModelCode::code);
	return it == modelCodes.end() ? std::nullopt : std::optional(it->model);
}

/// Any thread.
std::string_view RZDevice::description(Model model)
{
	return modelFeatures[static_cast<std::size_t>(model)].description;
}

/// Any thread.
std::string_view RZDevice::name(Model model)
{
	return nameOf(modelNames, model);
}

/// Any thread.
std::optional<RZDevice::Model> RZDevice::modelNamed(std::string_view name)
{
	return caseNamed<Model>(modelNames, name);
}

/// Any thread.
RZDevice::Capabilities RZDevice::capabilities(Model model)
{
	return modelFeatures[static_cast<std::size_t>(model)].capabilities;
}

/// Any thread.
std::optional<RZDevice::LensType> RZDevice::lensTypeFromRawValue(std::int64_t rawValue)
{
	return caseOfRawValue(allLensTypes, rawValue);
}

/// Any thread.
std::optional<RZDevice::LedMode> RZDevice::ledModeFromRawValue(std::int64_t rawValue)
{
	return caseOfRawValue(allLedModes, rawValue);
}

/// Any thread.
std::optional<RZDevice::FocusMode> RZDevice::focusModeFromRawValue(std::int64_t rawValue)
{
	return caseOfRawValue(allFocusModes, rawValue);
}

/// Any thread.
std::optional<RZDevice::MenuAction> RZDevice::menuActionFromRawValue(std::int64_t rawValue)
{
	return caseOfRawValue(allMenuActions, rawValue);
}

/// Any thread.
std::string_view RZDevice::name(LensType lensType)
{
	return nameOf(lensTypeNames, lensType);
}

/// Any thread.
std::string_view RZDevice::name(LedMode mode)
{
	return nameOf(ledModeNames, mode);
}

/// Any thread.
std::optional<RZDevice::LedMode> RZDevice::ledModeNamed(std::string_view name)
{
	return caseNamed<LedMode>(ledModeNames, name);
}

/// Any thread.
std::string_view RZDevice::name(FocusMode mode)
{
	return nameOf(focusModeNames, mode);
}

/// Any thread.
std::optional<RZDevice::FocusMode> RZDevice::focusModeNamed(std::string_view name)
{
	return caseNamed<FocusMode>(focusModeNames, name);
}

/// Any thread.
std::string_view RZDevice::name(MenuAction key)
{
	return nameOf(menuActionNames, key);
}

/// Any thread.
std::optional<RZDevice::MenuAction> RZDevice::menuActionNamed(std::string_view name)
{
	return caseNamed<MenuAction>(menuActionNames, name);
}

} // namespace KXDeviceKit
