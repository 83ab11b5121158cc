#pragma once

#include <KXDeviceKit/Export.h>

#include <cstdint>
#include <optional>
#include <string>

namespace KXDeviceKit {

/// The microscope's status flags, the staflag register (RZDevice::Status).
struct KXDEVICEKIT_EXPORT RZDeviceStatus {
	bool isActive = false;
	bool isFinished = false;
	bool isForwarding = false;
	bool isFocusing = false;
	bool isLedOn = false;

	/// The flags of a staflag value, or nothing for a value of 32 or more. Bit 1 set means
	/// the LED is off.
	static std::optional<RZDeviceStatus> fromFlags(std::uint64_t flags);
	/// "🎚=⭕️, 👌=❌, ...".
	std::string debugDescription() const;

	bool operator==(const RZDeviceStatus &) const = default;
};

} // namespace KXDeviceKit
