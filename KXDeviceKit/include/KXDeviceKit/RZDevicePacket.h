#pragma once

#include <KXDeviceKit/Export.h>
#include <KXDeviceKit/RZDeviceAddress.h>

#include <KXBase/Data.h>

#include <cstdint>
#include <optional>
#include <string>

namespace KXDeviceKit {

/// One register request of the zoom microscope (RZDevice::Packet): its bytes are the mode
/// letter, the word as "%04X" and CR.
class KXDEVICEKIT_EXPORT RZDevicePacket
{
public:
	enum class Mode {
		readValue,
		readChar,
		writeValue
	};

	/// value: the byte to write (0-255), absent for reads.
	constexpr RZDevicePacket(Mode mode, RZDeviceAddress address, std::optional<std::int64_t> value = std::nullopt)
		: mode_(mode), address_(address), value_(value)
	{
	}

	constexpr Mode mode() const { return mode_; }
	constexpr RZDeviceAddress address() const { return address_; }
	constexpr std::optional<std::int64_t> value() const { return value_; }
	/// The request as text, CR included.
	std::string text() const;
	KXBase::Data data() const;

	bool operator==(const RZDevicePacket &) const = default;

private:
	Mode mode_;
	RZDeviceAddress address_;
	std::optional<std::int64_t> value_;
};

} // namespace KXDeviceKit
