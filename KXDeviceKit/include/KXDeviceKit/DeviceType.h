/*
 * Names the device kinds and converts them to and from their integer raw values, at compile time
 * where the arguments allow.
 */
#pragma once

#include <KXDeviceKit/Export.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace KXDeviceKit {

/// The kinds of device.
enum class DeviceType : std::int64_t {
	QD640 = 0,
	RZDevice = 1
};

/// Cases in declaration order.
inline constexpr std::array<DeviceType, 2> allDeviceTypes{ DeviceType::QD640, DeviceType::RZDevice };

// Checks the number before it becomes an enumerator: 1 gives RZDevice, while 2 or -1 gives
// nothing.
constexpr std::optional<DeviceType> deviceTypeFromRawValue(std::int64_t rawValue)
{
	switch (rawValue) {
	case 0:
		return DeviceType::QD640;
	case 1:
		return DeviceType::RZDevice;
	default:
		return std::nullopt;
	}
}

constexpr std::int64_t rawValue(DeviceType type) { return static_cast<std::int64_t>(type); }

constexpr std::string_view toString(DeviceType type)
{
	return type == DeviceType::QD640 ? "QD640" : "RZDevice";
}

} // namespace KXDeviceKit
