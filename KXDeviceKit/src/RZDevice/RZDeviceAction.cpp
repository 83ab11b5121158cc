/*
 * Turns a device action into the register writes that carry it out, and names the attributes that
 * should be polled afterwards. A constant table holds one row per kind with its text name, key
 * codes and a form that says how they are used; the name lookups read it in both directions.
 * packets() checks the payload's range first, then builds the kinds with special payloads itself
 * and leaves the others to the row's form. RZDevice::performAction() starts an updater for each
 * attribute in refreshList(). Nothing here keeps mutable state, and the payload must hold the type
 * that the kind expects, because std::get throws otherwise.
 */
#include <KXDeviceKit/RZDevice.h>

#include <algorithm>

namespace KXDeviceKit {

namespace {

using Action = RZDevice::Action;
using Address = RZDevice::Address;
using Area = RZDevice::Area;
using Attribute = RZDevice::Attribute;
using FocusMode = RZDevice::FocusMode;
using Kind = Action::Kind;
using LedMode = RZDevice::LedMode;
using MenuAction = RZDevice::MenuAction;
using Packet = RZDevice::Packet;

// Key codes: 0x40 + key number presses a key, 0x80 + key number releases it.
struct KeyAction {
	// Repeats the row's position so that the order of the table can be checked at compile time.
	Kind kind;
	// Serves both name() and kindNamed(), so it has to be unique: the search stops at the first
	// match.
	std::string_view name;
	enum class Form {
		single, ///< writes `press` (goto writes its target registers first)
		chosen, ///< writes `press` for a true payload, `release` for false
		pair, ///< writes `press` then `release` (focus adds the mode to both)
		setting, ///< writes a setting register, or menu keys (see packets())
	} form;
	// Zero in the setting rows, whose codes or values packets() takes from elsewhere.
	std::int64_t press;
	// Zero in the single and setting rows, where packets() does not read it.
	std::int64_t release;
};

// Indexed by Kind.
constexpr std::array<KeyAction, 22> keyActions{ {
	{ Kind::goTo, "goto", KeyAction::Form::single, 0x6E, 0 },
	{ Kind::zoomIn, "zoomIn", KeyAction::Form::chosen, 0x50, 0x90 },
	{ Kind::zoomOut, "zoomOut", KeyAction::Form::chosen, 0x51, 0x91 },
	{ Kind::stepZoomIn, "stepZoomIn", KeyAction::Form::chosen, 0x52, 0x92 },
	{ Kind::stepZoomOut, "stepZoomOut", KeyAction::Form::chosen, 0x53, 0x93 },
	{ Kind::ledLevelUp, "ledLevelUp", KeyAction::Form::chosen, 0x5A, 0x9A },
	{ Kind::ledLevelDown, "ledLevelDown", KeyAction::Form::chosen, 0x5B, 0x9B },
	{ Kind::setFocusArea, "setFocusArea", KeyAction::Form::setting, 0, 0 },
	{ Kind::focus, "focus", KeyAction::Form::pair, 0x54, 0x94 },
	{ Kind::menu, "menu", KeyAction::Form::setting, 0, 0 },
	{ Kind::setLedMode, "setLedMode", KeyAction::Form::setting, 0, 0 },
	{ Kind::resetMotor, "resetMotor", KeyAction::Form::single, 0x5E, 0 },
	{ Kind::toggleLed, "toggleLed", KeyAction::Form::single, 0x59, 0 },
	{ Kind::stopFocus, "stopFocus", KeyAction::Form::pair, 0x58, 0x98 },
	{ Kind::freeze, "freeze", KeyAction::Form::single, 0x6B, 0 },
	{ Kind::nextExposureLevel, "nextExposureLevel", KeyAction::Form::single, 0x66, 0 },
	{ Kind::lastExposureLevel, "lastExposureLevel", KeyAction::Form::single, 0x67, 0 },
	{ Kind::sharpness, "sharpness", KeyAction::Form::single, 0x6A, 0 },
	{ Kind::awb, "awb", KeyAction::Form::single, 0x6C, 0 },
	{ Kind::nextDisplayedInfo, "nextDisplayedInfo", KeyAction::Form::single, 0x68, 0 },
	{ Kind::nextStatus, "nextStatus", KeyAction::Form::single, 0xE8, 0 }, // outside the pattern
	{ Kind::videoRatio, "videoRatio", KeyAction::Form::single, 0x69, 0 },
} };

// Compares the rows with allKinds one by one. A row inserted or moved out of order stops the build
// instead of making an action press another key.
constexpr bool indexedByKind()
{
	for (std::size_t i = 0; i < keyActions.size(); ++i)
		if (keyActions[i].kind != Action::allKinds[i])
			return false;
	return true;
}
static_assert(indexedByKind());

// Uses the enumerator's number as the index, without a range check, so the kind must have a row.
const KeyAction &keyAction(Kind kind)
{
	return keyActions[static_cast<std::size_t>(kind)];
}

Packet write(RZDevice::Address address, std::int64_t value)
{
	return Packet(Packet::Mode::writeValue, address, value);
}

// Presses and releases go to the same register, so the order of the packets is what makes a key
// stroke.
Packet key(std::int64_t code)
{
	return write(RZDevice::Address::keyco, code);
}

/// The menu keys' press codes; their key numbers (up 1, down 2, left 3, right 4) do not follow
/// the case order. Enter has a single code.
constexpr std::int64_t menuPressCode(RZDevice::MenuAction menuKey)
{
	switch (menuKey) {
	case RZDevice::MenuAction::enter:
		return 0x4C;
	case RZDevice::MenuAction::up:
		return 0x41;
	case RZDevice::MenuAction::down:
		return 0x42;
	case RZDevice::MenuAction::left:
		return 0x43;
	case RZDevice::MenuAction::right:
		return 0x44;
	}
	return 0;
}

// Distance from a press code to its release code: up is pressed with 0x41 and released with 0x81.
constexpr std::int64_t releaseOffset = 0x40;

} // namespace

/// Any thread.
std::string_view RZDeviceAction::name(Kind kind)
{
	return keyAction(kind).name;
}

/// Any thread.
std::optional<RZDeviceAction::Kind> RZDeviceAction::kindNamed(std::string_view name)
{
	// The match is exact, including case; an unknown name gives nothing.
	auto it = std::ranges::find(keyActions, name, &KeyAction::name);
	return it == keyActions.end() ? std::nullopt : std::optional(it->kind);
}

/// Any thread.
std::string RZDeviceAction::description() const
{
	std::string text(name());
	struct Describe {
		// std::visit needs an overload for every alternative, even though the caller below skips
		// the empty payload.
		std::string operator()(std::monostate) const { return {}; }
		std::string operator()(std::int64_t number) const { return std::to_string(number); }
		std::string operator()(bool press) const { return press ? "true" : "false"; }
		std::string operator()(const Area &area) const { return area.description(); }
		std::string operator()(FocusMode mode) const { return std::string(RZDevice::name(mode)); }
		std::string operator()(MenuAction menuKey) const { return std::string(RZDevice::name(menuKey)); }
		std::string operator()(LedMode mode) const { return std::string(RZDevice::name(mode)); }
	};
	// A goto to 300 reads "goto(300)"; an action without a payload is just its name.
	if (!std::holds_alternative<std::monostate>(payload_))
		text += "(" + std::visit(Describe(), payload_) + ")";
	return text;
}

/// Any thread.
bool RZDeviceAction::isValid() const
{
	if (kind_ == Kind::goTo) {
		std::int64_t position = std::get<std::int64_t>(payload_);
		// The position is sent as two bytes, so 0xFFFF is the largest that fits.
		return position >= 0 && position <= 0xFFFF;
	}
	if (kind_ == Kind::setFocusArea) {
		auto number = std::get<Area>(payload_).number();
		// An area without a number passes; a number has to fit in one byte.
		return !number || (*number >= 0 && *number <= 0xFF);
	}
	return true;
}

/// An out-of-range payload would spill into the register byte of the word and write another
/// register, so an action that is not valid writes nothing. Any thread.
std::vector<RZDevicePacket> RZDeviceAction::packets() const
{
	if (!isValid())
		return {};
	const KeyAction &entry = keyAction(kind_);
	switch (kind_) {
	case Kind::goTo: {
		std::int64_t position = std::get<std::int64_t>(payload_);
		// The high byte, the low byte and then the key: 0x1234 is written as 0x12 and 0x34,
		// followed by 0x6E. The key goes last so that both halves of the target are in place when
		// it is pressed.
		return { write(Address::assignPosH, position >> 8), write(Address::assignPosL, position & 0xFF),
			 key(entry.press) };
	}
	case Kind::setFocusArea:
		return { write(Address::afarea, std::get<Area>(payload_).wireValue()) };
	case Kind::setLedMode:
		return { write(Address::ledMode, static_cast<std::int64_t>(std::get<LedMode>(payload_))) };
	case Kind::menu: {
		MenuAction menuKey = std::get<MenuAction>(payload_);
		std::int64_t press = menuPressCode(menuKey);
		// Enter has no release code, so adding the offset would send a code that the key does not
		// have.
		if (menuKey == MenuAction::enter)
			return { key(press) };
		return { key(press), key(press + releaseOffset) };
	}
	case Kind::focus: {
		// The mode's enumerator value is added to both codes, so renumbering FocusMode changes
		// which keys are pressed.
		std::int64_t mode = static_cast<std::int64_t>(std::get<FocusMode>(payload_));
		return { key(entry.press + mode), key(entry.release + mode) };
	}
	default:
		break;
	}
	switch (entry.form) {
	case KeyAction::Form::single:
		return { key(entry.press) };
	case KeyAction::Form::chosen:
		// For zoomIn, true sends 0x50 and false sends 0x90, so a held key takes two actions.
		return { key(std::get<bool>(payload_) ? entry.press : entry.release) };
	case KeyAction::Form::pair:
		return { key(entry.press), key(entry.release) };
	// The kinds of this form have already returned from the switch above.
	case KeyAction::Form::setting:
		break;
	}
	return {};
}

/// Any thread.
std::vector<RZDeviceAttribute> RZDeviceAction::refreshList() const
{
	switch (kind_) {
	case Kind::goTo:
	case Kind::focus:
	case Kind::resetMotor:
		return { Attribute::position };
	case Kind::zoomIn:
	case Kind::zoomOut:
	case Kind::stepZoomIn:
	case Kind::stepZoomOut:
		// Releasing a zoom key stops the motor where the running updater already looks.
		if (std::get<bool>(payload_))
			return { Attribute::position };
		// An entry here would make performAction() replace the running position updater by a fresh
		// one with no change recorded, and isZoomSettled() relies on that record while an updater
		// runs.
		return {};
	case Kind::ledLevelUp:
	case Kind::ledLevelDown:
	case Kind::nextStatus:
		return { Attribute::ledLevel };
	case Kind::setFocusArea:
		// Each attribute gets its own updater, so the two settle independently.
		return { Attribute::area, Attribute::position };
	case Kind::setLedMode:
		return { Attribute::ledMode };
	case Kind::nextExposureLevel:
	case Kind::lastExposureLevel:
		return { Attribute::exposureLevel };
	default:
		return {};
	}
}

} // namespace KXDeviceKit
