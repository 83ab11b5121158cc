#pragma once

#include <KXDeviceKit/Export.h>
#include <KXDeviceKit/QD640Address.h>

#include <KXBase/Data.h>
#include <KXSerial/PacketDescriptor.h>

#include <cstdint>
#include <optional>
#include <string>

namespace KXDeviceKit {

/// One request of the stage controller's register protocol: "@", mode digit, type digit, the
/// register as four upper-case hexadecimal digits, the value text if any, carriage return.
/// Also the reading of what the controller sends ("@", register, value, carriage return).
class KXDEVICEKIT_EXPORT QD640Packet
{
public:
	/// Kind of access; sent as the digit of its raw value.
	enum class Mode : std::int64_t {
		rw_mode_WriteValue,
		rw_mode_ReadValue,
		rw_mode_GetString,
		rw_mode_Maximum
	};
	/// Register space; sent as the digit of its raw value.
	enum class Type : std::int64_t {
		rw_type_Register,
		rw_type_InterEeprom,
		rw_type_ExterEeprom,
		rw_type_Variance,
		rw_type_WritCmd_GetVar,
		rw_type_Maximum
	};

	/// A received frame: its register and, for a frame of 14 to 19 characters, its value text.
	struct Answer {
		QD640Address address;
		std::optional<std::string> value;
		bool operator==(const Answer &) const = default;
	};

	/// The longest frame the controller sends.
	static constexpr std::size_t maximumFrameLength = 19;

	QD640Packet(Mode mode, Type type, QD640Address address, std::optional<std::string> value = std::nullopt)
		: mode_(mode), type_(type), address_(address), value_(std::move(value))
	{
	}

	Mode mode() const { return mode_; }
	Type type() const { return type_; }
	QD640Address address() const { return address_; }
	const std::optional<std::string> &value() const { return value_; }

	KXBase::Data data() const;

	/// Reads one received frame; nothing when it is not a frame of a known register.
	static std::optional<Answer> parseAnswer(const KXBase::Data &data);
	/// Whether the bytes are a frame that carries a value: the rule for answers to reads.
	static bool isAnswer(const KXBase::Data &candidate);
	/// A new descriptor of answers (at most 19 bytes that isAnswer accepts).
	static KXSerial::PacketDescriptorPtr answerDescriptor();
	/// A new descriptor of every frame ("@" ... carriage return, at most 19 bytes).
	static KXSerial::PacketDescriptorPtr frameDescriptor();

	bool operator==(const QD640Packet &) const = default;

private:
	Mode mode_;
	Type type_;
	QD640Address address_;
	std::optional<std::string> value_;
};

constexpr std::int64_t rawValue(QD640Packet::Mode mode) { return static_cast<std::int64_t>(mode); }
constexpr std::int64_t rawValue(QD640Packet::Type type) { return static_cast<std::int64_t>(type); }

} // namespace KXDeviceKit
