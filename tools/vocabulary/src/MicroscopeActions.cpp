/*
 * Builds the table of microscope commands and reads command words into actions with it. Each row
 * joins an action's name, the text of its arguments and a function that turns the argument words
 * into an Action; parseMicroscopeActions() gives the words and this table to parseActions().
 * checkCapabilities() is a separate step for when the device is known: it belongs between parsing
 * and sending, since its error says that nothing was sent.
 */
#include <KXVocabulary/MicroscopeActions.h>

namespace KXVocabulary {

using KXDeviceKit::RZDevice;
using Action = RZDevice::Action;
using Kind = Action::Kind;
using Words = std::span<const std::string>;

namespace {

// Paired by position with RZDevice::allMenuActions in parseCase(), as the two arrays below are
// with their own lists. Swapping two names still compiles but gives a word another case's meaning.
constexpr std::array<std::string_view, 5> menuNames{ "enter", "up", "left", "right", "down" };
constexpr std::array<std::string_view, 3> focusNames{ "none", "once", "auto" };
constexpr std::array<std::string_view, 7> ledModeNames{ "all", "mode1", "mode2", "mode3", "mode4", "mode5", "auto" };

RZDevice::Area parseArea(std::string_view word)
{
	if (word == "areaAll")
		return RZDevice::Area::areaAll();
	if (word == "areaLocal")
		return RZDevice::Area::areaLocal();
	// parseInteger() also reads hexadecimal, so 0x10 is area 16. Its error speaks of integers
	// alone, so it is replaced by one that names the two words as well.
	try {
		return RZDevice::Area::area(parseInteger(word, 0, 255));
	} catch (const ArgumentError &) {
		throw ArgumentError("expected areaAll, areaLocal or an area number from 0 to 255, got '" +
				    std::string(word) + "'");
	}
}

// make is a function pointer copied into the closure, so one helper serves the actions that take a
// flag. The closure reads words[0] without a check and counts on getting a word per argument text.
ActionSyntax<Action> pressed(Kind kind, Action (*make)(bool))
{
	return { Action::name(kind), { "true|false" }, [make](Words words) { return make(parseBool(words[0])); } };
}

ActionSyntax<Action> plain(Kind kind, Action (*make)())
{
	return { Action::name(kind), {}, [make](Words) { return make(); } };
}

const std::vector<ActionSyntax<Action>> &syntaxTable()
{
	// Built on first use and kept until the program ends, so the span that
	// microscopeActionSyntax() hands out stays valid. A range stands both in the argument text and
	// in the call; change the two together.
	static const std::vector<ActionSyntax<Action>> table{
		{ Action::name(Kind::goTo), { "POSITION(0-65535)" }, [](Words words) { return Action::goTo(parseInteger(words[0], 0, 65535)); } },
		pressed(Kind::zoomIn, Action::zoomIn),
		pressed(Kind::zoomOut, Action::zoomOut),
		pressed(Kind::stepZoomIn, Action::stepZoomIn),
		pressed(Kind::stepZoomOut, Action::stepZoomOut),
		pressed(Kind::ledLevelUp, Action::ledLevelUp),
		pressed(Kind::ledLevelDown, Action::ledLevelDown),
		{ Action::name(Kind::setFocusArea), { "areaAll|areaLocal|0-255" }, [](Words words) { return Action::setFocusArea(parseArea(words[0])); } },
		{ Action::name(Kind::focus), { "none|once|auto" }, [](Words words) { return Action::focus(parseCase(words[0], RZDevice::allFocusModes, focusNames)); } },
		{ Action::name(Kind::menu), { "enter|up|left|right|down" }, [](Words words) { return Action::menu(parseCase(words[0], RZDevice::allMenuActions, menuNames)); } },
		{ Action::name(Kind::setLedMode), { "all|mode1|...|mode5|auto" }, [](Words words) { return Action::setLedMode(parseCase(words[0], RZDevice::allLedModes, ledModeNames)); } },
		plain(Kind::resetMotor, Action::resetMotor),
		plain(Kind::toggleLed, Action::toggleLed),
		plain(Kind::stopFocus, Action::stopFocus),
		plain(Kind::freeze, Action::freeze),
		plain(Kind::nextExposureLevel, Action::nextExposureLevel),
		plain(Kind::lastExposureLevel, Action::lastExposureLevel),
		plain(Kind::sharpness, Action::sharpness),
		plain(Kind::awb, Action::awb),
		plain(Kind::nextDisplayedInfo, Action::nextDisplayedInfo),
		plain(Kind::nextStatus, Action::nextStatus),
		plain(Kind::videoRatio, Action::videoRatio),
	};
	return table;
}

} // namespace

std::span<const ActionSyntax<Action>> microscopeActionSyntax() { return syntaxTable(); }

std::vector<MicroscopeAction> parseMicroscopeActions(std::span<const std::string> words)
{
	return parseActions<Action>(words, syntaxTable());
}

std::optional<RZDevice::Capabilities> requiredCapability(Action::Kind kind)
{
	using Capabilities = RZDevice::Capabilities;
	switch (kind) {
	case Action::Kind::setLedMode:
		return Capabilities::ledMode;
	case Action::Kind::nextExposureLevel:
	case Action::Kind::lastExposureLevel:
		return Capabilities::exposure;
	case Action::Kind::menu:
		return Capabilities::menu;
	case Action::Kind::freeze:
		return Capabilities::freeze;
	case Action::Kind::videoRatio:
		return Capabilities::videoRatio;
	case Action::Kind::awb:
		return Capabilities::awbMod;
	// A kind without a case above counts as needing nothing: a new action that depends on a
	// capability passes checkCapabilities() until it is listed.
	default:
		return std::nullopt;
	}
}

void checkCapabilities(const RZDevice &device, const std::vector<MicroscopeAction> &actions)
{
	const auto capabilities = device.capabilities();
	for (const auto &action : actions) {
		const auto needed = requiredCapability(action.action.kind());
		if (!needed || capabilities.contains(*needed))
			continue;
		std::string names;
		for (std::string_view member : capabilities.memberNames())
			names += (names.empty() ? "" : ", ") + std::string(member);
		throw WordError(action.name + ": the " + device.name() + " has no " +
				std::string(needed->memberNames().front()) + " (its capabilities: " +
				(names.empty() ? "none" : names) + "); nothing was sent");
	}
}

} // namespace KXVocabulary
