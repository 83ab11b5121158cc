#pragma once

#include <KXDeviceKit/Export.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace KXDeviceKit {

/// The microscope's focus area (RZDevice::Area): a numbered one, all of the picture or the local
/// one.
class KXDEVICEKIT_EXPORT RZDeviceArea
{
public:
	enum class Kind {
		numbered,
		all,
		local
	};
	static constexpr std::int64_t allWireValue = 0x1A;
	static constexpr std::int64_t localWireValue = 0x1B;

	static constexpr RZDeviceArea area(std::int64_t number) { return RZDeviceArea(Kind::numbered, number); }
	static constexpr RZDeviceArea areaAll() { return RZDeviceArea(Kind::all, 0); }
	static constexpr RZDeviceArea areaLocal() { return RZDeviceArea(Kind::local, 0); }
	/// The area of an afarea register value.
	static constexpr RZDeviceArea fromWireValue(std::int64_t value)
	{
		return value == allWireValue ? areaAll() : value == localWireValue ? areaLocal()
										   : area(value);
	}

	constexpr Kind kind() const { return kind_; }
	/// n for area(n), else nothing.
	constexpr std::optional<std::int64_t> number() const
	{
		return kind_ == Kind::numbered ? std::optional(number_) : std::nullopt;
	}
	/// The afarea register value; area(26) and area(27) coincide with the two named areas.
	constexpr std::int64_t wireValue() const
	{
		return kind_ == Kind::all ? allWireValue : kind_ == Kind::local ? localWireValue
										: number_;
	}

	/// "area(5)", "areaAll", "areaLocal".
	std::string description() const;
	/// The area of a description, or nothing; area(n) takes 0-255.
	static std::optional<RZDeviceArea> named(std::string_view description);

	bool operator==(const RZDeviceArea &) const = default;

private:
	constexpr RZDeviceArea(Kind kind, std::int64_t number) : kind_(kind), number_(number) {}
	Kind kind_;
	std::int64_t number_;
};

} // namespace KXDeviceKit
