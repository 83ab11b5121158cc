#pragma once

#include <KXDeviceKit/Export.h>
#include <KXDeviceKit/QD640Address.h>
#include <KXDeviceKit/QD640Packet.h>
#include <KXDeviceKit/QD640Values.h>

#include <KXBase/Data.h>
#include <KXSerial/PacketDescriptor.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace KXDeviceKit {

/// A readable attribute of the stage controller: a case with its payloads (an axis, an axis and
/// a motor mode, or an LED). A request package of one register read, or of none for the
/// combinations that have no register. Value type; compares, orders and hashes by case and
/// payloads.
class KXDEVICEKIT_EXPORT QD640Attribute
{
public:
	enum class Kind : std::uint8_t {
		minPosition,
		maxPosition,
		position,
		motorMode,
		speed,
		speedLevel,
		ledLevel,
		maxLedLevel,
		isActive,
		serialNumber,
		version,
		trayState,
		selectedAxis,
		led,
		ledCorner,
		ledCornerState,
		exposureLevel,
		lensType,
		totalSegment,
		currentSegment,
	};

	/// A decoded value: an integer (positions, speeds, levels, segments), a boolean (isActive,
	/// ledCornerState), text (serialNumber, version) or a case of a value enumeration.
	using Value = std::variant<bool, std::int64_t, std::string, QD640Axis, QD640MotorMode, QD640Led, QD640LedCorner,
				   QD640LensType, QD640TrayState>;

	static constexpr QD640Attribute minPosition(QD640Axis axis) { return { Kind::minPosition, axis }; }
	static constexpr QD640Attribute maxPosition(QD640Axis axis) { return { Kind::maxPosition, axis }; }
	static constexpr QD640Attribute position(QD640Axis axis) { return { Kind::position, axis }; }
	static constexpr QD640Attribute motorMode(QD640Axis axis) { return { Kind::motorMode, axis }; }
	static constexpr QD640Attribute speed(QD640Axis axis, QD640MotorMode mode) { return { Kind::speed, axis, mode }; }
	static constexpr QD640Attribute speedLevel(QD640Axis axis, QD640MotorMode mode)
	{
		return { Kind::speedLevel, axis, mode };
	}
	static constexpr QD640Attribute ledLevel(QD640Led led) { return { Kind::ledLevel, led }; }
	static constexpr QD640Attribute maxLedLevel(QD640Led led) { return { Kind::maxLedLevel, led }; }
	static constexpr QD640Attribute isActive() { return QD640Attribute(Kind::isActive); }
	static constexpr QD640Attribute serialNumber() { return QD640Attribute(Kind::serialNumber); }
	static constexpr QD640Attribute version() { return QD640Attribute(Kind::version); }
	static constexpr QD640Attribute trayState() { return QD640Attribute(Kind::trayState); }
	static constexpr QD640Attribute selectedAxis() { return QD640Attribute(Kind::selectedAxis); }
	static constexpr QD640Attribute led() { return QD640Attribute(Kind::led); }
	static constexpr QD640Attribute ledCorner() { return QD640Attribute(Kind::ledCorner); }
	static constexpr QD640Attribute ledCornerState() { return QD640Attribute(Kind::ledCornerState); }
	static constexpr QD640Attribute exposureLevel() { return QD640Attribute(Kind::exposureLevel); }
	static constexpr QD640Attribute lensType() { return QD640Attribute(Kind::lensType); }
	static constexpr QD640Attribute totalSegment() { return QD640Attribute(Kind::totalSegment); }
	static constexpr QD640Attribute currentSegment() { return QD640Attribute(Kind::currentSegment); }

	constexpr Kind kind() const { return kind_; }
	/// The axis payload of the per-axis cases.
	constexpr std::optional<QD640Axis> axis() const
	{
		return hasAxis() ? std::optional(static_cast<QD640Axis>(first_)) : std::nullopt;
	}
	/// The motor-mode payload of speed and speedLevel.
	constexpr std::optional<QD640MotorMode> mode() const
	{
		return kind_ == Kind::speed || kind_ == Kind::speedLevel ? std::optional(static_cast<QD640MotorMode>(second_))
									 : std::nullopt;
	}
	/// The LED payload of ledLevel and maxLedLevel.
	constexpr std::optional<QD640Led> illuminator() const
	{
		return kind_ == Kind::ledLevel || kind_ == Kind::maxLedLevel ? std::optional(static_cast<QD640Led>(first_))
									     : std::nullopt;
	}

	/// The register that is read for this attribute, or nothing for a combination without one
	/// (position of xy, z or zoom; anything of zoom; ...).
	std::optional<QD640Address> address() const;
	/// The request: one read packet, or none where the attribute has no register.
	std::vector<QD640Packet> packets() const;
	/// A new answer descriptor: at most 19 bytes that QD640Packet::isAnswer accepts and that
	/// name this attribute's register.
	KXSerial::PacketDescriptorPtr responseDescriptor() const;
	/// The answer unchanged: the descriptor has already vetted it.
	std::optional<KXBase::Data> resolve(const KXBase::Data &answer) const;
	/// The attribute whose value a frame of this register carries, or nothing.
	static std::optional<QD640Attribute> fromAddress(QD640Address address);
	/// Decodes the first answer frame of the list by this attribute's rule; nothing when the list
	/// is empty, the frame has no value or the value does not decode.
	std::optional<Value> value(const std::vector<KXBase::Data> &frames) const;

	/// "position(x)", "speed(z,normal)", "ledLevel(top)", "isActive".
	std::string description() const;

	constexpr auto operator<=>(const QD640Attribute &) const = default;

private:
	constexpr explicit QD640Attribute(Kind kind) : kind_(kind) {}
	constexpr QD640Attribute(Kind kind, QD640Axis axis, QD640MotorMode mode = QD640MotorMode::accel)
		: kind_(kind), first_(static_cast<std::uint8_t>(axis)),
		  second_(kind == Kind::speed || kind == Kind::speedLevel ? static_cast<std::uint8_t>(mode) : 0)
	{
	}
	constexpr QD640Attribute(Kind kind, QD640Led led) : kind_(kind), first_(static_cast<std::uint8_t>(led)) {}
	constexpr bool hasAxis() const { return kind_ <= Kind::speedLevel; }

	Kind kind_;
	/// The axis or LED raw value; 0 for the cases without payload.
	std::uint8_t first_ = 0;
	/// The motor mode raw value of speed and speedLevel, else 0.
	std::uint8_t second_ = 0;
};

/// The case name: "minPosition", ..., "currentSegment".
KXDEVICEKIT_EXPORT std::string_view toString(QD640Attribute::Kind kind);
/// The case of a case name, or nothing.
KXDEVICEKIT_EXPORT std::optional<QD640Attribute::Kind> qd640AttributeKindFromName(std::string_view name);
/// A value as text: integers in decimal, booleans as true/false, texts as they are, cases by name.
KXDEVICEKIT_EXPORT std::string toString(const QD640Attribute::Value &value);

} // namespace KXDeviceKit

template<>
struct std::hash<KXDeviceKit::QD640Attribute> {
	std::size_t operator()(const KXDeviceKit::QD640Attribute &attribute) const noexcept
	{
		const auto axis = attribute.axis();
		const auto mode = attribute.mode();
		const auto led = attribute.illuminator();
		std::size_t payload = axis ? static_cast<std::size_t>(*axis) : led ? static_cast<std::size_t>(*led)
										   : 0;
		if (mode)
			payload |= static_cast<std::size_t>(*mode) << 8;
		return std::hash<std::size_t>()(static_cast<std::size_t>(attribute.kind()) << 16 | payload);
	}
};
