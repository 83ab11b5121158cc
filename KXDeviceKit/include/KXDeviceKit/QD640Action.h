#pragma once

#include <KXDeviceKit/Export.h>
#include <KXDeviceKit/QD640Packet.h>
#include <KXDeviceKit/QD640Values.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KXDeviceKit {

/// A command to the stage controller: a case with its payloads. A package of register writes
/// and commands that are written without an answer; some combinations (an axis without the
/// register, setSpeedLevel with accel) have no packet at all. Value type.
class KXDEVICEKIT_EXPORT QD640Action
{
public:
	enum class Kind : std::uint8_t {
		goForward,
		goBackward,
		stop,
		setPosition,
		setMinPosition,
		setMaxPosition,
		selectAxis,
		setMotorMode,
		setSpeed,
		setSpeedLevel,
		speedLevelUp,
		speedLevelDown,
		setLed,
		setLedLevel,
		ledLevelUp,
		ledLevelDown,
		setLedCorner,
		setLedCornerState,
		nextExposureLevel,
		lastExposureLevel,
		setLensType,
		resetHome,
		stopAllAxes,
		ejectTray,
		closeTray,
		toOrigin,
		restorePosition,
	};

	static QD640Action goForward(QD640Axis axis) { return withAxis(Kind::goForward, axis); }
	static QD640Action goBackward(QD640Axis axis) { return withAxis(Kind::goBackward, axis); }
	static QD640Action stop(QD640Axis axis) { return withAxis(Kind::stop, axis); }
	static QD640Action setPosition(QD640Axis axis, std::int64_t step)
	{
		return withAxis(Kind::setPosition, axis, {}, step);
	}
	static QD640Action setMinPosition(QD640Axis axis, std::int64_t step)
	{
		return withAxis(Kind::setMinPosition, axis, {}, step);
	}
	static QD640Action setMaxPosition(QD640Axis axis, std::int64_t step)
	{
		return withAxis(Kind::setMaxPosition, axis, {}, step);
	}
	static QD640Action selectAxis(QD640Axis axis) { return withAxis(Kind::selectAxis, axis); }
	static QD640Action setMotorMode(QD640Axis axis, QD640MotorMode mode)
	{
		return withAxis(Kind::setMotorMode, axis, mode);
	}
	static QD640Action setSpeed(QD640Axis axis, QD640MotorMode mode, std::int64_t speed)
	{
		return withAxis(Kind::setSpeed, axis, mode, speed);
	}
	static QD640Action setSpeedLevel(QD640Axis axis, QD640MotorMode mode, std::int64_t level)
	{
		return withAxis(Kind::setSpeedLevel, axis, mode, level);
	}
	/// true starts a continuous change, false stops it.
	static QD640Action speedLevelUp(QD640Axis axis, bool start)
	{
		return withAxis(Kind::speedLevelUp, axis, {}, {}, start);
	}
	static QD640Action speedLevelDown(QD640Axis axis, bool start)
	{
		return withAxis(Kind::speedLevelDown, axis, {}, {}, start);
	}
	static QD640Action setLed(QD640Led led) { return withLed(Kind::setLed, led); }
	static QD640Action setLedLevel(QD640Led led, std::int64_t level) { return withLed(Kind::setLedLevel, led, level); }
	/// true starts a continuous change, false stops it.
	static QD640Action ledLevelUp(QD640Led led, bool start) { return withLed(Kind::ledLevelUp, led, {}, start); }
	static QD640Action ledLevelDown(QD640Led led, bool start) { return withLed(Kind::ledLevelDown, led, {}, start); }
	static QD640Action setLedCorner(QD640LedCorner corner)
	{
		QD640Action action(Kind::setLedCorner);
		action.corner_ = corner;
		return action;
	}
	static QD640Action setLedCornerState(QD640LedCornerState state)
	{
		QD640Action action(Kind::setLedCornerState);
		action.cornerState_ = state;
		return action;
	}
	/// The key event of the exposure step: true presses the key, false releases it.
	static QD640Action nextExposureLevel(bool pressed) { return withFlag(Kind::nextExposureLevel, pressed); }
	static QD640Action lastExposureLevel(bool pressed) { return withFlag(Kind::lastExposureLevel, pressed); }
	static QD640Action setLensType(QD640LensType type)
	{
		QD640Action action(Kind::setLensType);
		action.lensType_ = type;
		return action;
	}
	static QD640Action resetHome() { return QD640Action(Kind::resetHome); }
	static QD640Action stopAllAxes() { return QD640Action(Kind::stopAllAxes); }
	static QD640Action ejectTray() { return QD640Action(Kind::ejectTray); }
	static QD640Action closeTray() { return QD640Action(Kind::closeTray); }
	static QD640Action toOrigin() { return QD640Action(Kind::toOrigin); }
	static QD640Action restorePosition() { return QD640Action(Kind::restorePosition); }

	Kind kind() const { return kind_; }
	/// The payloads; each is present exactly for the cases that carry it.
	std::optional<QD640Axis> axis() const { return axis_; }
	std::optional<QD640MotorMode> mode() const { return mode_; }
	std::optional<QD640Led> illuminator() const { return led_; }
	std::optional<QD640LedCorner> corner() const { return corner_; }
	std::optional<QD640LedCornerState> cornerState() const { return cornerState_; }
	std::optional<QD640LensType> lensType() const { return lensType_; }
	/// The step, speed or level of the set... cases.
	std::optional<std::int64_t> number() const { return number_; }
	/// The start/stop flag of the continuous cases, the key state of the exposure cases.
	std::optional<bool> flag() const { return flag_; }

	/// The packets written, in order: one, or none for a combination without register.
	std::vector<QD640Packet> packets() const;
	/// "goForward(x)", "setSpeed(y,accel,20)", "ejectTray".
	std::string description() const;

	bool operator==(const QD640Action &) const = default;

private:
	explicit QD640Action(Kind kind) : kind_(kind) {}
	static QD640Action withAxis(Kind kind, QD640Axis axis, std::optional<QD640MotorMode> mode = {},
				    std::optional<std::int64_t> number = {}, std::optional<bool> flag = {})
	{
		QD640Action action(kind);
		action.axis_ = axis;
		action.mode_ = mode;
		action.number_ = number;
		action.flag_ = flag;
		return action;
	}
	static QD640Action withLed(Kind kind, QD640Led led, std::optional<std::int64_t> number = {},
				   std::optional<bool> flag = {})
	{
		QD640Action action(kind);
		action.led_ = led;
		action.number_ = number;
		action.flag_ = flag;
		return action;
	}
	static QD640Action withFlag(Kind kind, bool flag)
	{
		QD640Action action(kind);
		action.flag_ = flag;
		return action;
	}

	Kind kind_;
	std::optional<QD640Axis> axis_;
	std::optional<QD640MotorMode> mode_;
	std::optional<QD640Led> led_;
	std::optional<QD640LedCorner> corner_;
	std::optional<QD640LedCornerState> cornerState_;
	std::optional<QD640LensType> lensType_;
	std::optional<std::int64_t> number_;
	std::optional<bool> flag_;
};

/// The case name: "goForward", ..., "restorePosition".
KXDEVICEKIT_EXPORT std::string_view toString(QD640Action::Kind kind);
/// The case of a case name, or nothing.
KXDEVICEKIT_EXPORT std::optional<QD640Action::Kind> qd640ActionKindFromName(std::string_view name);

} // namespace KXDeviceKit
