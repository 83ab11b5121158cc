#pragma once

#include <KXDeviceKit/Export.h>

#include <KXBase/OptionSet.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace KXDeviceKit {

/// Features of a microscope model, as an option set (RZDevice::Capabilities).
class KXDEVICEKIT_EXPORT RZDeviceCapabilities : public KXBase::OptionSet<RZDeviceCapabilities, std::int64_t>
{
public:
	using OptionSet::OptionSet;

	static const RZDeviceCapabilities exposure;
	static const RZDeviceCapabilities menu;
	static const RZDeviceCapabilities status;
	static const RZDeviceCapabilities freeze;
	static const RZDeviceCapabilities videoRatio;
	static const RZDeviceCapabilities ledMode;
	static const RZDeviceCapabilities awbMod;

	struct NamedMember;
	/// Every member with its name ("exposure", "menu", ...), in bit order.
	static std::span<const NamedMember> namedMembers();
	/// The member of a name, or nothing.
	static std::optional<RZDeviceCapabilities> memberNamed(std::string_view name);
	/// The names of the members that are set, in bit order.
	std::vector<std::string_view> memberNames() const;
	/// "[.menu, .status]": the members that are set, in bit order.
	std::string debugDescription() const;
};

struct RZDeviceCapabilities::NamedMember {
	RZDeviceCapabilities member;
	std::string_view name;
};

inline constexpr RZDeviceCapabilities RZDeviceCapabilities::exposure{ 1 };
inline constexpr RZDeviceCapabilities RZDeviceCapabilities::menu{ 2 };
inline constexpr RZDeviceCapabilities RZDeviceCapabilities::status{ 4 };
inline constexpr RZDeviceCapabilities RZDeviceCapabilities::freeze{ 8 };
inline constexpr RZDeviceCapabilities RZDeviceCapabilities::videoRatio{ 16 };
inline constexpr RZDeviceCapabilities RZDeviceCapabilities::ledMode{ 32 };
inline constexpr RZDeviceCapabilities RZDeviceCapabilities::awbMod{ 64 };

} // namespace KXDeviceKit
