/*
 * Builds the table of stage commands and reads command words into actions with it. Small helpers
 * make most rows: each takes a QD640Action factory of one signature and wraps it in a function
 * that converts the argument words first. parseStageActions() runs the words through
 * parseActions() and then refuses actions that produce no packets, so a list is returned only if
 * every action in it has something to send. The table is built once and shared by both public
 * functions.
 */
#include <KXVocabulary/StageActions.h>

#include <KXDeviceKit/QD640.h>

#include <limits>

namespace KXVocabulary {

using KXDeviceKit::QD640;
using Action = KXDeviceKit::QD640Action;
using Kind = Action::Kind;
using Words = std::span<const std::string>;

namespace {

// The controller takes the low 32 bits of a number: a step may be given signed (-1 is
// FFFFFFFF), a speed or a level only as a count.
constexpr std::int64_t smallestStep = std::numeric_limits<std::int32_t>::min();
// A step may run from -2147483648 to 4294967295, so some bit patterns have two spellings:
// 4294967295 and -1 have the same low 32 bits.
constexpr std::int64_t largestValue = std::numeric_limits<std::uint32_t>::max();

// Element i names cases[i], so the pairing by position that parseCase() needs holds by
// construction. The views are not copies: toString() must return text that outlives them.
template<typename E, std::size_t N>
std::array<std::string_view, N> caseNames(const std::array<E, N> &cases)
{
	std::array<std::string_view, N> names;
	for (std::size_t i = 0; i < N; ++i)
		names[i] = KXDeviceKit::toString(cases[i]);
	return names;
}

template<typename E, std::size_t N>
E parseNamed(std::string_view word, const std::array<E, N> &cases)
{
	return parseCase(word, cases, caseNames(cases));
}

QD640::Axis axis(std::string_view word) { return parseNamed(word, KXDeviceKit::allQD640Axes); }
QD640::MotorMode motorMode(std::string_view word) { return parseNamed(word, KXDeviceKit::allQD640MotorModes); }
QD640::Led led(std::string_view word) { return parseNamed(word, KXDeviceKit::allQD640Leds); }
std::int64_t step(std::string_view word) { return parseInteger(word, smallestStep, largestValue); }
std::int64_t count(std::string_view word) { return parseInteger(word, 0, largestValue); }

// These three texts describe the choices to a person; axis(), motorMode() and led() go by
// toString() and do not look at them. A new case must be added here by hand.
constexpr std::string_view axisWords = "x|y|xy|sens|lens|tune|z|zoom";
constexpr std::string_view modeWords = "accel|step|normal";
constexpr std::string_view ledWords = "top|bottom|side";

ActionSyntax<Action> onAxis(Kind kind, Action (*make)(QD640::Axis))
{
	return { toString(kind), { axisWords }, [make](Words words) { return make(axis(words[0])); } };
}

ActionSyntax<Action> stepOnAxis(Kind kind, Action (*make)(QD640::Axis, std::int64_t))
{
	// C++ leaves open the order in which arguments are evaluated, so if both words are wrong
	// either may be the one reported.
	return { toString(kind), { axisWords, "STEP" }, [make](Words words) { return make(axis(words[0]), step(words[1])); } };
}

ActionSyntax<Action> countOnAxisMode(Kind kind, Action (*make)(QD640::Axis, QD640::MotorMode, std::int64_t))
{
	return { toString(kind), { axisWords, modeWords, "N(0-4294967295)" }, [make](Words words) { return make(axis(words[0]), motorMode(words[1]), count(words[2])); } };
}

ActionSyntax<Action> flagOnAxis(Kind kind, Action (*make)(QD640::Axis, bool))
{
	return { toString(kind), { axisWords, "true|false" }, [make](Words words) { return make(axis(words[0]), parseBool(words[1])); } };
}

ActionSyntax<Action> flagOnLed(Kind kind, Action (*make)(QD640::Led, bool))
{
	return { toString(kind), { ledWords, "true|false" }, [make](Words words) { return make(led(words[0]), parseBool(words[1])); } };
}

// For actions that name neither an axis nor an LED; the flag is then word 0, not word 1 as in
// flagOnAxis() and flagOnLed().
ActionSyntax<Action> flag(Kind kind, Action (*make)(bool))
{
	return { toString(kind), { "true|false" }, [make](Words words) { return make(parseBool(words[0])); } };
}

ActionSyntax<Action> plain(Kind kind, Action (*make)())
{
	return { toString(kind), {}, [make](Words) { return make(); } };
}

const std::vector<ActionSyntax<Action>> &syntaxTable()
{
	// The argument texts of a row must cover the highest index its function reads, since the
	// functions index words without a check: setSpeed x accel 20 needs three texts to reach
	// words[2].
	static const std::vector<ActionSyntax<Action>> table{
		onAxis(Kind::goForward, Action::goForward),
		onAxis(Kind::goBackward, Action::goBackward),
		onAxis(Kind::stop, Action::stop),
		stepOnAxis(Kind::setPosition, Action::setPosition),
		stepOnAxis(Kind::setMinPosition, Action::setMinPosition),
		stepOnAxis(Kind::setMaxPosition, Action::setMaxPosition),
		onAxis(Kind::selectAxis, Action::selectAxis),
		{ toString(Kind::setMotorMode), { axisWords, modeWords }, [](Words words) { return Action::setMotorMode(axis(words[0]), motorMode(words[1])); } },
		countOnAxisMode(Kind::setSpeed, Action::setSpeed),
		countOnAxisMode(Kind::setSpeedLevel, Action::setSpeedLevel),
		flagOnAxis(Kind::speedLevelUp, Action::speedLevelUp),
		flagOnAxis(Kind::speedLevelDown, Action::speedLevelDown),
		{ toString(Kind::setLed), { ledWords }, [](Words words) { return Action::setLed(led(words[0])); } },
		{ toString(Kind::setLedLevel), { ledWords, "LEVEL(0-4294967295)" }, [](Words words) { return Action::setLedLevel(led(words[0]), count(words[1])); } },
		flagOnLed(Kind::ledLevelUp, Action::ledLevelUp),
		flagOnLed(Kind::ledLevelDown, Action::ledLevelDown),
		{ toString(Kind::setLedCorner), { "topLeft|topRight|bottomLeft|bottomRight" }, [](Words words) {
			 return Action::setLedCorner(parseNamed(words[0], KXDeviceKit::allQD640LedCorners));
		 } },
		{ toString(Kind::setLedCornerState), { "off|on|toggle" }, [](Words words) {
			 return Action::setLedCornerState(parseNamed(words[0], KXDeviceKit::allQD640LedCornerStates));
		 } },
		flag(Kind::nextExposureLevel, Action::nextExposureLevel),
		flag(Kind::lastExposureLevel, Action::lastExposureLevel),
		{ toString(Kind::setLensType), { "x4|x10|r1|x40|r2|r3" }, [](Words words) { return Action::setLensType(parseNamed(words[0], KXDeviceKit::allQD640LensTypes)); } },
		plain(Kind::resetHome, Action::resetHome),
		plain(Kind::stopAllAxes, Action::stopAllAxes),
		plain(Kind::ejectTray, Action::ejectTray),
		plain(Kind::closeTray, Action::closeTray),
		plain(Kind::toOrigin, Action::toOrigin),
		plain(Kind::restorePosition, Action::restorePosition),
	};
	return table;
}

} // namespace

std::span<const ActionSyntax<Action>> stageActionSyntax() { return syntaxTable(); }

std::vector<StageAction> parseStageActions(std::span<const std::string> words)
{
	auto actions = parseActions<Action>(words, syntaxTable());
	for (const auto &action : actions) {
		// goForward xy gets through parseActions(), because xy is a valid axis word, and is caught
		// here by its empty packet list. The check runs before the list is returned, so one such
		// action refuses the whole list.
		if (action.action.packets().empty())
			throw WordError(action.action.description() +
					": the controller has no register for this combination, nothing would be sent");
	}
	return actions;
}

} // namespace KXVocabulary
