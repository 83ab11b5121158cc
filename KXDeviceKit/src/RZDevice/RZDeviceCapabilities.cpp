/*
 * Pairs capability flags with names; one table serves the lookup by name, the list of names and
 * the debug text.
 */
#include <KXDeviceKit/RZDeviceCapabilities.h>

#include <algorithm>
#include <array>

namespace KXDeviceKit {

namespace {

// The table order is the order of names in memberNames and debugDescription. A flag without a row
// cannot be found by name and does not show up in either result.
constexpr std::array<RZDeviceCapabilities::NamedMember, 7> capabilityNames{ {
	{ RZDeviceCapabilities::exposure, "exposure" },
	{ RZDeviceCapabilities::menu, "menu" },
	{ RZDeviceCapabilities::status, "status" },
	{ RZDeviceCapabilities::freeze, "freeze" },
	{ RZDeviceCapabilities::videoRatio, "videoRatio" },
	{ RZDeviceCapabilities::ledMode, "ledMode" },
	{ RZDeviceCapabilities::awbMod, "awbMod" },
} };

} // namespace

/// Any thread.
std::span<const RZDeviceCapabilities::NamedMember> RZDeviceCapabilities::namedMembers()
{
	return capabilityNames;
}

/// Any thread.
std::optional<RZDeviceCapabilities> RZDeviceCapabilities::memberNamed(std::string_view name)
{
	auto it = std::ranges::find(capabilityNames, name, &NamedMember::name);
	return it == capabilityNames.end() ? std::nullopt : std::optional(it->member);
}

/// Any thread.
std::vector<std::string_view> RZDeviceCapabilities::memberNames() const
{
	std::vector<std::string_view> names;
	for (const auto &[member, name] : capabilityNames)
		if (contains(member))
			names.push_back(name);
	return names;
}

/// Any thread.
std::string RZDeviceCapabilities::debugDescription() const
{
	std::string text = "[";
	for (std::string_view name : memberNames()) {
		// A length above 1 means a name already follows the bracket, so the first one gets no
		// comma: "[.menu, .status]", and "[]" for an empty set.
		if (text.size() > 1)
			text += ", ";
		text += ".";
		text += name;
	}
	return text + "]";
}

} // namespace KXDeviceKit
