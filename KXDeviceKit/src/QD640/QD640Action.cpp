/*
 * Turns one action into the packets that carry it out, and into text for display. packets() picks
 * a register by kind: command() sends to it without a value, write() sends an eight-digit
 * hexadecimal value, and the exposure steps become key events instead. For the axis kinds the
 * register comes from the shared group tables, and an axis that lacks it yields an empty list
 * rather than an error. The kind and its payloads are only read here, and nothing is cached
 * between calls.
 */
#include <KXDeviceKit/QD640Action.h>

#include "QD640/QD640Registers.h"
#include "QD640/QD640Text.h"

#include <array>
#include <cstdio>

namespace KXDeviceKit {

namespace {

using Kind = QD640Action::Kind;
using Mode = QD640Packet::Mode;
using Type = QD640Packet::Type;
using qd640::CommandMember;
using qd640::Member;

// Indexed by the numeric value of Kind, so the order must match the enumeration. Inserting a kind
// in one place only would shift the names after it, in both toString() and the lookup by name.
constexpr std::array<std::string_view, 27> kindNames{
	"goForward",
	"goBackward",
	"stop",
	"setPosition",
	"setMinPosition",
	"setMaxPosition",
	"selectAxis",
	"setMotorMode",
	"setSpeed",
	"setSpeedLevel",
	"speedLevelUp",
	"speedLevelDown",
	"setLed",
	"setLedLevel",
	"ledLevelUp",
	"ledLevelDown",
	"setLedCorner",
	"setLedCornerState",
	"nextExposureLevel",
	"lastExposureLevel",
	"setLensType",
	"resetHome",
	"stopAllAxes",
	"ejectTray",
	"closeTray",
	"toOrigin",
	"restorePosition",
};

/// The key codes of the exposure steps, sent as key events.
constexpr std::int64_t nextExposureKey = 0x28;
constexpr std::int64_t lastExposureKey = 0x29;

// A command register needs no value: addressing it is the whole message.
std::vector<QD640Packet> command(std::optional<QD640Address> address)
{
	// A missing register becomes an empty list here, so the callers can pass a lookup straight in
	// without testing it.
	if (!address)
		return {};
	return { QD640Packet(Mode::rw_mode_WriteValue, Type::rw_type_WritCmd_GetVar, *address) };
}

// The value goes through hex8, so only its low 32 bits are sent: 500 becomes "000001F4" and -1
// becomes "FFFFFFFF".
std::vector<QD640Packet> write(std::optional<QD640Address> address, std::int64_t value)
{
	if (!address)
		return {};
	return { QD640Packet(Mode::rw_mode_WriteValue, Type::rw_type_Variance, *address, qd640::hex8(value)) };
}

/// The key event: "%04X" of the key state (1 pressed, 2 released), then "%04X" of the code.
std::vector<QD640Packet> keyboardPacket(std::int64_t code, bool pressed)
{
	char text[16];
	// Code 0x28 gives "00010028" when pressed and "00020028" when released. The mask keeps the
	// code at four digits, so the text stays eight characters long.
	std::snprintf(text, sizeof text, "%04X%04X", pressed ? 1u : 2u, static_cast<unsigned>(code & 0xFFFF));
	return { QD640Packet(Mode::rw_mode_WriteValue, Type::rw_type_Variance, QD640Address::pc_var_Set_KeyboardData,
			     text) };
}

/// The step registers (positions) exist only in the groups of single drives.
std::optional<QD640Address> stepRegister(QD640Axis axis, Member member)
{
	// Zoom needs no test here, because setRegister finds no group for it and returns nothing.
	if (axis == QD640Axis::xy || axis == QD640Axis::z)
		return std::nullopt;
	return qd640::setRegister(axis, member);
}

/// Go and stop commands are not sent to the combined xy drive.
std::optional<QD640Address> motionCommand(QD640Axis axis, CommandMember member)
{
	// The xy group does have a command block, so without this test commandRegister would return a
	// register for it. The speed level commands skip this function and do reach xy.
	if (axis == QD640Axis::xy)
		return std::nullopt;
	return qd640::commandRegister(axis, member);
}

QD640Address ledLevelRegister(QD640Led led)
{
	switch (led) {
	case QD640Led::top:
		return QD640Address::pc_var_Set_topLed_NowLevel;
	case QD640Led::bottom:
		return QD640Address::pc_var_Set_btmLed_NowLevel;
	case QD640Led::side:
		// Side leaves the switch and is answered by the final return, which also gives the
		// function a result on every path.
		break;
	}
	return QD640Address::pc_var_Set_sideLed_NowLevel;
}

/// The continuous LED commands: ContinueInc, ContinueDec, ContinueStop of each LED's block.
QD640Address ledContinueCommand(QD640Led led, std::int64_t offset)
{
	// Indexed by the LED's numeric value, so the order must follow QD640Led.
	constexpr std::array<std::int64_t, 3> bases{ 0x325, 0x320, 0x32A }; // top, bottom, side
	// The lookup result is dereferenced unchecked, so base plus offset must be a register of the
	// map. Offsets run from 0 to 2: bottom with offset 1 gives 0x321.
	return *qd640AddressFromRawValue(bases[static_cast<std::size_t>(led)] + offset);
}

} // namespace

/// Any thread.
std::vector<QD640Packet> QD640Action::packets() const
{
	// Each case dereferences the payloads its kind needs, so these must have been set when the
	// action was made; an unset one would be undefined behaviour.
	switch (kind_) {
	case Kind::goForward:
		return command(motionCommand(*axis_, CommandMember::GoForward));
	case Kind::goBackward:
		return command(motionCommand(*axis_, CommandMember::GoBackward));
	case Kind::stop:
		return command(motionCommand(*axis_, CommandMember::GoStop));
	case Kind::setPosition:
		return write(stepRegister(*axis_, Member::AssignStep), *number_);
	case Kind::setMinPosition:
		return write(stepRegister(*axis_, Member::MinStep), *number_);
	case Kind::setMaxPosition:
		return write(stepRegister(*axis_, Member::MaxStep), *number_);
	case Kind::selectAxis:
		// The register takes a selection code, which is a different numbering from the axis raw
		// value that indexes the group tables.
		return write(QD640Address::pc_var_Set_AxisMoveMode, selectionCode(*axis_));
	case Kind::setMotorMode:
		return write(qd640::setRegister(*axis_, Member::SteppingMode), rawValue(*mode_));
	case Kind::setSpeed:
		return write(qd640::setRegister(*axis_, qd640::speedMember(*mode_)), *number_);
	case Kind::setSpeedLevel:
		// The accel levels are read-only from the host's side.
		if (*mode_ == QD640MotorMode::accel)
			return {};
		return write(qd640::setRegister(*axis_, qd640::levelMember(*mode_)), *number_);
	case Kind::speedLevelUp:
		// The flag starts or ends a continuous change. Up and down end with the same stop command:
		// for x, up starts with 0x264, down with 0x265, and both stop with 0x266.
		return command(qd640::commandRegister(*axis_, *flag_ ? CommandMember::SpeedContinueInc
								     : CommandMember::SpeedContinueStop));
	case Kind::speedLevelDown:
		return command(qd640::commandRegister(*axis_, *flag_ ? CommandMember::SpeedContinueDec
								     : CommandMember::SpeedContinueStop));
	case Kind::setLed:
		return write(QD640Address::pc_var_Set_Led_LightType, rawValue(*led_));
	case Kind::setLedLevel:
		return write(ledLevelRegister(*led_), *number_);
	case Kind::ledLevelUp:
		// Offset 0 starts raising, 1 starts lowering, and 2 stops either.
		return command(ledContinueCommand(*led_, *flag_ ? 0 : 2));
	case Kind::ledLevelDown:
		return command(ledContinueCommand(*led_, *flag_ ? 1 : 2));
	case Kind::setLedCorner:
		return write(QD640Address::pc_var_Set_topLed_Direct, rawValue(*corner_));
	case Kind::setLedCornerState:
		return write(QD640Address::pc_var_Set_topLed_ActionControl, rawValue(*cornerState_));
	case Kind::nextExposureLevel:
		return keyboardPacket(nextExposureKey, *flag_);
	case Kind::lastExposureLevel:
		return keyboardPacket(lastExposureKey, *flag_);
	case Kind::setLensType:
		return write(QD640Address::pc_var_Set_LS_ObjectLensType, rawValue(*lensType_));
	case Kind::resetHome:
		return command(QD640Address::pc_cmd_Ctrl_GoResetHome);
	case Kind::stopAllAxes:
		return command(QD640Address::pc_cmd_Ctrl_GoStop);
	case Kind::ejectTray:
		return command(QD640Address::pc_cmd_Ctrl_GoTrayEject);
	case Kind::closeTray:
		return command(QD640Address::pc_cmd_Ctrl_GoTrayBacK);
	case Kind::toOrigin:
		return command(QD640Address::pc_cmd_Ctrl_GoHome);
	case Kind::restorePosition:
		return command(QD640Address::pc_cmd_Ctrl_GoRestore);
	}
	return {};
}

/// Any thread. The payloads in declaration order, comma-separated.
std::string QD640Action::description() const
{
	// Unset payloads are skipped, so one sequence serves all kinds: an action with axis, mode and
	// number reads as name(axis,mode,number), and one without payloads is the bare name.
	std::vector<std::string> payloads;
	if (axis_)
		payloads.emplace_back(toString(*axis_));
	if (led_)
		payloads.emplace_back(toString(*led_));
	if (corner_)
		payloads.emplace_back(toString(*corner_));
	if (cornerState_)
		payloads.emplace_back(toString(*cornerState_));
	if (lensType_)
		payloads.emplace_back(toString(*lensType_));
	if (mode_)
		payloads.emplace_back(toString(*mode_));
	if (number_)
		payloads.push_back(std::to_string(*number_));
	if (flag_)
		payloads.emplace_back(*flag_ ? "true" : "false");
	std::string text(toString(kind_));
	if (payloads.empty())
		return text;
	text += '(';
	for (std::size_t i = 0; i < payloads.size(); ++i) {
		if (i > 0)
			text += ',';
		text += payloads[i];
	}
	text += ')';
	return text;
}

std::string_view toString(QD640Action::Kind kind) { return kindNames[static_cast<std::size_t>(kind)]; }

// The inverse of toString() for kinds. The match is exact, including case, and an unknown name
// gives nothing.
std::optional<QD640Action::Kind> qd640ActionKindFromName(std::string_view name)
{
	for (std::size_t i = 0; i < kindNames.size(); ++i)
		if (kindNames[i] == name)
			return static_cast<QD640Action::Kind>(i);
	return std::nullopt;
}

} // namespace KXDeviceKit
