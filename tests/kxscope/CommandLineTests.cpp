// The tool's readers of command-line words and its renderings of values, without a device.
#include "ActionWords.h"
#include "JsonOutput.h"
#include "MicroscopeActions.h"
#include "MicroscopeCommand.h"
#include "PortOption.h"
#include "StageActions.h"
#include "StageCommand.h"
#include "VerboseSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>

using namespace kxscope;
using KXDeviceKit::QD640;
using KXDeviceKit::QD640Action;
using KXDeviceKit::RZDevice;

namespace {

// Splits at white space as a shell would without quotes. A run of blanks counts as one, so a word
// in the tables below can be neither empty nor contain a blank.
std::vector<std::string> split(const std::string &text)
{
	std::istringstream stream(text);
	std::vector<std::string> words;
	for (std::string word; stream >> word;)
		words.push_back(word);
	return words;
}

/// The message of the usage Failure that reading the words throws; fails the test if none is.
template<typename Parse>
std::string refusal(Parse parse, const std::string &words)
{
	// Only a Failure is taken as a refusal. Any other exception leaves the function and fails the
	// test.
	try {
		parse(split(words));
	} catch (const Failure &failure) {
		// The status is checked here for every row, so the tables need to hold only the words and
		// the message.
		EXPECT_EQ(failure.status(), exitUsage) << words;
		return failure.what();
	}
	// Reached only when the parser returned without throwing.
	ADD_FAILURE() << "accepted: " << words;
	return {};
}

} // namespace

// 0x10C4 and 0xEA60 are the identifiers a path gets when it brings none. Zero is an identifier
// like any other and must not be taken for a missing one, which the row ending in 0:1 shows.
TEST(KxscopePortOption, PathAloneOrWithHexadecimalIdentifiers)
{
	struct Case {
		const char *text;
		PortOption expected;
	} cases[] = {
		{ "/dev/pts/3", { "/dev/pts/3", 0x10C4, 0xEA60 } },
		{ "/dev/pts/3:1234:abcd", { "/dev/pts/3", 0x1234, 0xABCD } },
		{ "/dev/pts/3:0:1", { "/dev/pts/3", 0, 1 } },
		// One colon is part of the path, not an identifier.
		{ "/tmp/odd:name", { "/tmp/odd:name", 0x10C4, 0xEA60 } },
	};
	for (const auto &c : cases)
		EXPECT_EQ(parsePortOption(c.text), c.expected) << c.text;
}

// The rows hold digits that are not hexadecimal, five digits where four are the most, an empty
// first and an empty second identifier, identifiers without a path, and no text at all.
TEST(KxscopePortOption, MalformedIdentifiersAreUsageErrors)
{
	for (const char *text : { "/dev/pts/3:10C4:XYZ", "/dev/pts/3:10C45:EA60", "/dev/pts/3::EA60", "/dev/pts/3:10C4:",
				  ":10C4:EA60", "" }) {
		try {
			parsePortOption(text);
			// This records a failure without throwing, so the loop goes on to the remaining texts.
			ADD_FAILURE() << "accepted: " << text;
		} catch (const Failure &failure) {
			EXPECT_EQ(failure.status(), exitUsage) << text;
		}
	}
}

TEST(KxscopeActionWords, IntegersInRangeDecimalOrHexadecimal)
{
	// Both bounds belong to the range: 0 and 65535 are accepted, and 65536 is refused below.
	EXPECT_EQ(parseInteger("0", 0, 65535), 0);
	EXPECT_EQ(parseInteger("65535", 0, 65535), 65535);
	// 1 * 4096 + 2 * 256 + 3 * 16 + 4 = 4660.
	EXPECT_EQ(parseInteger("0x1234", 0, 65535), 4660);
	EXPECT_EQ(parseInteger("-1", -5, 5), -1);
	// The digits without the sign are one more than the largest 64-bit integer, so a reader that
	// took the number first and negated it afterwards would overflow on this word.
	EXPECT_EQ(parseInteger("-9223372036854775808", INT64_MIN, 0), INT64_MIN);
	// Some words lie outside the range, some are not integers, and the last two do not fit in 64
	// bits at all. "12x" shows that the whole word has to be used up, and "0x", "-" and "+" that a
	// prefix or sign needs digits after it.
	for (const char *word : { "65536", "-1", "abc", "", "1.5", "12x", "0x", "-", "+", "99999999999999999999",
				  "9223372036854775808" })
		EXPECT_THROW(parseInteger(word, 0, 65535), ArgumentError) << word;
	EXPECT_THROW(parseBool("yes"), ArgumentError);
	EXPECT_TRUE(parseBool("true"));
	EXPECT_FALSE(parseBool("false"));
}

TEST(KxscopeMicroscopeActions, EveryCaseIsWrittenByItsName)
{
	// The loop runs over the library's own list of kinds, so an action added there without words
	// in the table fails here.
	for (auto kind : RZDevice::Action::allKinds) {
		const auto table = microscopeActionSyntax();
		// Exactly one entry is wanted: with none the action could not be typed, and with two its
		// words would be ambiguous.
		EXPECT_EQ(std::count_if(table.begin(), table.end(),
					[&](const auto &syntax) { return syntax.name == RZDevice::Action::name(kind); }),
			  1)
			<< RZDevice::Action::name(kind);
	}
	using A = RZDevice::Action;
	// The order is that of the words parsed below, since the two lists are compared index by
	// index. Keep them in step when adding a row.
	const std::vector<A> expected{
		A::goTo(4660),
		A::goTo(0),
		A::zoomIn(true),
		A::zoomOut(false),
		A::stepZoomIn(true),
		A::stepZoomOut(false),
		A::ledLevelUp(true),
		A::ledLevelDown(false),
		A::setFocusArea(RZDevice::Area::areaLocal()),
		A::setFocusArea(RZDevice::Area::areaAll()),
		A::setFocusArea(RZDevice::Area::area(5)),
		A::setFocusArea(RZDevice::Area::area(255)),
		A::focus(RZDevice::FocusMode::automatic),
		A::focus(RZDevice::FocusMode::once),
		A::focus(RZDevice::FocusMode::none),
		A::menu(RZDevice::MenuAction::right),
		A::menu(RZDevice::MenuAction::enter),
		A::setLedMode(RZDevice::LedMode::mode3),
		A::setLedMode(RZDevice::LedMode::automatic),
		A::resetMotor(),
		A::toggleLed(),
		A::stopFocus(),
		A::freeze(),
		A::nextExposureLevel(),
		A::lastExposureLevel(),
		A::sharpness(),
		A::awb(),
		A::nextDisplayedInfo(),
		A::nextStatus(),
		A::videoRatio(),
	};
	const auto parsed = parseMicroscopeActions(split(
		"goto 4660 goto 0 zoomIn true zoomOut false stepZoomIn true stepZoomOut false ledLevelUp true "
		"ledLevelDown false setFocusArea areaLocal setFocusArea areaAll setFocusArea 5 setFocusArea 255 "
		"focus auto focus once focus none menu right menu enter setLedMode mode3 setLedMode auto resetMotor "
		"toggleLed stopFocus freeze nextExposureLevel lastExposureLevel sharpness awb nextDisplayedInfo "
		"nextStatus videoRatio"));
	// Words are handed to actions by count, so an action that takes one too many or too few shifts
	// everything behind it. The sizes have to agree before the lists are indexed together.
	ASSERT_EQ(parsed.size(), expected.size());
	for (std::size_t i = 0; i < expected.size(); ++i)
		EXPECT_EQ(parsed[i].action, expected[i]) << i << ": " << parsed[i].name;
	// Beside the action, the entry keeps its name and its arguments as typed. The argument stays
	// the text "4660", in the form the "action" events print.
	EXPECT_EQ(parsed[0].name, "goto");
	EXPECT_EQ(parsed[0].arguments, std::vector<std::string>{ "4660" });
}

// An action takes the number of words it needs whatever they look like, so in "goto zoomIn true"
// the word zoomIn is read as the position and refused as such. Surplus words are taken for the
// next action, and the message then names the action before them. One faulty action refuses the
// whole line, even when the actions ahead of it are good.
TEST(KxscopeMicroscopeActions, RefusedWithAMessageThatNamesTheFault)
{
	struct Case {
		const char *words;
		const char *message;
	} cases[] = {
		{ "goto 65536", "goto 65536: 65536 is out of range: expected an integer from 0 to 65535" },
		{ "goto -1", "out of range" },
		{ "goto", "goto takes 1 argument, got 0" },
		{ "zoomIn true goto", "goto takes 1 argument, got 0" },
		{ "goto zoomIn true", "goto zoomIn: expected an integer" },
		{ "zoomIn maybe", "expected true or false, got 'maybe'" },
		{ "setFocusArea 256", "expected areaAll, areaLocal or an area number from 0 to 255" },
		{ "setFocusArea -1", "area number from 0 to 255" },
		{ "setFocusArea everywhere", "got 'everywhere'" },
		{ "focus sometimes", "expected one of none, once, auto" },
		{ "menu sideways", "expected one of enter, up, left, right, down" },
		{ "setLedMode mode6", "expected one of all, mode1, mode2, mode3, mode4, mode5, auto" },
		{ "fly", "unknown action 'fly'" },
		{ "Goto 5", "unknown action 'Goto'" },
		{ "resetMotor 5", "unknown action '5' after resetMotor (which takes 0 arguments" },
		{ "focus auto extra", "unknown action 'extra' after focus (which takes 1 argument;" },
	};
	// The words after << are evaluated only on a failure, so the second parse costs nothing in a
	// passing run and shows the real message in a failing one.
	for (const auto &c : cases)
		EXPECT_NE(refusal(parseMicroscopeActions, c.words).find(c.message), std::string::npos)
			<< c.words << " -> " << refusal(parseMicroscopeActions, c.words);
}

TEST(KxscopeStageActions, EveryCaseIsWrittenByItsName)
{
	using A = QD640Action;
	using Axis = KXDeviceKit::QD640Axis;
	using Mode = KXDeviceKit::QD640MotorMode;
	using Led = KXDeviceKit::QD640Led;
	// Must stay in the order of the words below. Together the rows use each kind at least once,
	// which the count of names at the end of the test relies on.
	const std::vector<A> expected{
		A::goForward(Axis::x),
		A::goBackward(Axis::y),
		A::stop(Axis::tune),
		A::setPosition(Axis::lens, 1000),
		A::setPosition(Axis::x, -1),
		A::setMinPosition(Axis::sens, 0),
		A::setMaxPosition(Axis::y, 4294967295),
		A::selectAxis(Axis::sens),
		A::selectAxis(Axis::zoom),
		A::setMotorMode(Axis::xy, Mode::step),
		A::setSpeed(Axis::y, Mode::accel, 20),
		A::setSpeedLevel(Axis::x, Mode::step, 3),
		A::speedLevelUp(Axis::tune, false),
		A::speedLevelDown(Axis::z, true),
		A::setLed(Led::bottom),
		A::setLedLevel(Led::top, 0),
		A::ledLevelUp(Led::side, true),
		A::ledLevelDown(Led::side, false),
		A::setLedCorner(KXDeviceKit::QD640LedCorner::bottomRight),
		A::setLedCornerState(KXDeviceKit::QD640LedCornerState::toggle),
		A::nextExposureLevel(true),
		A::lastExposureLevel(false),
		A::setLensType(KXDeviceKit::QD640LensType::x40),
		A::resetHome(),
		A::stopAllAxes(),
		A::ejectTray(),
		A::closeTray(),
		A::toOrigin(),
		A::restorePosition(),
	};
	// 0xFFFFFFFF is 4294967295, the largest unsigned 32-bit value, so the limit has to pass
	// through unchanged and must not turn into -1. setPosition x -1, on the other hand, has to
	// stay negative.
	const auto parsed = parseStageActions(split(
		"goForward x goBackward y stop tune setPosition lens 1000 setPosition x -1 setMinPosition sens 0 "
		"setMaxPosition y 0xFFFFFFFF selectAxis sens selectAxis zoom setMotorMode xy step setSpeed y accel 20 "
		"setSpeedLevel x step 3 speedLevelUp tune false speedLevelDown z true setLed bottom setLedLevel top 0 "
		"ledLevelUp side true ledLevelDown side false setLedCorner bottomRight setLedCornerState toggle "
		"nextExposureLevel true lastExposureLevel false setLensType x40 resetHome stopAllAxes ejectTray "
		"closeTray toOrigin restorePosition"));
	ASSERT_EQ(parsed.size(), expected.size());
	for (std::size_t i = 0; i < expected.size(); ++i)
		EXPECT_EQ(parsed[i].action, expected[i]) << i << ": " << parsed[i].name;
	// A set counts a name once however often it is used: the 29 actions above have 27 names, as
	// setPosition and selectAxis occur twice.
	std::set<std::string> kinds;
	for (const auto &action : parsed)
		kinds.insert(action.name);
	// An entry in the syntax table that the words above do not use makes the two counts differ, so
	// a new action has to be added to both lists.
	EXPECT_EQ(kinds.size(), stageActionSyntax().size()) << "every case is covered above";
	// Ties the table to the enumeration, taking restorePosition as its last kind and counting from
	// zero. A kind put in before it without an entry in the table fails here; one put in after it
	// would go unnoticed, and this line would have to name the new last kind.
	EXPECT_EQ(stageActionSyntax().size(), std::size_t(A::Kind::restorePosition) + 1);
}

// The two refused positions lie one above the largest unsigned and one below the smallest signed
// 32-bit value. In the rows about registers each word is good by itself and the combination is at
// fault: setSpeed takes the mode accel, while setSpeedLevel with x and accel has no register.
// These are refused as usage errors too, since refusal() checks the status.
TEST(KxscopeStageActions, RefusedWithAMessageThatNamesTheFault)
{
	struct Case {
		const char *words;
		const char *message;
	} cases[] = {
		{ "setLedLevel top -1", "setLedLevel top -1: -1 is out of range: expected an integer from 0 to 4294967295" },
		{ "setSpeed y accel -5", "out of range" },
		{ "setPosition x 4294967296", "out of range" },
		{ "setPosition x -2147483649", "out of range" },
		{ "setSpeed y accel", "setSpeed takes 3 arguments, got 2" },
		{ "goForward", "goForward takes 1 argument, got 0" },
		{ "goForward w", "expected one of x, y, xy, sens, lens, tune, z, zoom, got 'w'" },
		{ "setSpeed y fast 20", "expected one of accel, step, normal" },
		{ "setLed front", "expected one of top, bottom, side" },
		{ "setLedCornerState flip", "expected one of off, on, toggle" },
		{ "nextExposureLevel", "takes 1 argument, got 0" },
		{ "ejectTray now", "unknown action 'now' after ejectTray" },
		// The controller has no register for these: they would send nothing.
		{ "goForward xy", "goForward(xy): the controller has no register" },
		{ "setSpeedLevel x accel 3", "no register" },
		{ "setPosition z 5", "no register" },
		{ "stop zoom", "no register" },
	};
	for (const auto &c : cases)
		EXPECT_NE(refusal(parseStageActions, c.words).find(c.message), std::string::npos)
			<< c.words << " -> " << refusal(parseStageActions, c.words);
}

TEST(KxscopeJsonOutput, MicroscopeValuesAsTheToolPrintsThem)
{
	// The flags that are not set here are expected as false, so the object shows all five and not
	// just those that are true.
	RZDevice::Status status;
	status.isActive = true;
	status.isLedOn = true;
	EXPECT_EQ(microscopeValue(status), (Json{ { "isActive", true },
						  { "isFinished", false },
						  { "isForwarding", false },
						  { "isFocusing", false },
						  { "isLedOn", true } }));
	// A numbered area becomes a number and the two special ones become their names, so a reader
	// has to be ready for both types.
	EXPECT_EQ(microscopeValue(RZDevice::Area::area(5)), Json(5));
	EXPECT_EQ(microscopeValue(RZDevice::Area::areaAll()), Json("areaAll"));
	EXPECT_EQ(microscopeValue(RZDevice::Area::areaLocal()), Json("areaLocal"));
	EXPECT_EQ(microscopeValue(RZDevice::LensType::flc), Json("flc"));
	EXPECT_EQ(microscopeValue(std::int64_t(4660)), Json(4660));
	EXPECT_EQ(microscopeValue(std::string("1.2.10")), Json("1.2.10"));

	// The value does not fit a signed 32-bit integer and must not come out as -1.
	EXPECT_EQ(stageValue(std::int64_t(4294967295)), Json(4294967295));
	EXPECT_EQ(stageValue(true), Json(true));
	EXPECT_EQ(stageValue(KXDeviceKit::QD640Axis::sens), Json("sens"));
	EXPECT_EQ(stageValue(KXDeviceKit::QD640TrayState::ejected), Json("ejected"));
	EXPECT_EQ(stageValue(KXDeviceKit::QD640LensType::x40), Json("x40"));
}

TEST(KxscopeJsonOutput, OneObjectPerLineEvenForTextThatIsNotUtf8)
{
	// Compared as text, so this also fixes that the members keep the order in which they were
	// given and that there are no blanks between them.
	EXPECT_EQ(JsonOutput::line({ { "event", "update" }, { "attribute", "position" }, { "value", 4660 } }),
		  R"({"event":"update","attribute":"position","value":4660})");
	// The digit 1 is written as a second escape because "\xff1" would be read as one longer
	// hexadecimal escape.
	const std::string line = JsonOutput::line({ { "serialNumber", std::string("RZ\xff\x31") } });
	EXPECT_EQ(line.find('\n'), std::string::npos);
	// With exceptions turned off, the parser returns a discarded value for text that is not JSON,
	// which lets the failure show the line.
	EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
}

// A path that is not UTF-8 is printed losslessly: the text with U+FFFD, and beside it the exact
// bytes in base64, at any depth; valid text gets no such member.
TEST(KxscopeJsonOutput, TextThatIsNotUtf8KeepsItsBytesBesideIt)
{
	const std::string odd("/tmp/caf\xe9.png"); // Latin-1, not UTF-8
	const Json event{ { "event", "saved" },
			  { "path", odd },
			  { "name", "café" },
			  { "files", { "/tmp/a.png", odd } },
			  { "inner", { { "path", odd } } } };
	// The ordered type keeps the members as they stand in the line. Plain json would sort them,
	// and the check of the order below would lose its meaning.
	const auto parsed = nlohmann::ordered_json::parse(JsonOutput::line(event));
	// The bytes EF BF BD are U+FFFD in UTF-8, standing where the single byte E9 was.
	EXPECT_EQ(parsed["path"], "/tmp/caf\xef\xbf\xbd.png");
	EXPECT_EQ(parsed["pathBytes"], "L3RtcC9jYWbpLnBuZw==");
	EXPECT_FALSE(parsed.contains("nameBytes"));
	// One bad text gives the whole list its bytes, the valid first entry included, so that
	// files[i] and filesBytes[i] always belong together.
	EXPECT_EQ(parsed["filesBytes"], (Json{ "L3RtcC9hLnBuZw==", "L3RtcC9jYWbpLnBuZw==" }));
	EXPECT_EQ(parsed["inner"]["pathBytes"], "L3RtcC9jYWbpLnBuZw==");
	std::vector<std::string> keys;
	for (const auto &[key, value] : parsed.items())
		keys.push_back(key);
	EXPECT_EQ(keys, (std::vector<std::string>{ "event", "path", "pathBytes", "name", "files", "filesBytes", "inner" }))
		<< "each right after its member";
	// These are the sequences a loose check lets through: their bytes have the high bits of UTF-8,
	// but the code point is encoded too long, not permitted, or incomplete.
	for (const char *bad : { "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82" }) // overlong, surrogate, past U+10FFFF, cut
		EXPECT_TRUE(nlohmann::json::parse(JsonOutput::line({ { "v", bad } })).contains("vBytes")) << bad;
	// The counterpart: a well-formed sequence of four bytes is valid text and gets no second
	// member.
	EXPECT_FALSE(nlohmann::json::parse(JsonOutput::line({ { "v", "\xf0\x9f\x94\xac" } })).contains("vBytes"));
}

TEST(KxscopeJsonOutput, KeysPathsAndErrorsFollowOneConvention)
{
	// The parts in parentheses are joined to the name with a capital each, so z and normal become
	// ZNormal and no punctuation is left in the key.
	EXPECT_EQ(JsonOutput::key("position(x)"), "positionX");
	EXPECT_EQ(JsonOutput::key("speedLevel(z,normal)"), "speedLevelZNormal");
	EXPECT_EQ(JsonOutput::key("ledLevel(top)"), "ledLevelTop");
	EXPECT_EQ(JsonOutput::key("trayState"), "trayState");
	// The path is tidied as text: "." falls away and "b/.." cancels out, and /a/b need not exist
	// for that.
	EXPECT_EQ(JsonOutput::path("/a/./b/../c"), "/a/c");
	// A relative path is resolved against the current directory, so a reader of the event need not
	// know where the tool was started.
	EXPECT_EQ(JsonOutput::path("c.png"), (std::filesystem::current_path() / "c.png").string());

	char *buffer = nullptr;
	std::size_t size = 0;
	// The stream allocates the buffer and sets the pointer and the size, which can be relied on
	// only after a flush or a close. The close therefore comes before the comparison, and the
	// buffer has to be freed by the caller.
	std::FILE *stream = ::open_memstream(&buffer, &size);
	JsonOutput(true, stream).error("no camera found");
	JsonOutput(false, stream).error("printed by main() on stderr only");
	std::fclose(stream);
	// Both objects wrote to the same stream, so a single line shows that the one without JSON
	// printed nothing there.
	EXPECT_EQ(std::string(buffer, size), "{\"event\":\"error\",\"message\":\"no camera found\"}\n");
	std::free(buffer);
}

TEST(KxscopeVerboseSink, TimeStampLevelLibraryCategoryAndText)
{
	// The time is rendered in the local zone, so the zone is fixed first, and tzset makes the C
	// library take it up. Without this the expected hour would depend on the machine.
	setenv("TZ", "UTC", 1);
	tzset();
	// The count of seconds leaves 80000 after whole days, which is 22 h 13 min 20 s, and the last
	// three digits are the milliseconds.
	const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
	EXPECT_EQ(VerboseSink::format(time, KXBase::LogLevel::Info, "KXSerial", "wire",
				      "pts/3 > 52 30 30 30 30 0D |R0000.|"),
		  "22:13:20.123 info KXSerial/wire pts/3 > 52 30 30 30 30 0D |R0000.|");
}
