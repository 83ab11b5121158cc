// The stage controller's wire protocol without a device: register map, request bytes, frame
// parsing, attribute requests and decoding, action packets. Expectations are derived from the
// controller's tables in this file, independently of the library's own tables.
#include <KXDeviceKit/QD640.h>

#include "QD640/QD640Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>

using namespace KXDeviceKit;
using KXBase::Data;
using A = QD640Attribute;
using Act = QD640Action;
using Axis = QD640Axis;
using Mode = QD640MotorMode;

namespace {

// --- The register map, rebuilt from the controller's tables ---

struct Register {
	// Register number as the controller counts it. It is signed so that rawOf can return -1 for a
	// failed lookup.
	std::int64_t raw;
	std::string name;
	// Orders by number alone, so sorting gives the ascending order that the map test compares
	// index by index with allQD640Addresses.
	bool operator<(const Register &other) const { return raw < other.raw; }
};

// Registers that do not follow the repeating per-axis layout, 83 in all. The names are compared
// letter for letter with the library's toString, so spellings such as GoTrayBacK and AssignMenual
// have to stay as they are.
const std::vector<std::pair<std::int64_t, std::string>> listedRegisters{
	{ 0x020, "pc_cmd_Ctrl_GoStop" },
	{ 0x021, "pc_cmd_Ctrl_GoHome" },
	{ 0x022, "pc_cmd_Ctrl_GoResetHome" },
	{ 0x023, "pc_cmd_Ctrl_GoRestore" },
	{ 0x024, "pc_cmd_Ctrl_GoLast" },
	{ 0x025, "pc_cmd_Ctrl_GoTrayEject" },
	{ 0x026, "pc_cmd_Ctrl_GoTrayBacK" },
	{ 0x027, "pc_cmd_Ctrl_ClearRemoteConnectCounter" },
	{ 0x028, "pc_cmd_Ctrl_ZoomPrevSegment" },
	{ 0x029, "pc_cmd_Ctrl_ZoomNextSegment" },
	{ 0x040, "pc_var_Set_ExciteMode" },
	{ 0x041, "pc_var_Set_MaxInterruptPeriod" },
	{ 0x042, "pc_var_Set_RemoteConnectStatus" },
	{ 0x043, "pc_var_Set_AxisMoveMode" },
	{ 0x044, "pc_var_Set_ExposureLevel" },
	{ 0x045, "pc_var_Set_KeyboardData" },
	{ 0x046, "pc_var_Set_MouseData" },
	{ 0x047, "pc_var_Set_RemoteConnectCountClear" },
	{ 0x060, "pc_str_Get_SerialNumber" },
	{ 0x061, "pc_str_Get_Version" },
	{ 0x062, "pc_str_Get_Updated" },
	{ 0x063, "pc_var_Get_ExciteMode" },
	{ 0x064, "pc_var_Get_MaxInterruptPeriod" },
	{ 0x065, "pc_var_Get_RemoteConnectStatus" },
	{ 0x066, "pc_var_Get_AxisMoveMode" },
	{ 0x067, "pc_var_Get_ExposureLevel" },
	{ 0x068, "pc_var_Get_TrayActionStatus" },
	{ 0x069, "pc_var_Get_AllRealStopStatus" },
	{ 0x320, "pc_cmd_Ctrl_btmLed_ContinueInc" },
	{ 0x321, "pc_cmd_Ctrl_btmLed_ContinueDec" },
	{ 0x322, "pc_cmd_Ctrl_btmLed_ContinueStop" },
	{ 0x323, "pc_cmd_Ctrl_btmLed_Inc" },
	{ 0x324, "pc_cmd_Ctrl_btmLed_Dec" },
	{ 0x325, "pc_cmd_Ctrl_topLed_ContinueInc" },
	{ 0x326, "pc_cmd_Ctrl_topLed_ContinueDec" },
	{ 0x327, "pc_cmd_Ctrl_topLed_ContinueStop" },
	{ 0x328, "pc_cmd_Ctrl_topLed_Inc" },
	{ 0x329, "pc_cmd_Ctrl_topLed_Dec" },
	{ 0x32A, "pc_cmd_Ctrl_sideLed_ContinueInc" },
	{ 0x32B, "pc_cmd_Ctrl_sideLed_ContinueDec" },
	{ 0x32C, "pc_cmd_Ctrl_sideLed_ContinueStop" },
	{ 0x32D, "pc_cmd_Ctrl_sideLed_Inc" },
	{ 0x32E, "pc_cmd_Ctrl_sideLed_Dec" },
	{ 0x340, "pc_var_Set_Led_LightType" },
	{ 0x341, "pc_var_Set_btmLed_NowLevel" },
	{ 0x342, "pc_var_Set_topLed_NowLevel" },
	{ 0x343, "pc_var_Set_sideLed_NowLevel" },
	{ 0x344, "pc_var_Set_topLed_Type" },
	{ 0x345, "pc_var_Set_topLed_Direct" },
	{ 0x346, "pc_var_Set_topLed_ActionControl" },
	{ 0x360, "pc_var_Get_Led_LightType" },
	{ 0x361, "pc_var_Get_btmLed_NowLevel" },
	{ 0x362, "pc_var_Get_topLed_NowLevel" },
	{ 0x363, "pc_var_Get_sideLed_NowLevel" },
	{ 0x364, "pc_var_Get_btmLed_MaxLevel" },
	{ 0x365, "pc_var_Get_topLed_MaxLevel" },
	{ 0x366, "pc_var_Get_sideLed_MaxLevel" },
	{ 0x367, "pc_var_Get_topLed_Type" },
	{ 0x368, "pc_var_Get_topLed_Direct" },
	{ 0x369, "pc_var_Get_topLed_ActionStatus" },
	{ 0x380, "pc_cmd_Ctrl_Focus_AssignMenual" },
	{ 0x381, "pc_cmd_Ctrl_Focus_AssignSingleAf" },
	{ 0x382, "pc_cmd_Ctrl_Focus_AssignContinuousAf" },
	{ 0x383, "pc_cmd_Ctrl_Focus_LocalSingleAf" },
	{ 0x384, "pc_cmd_Ctrl_Focus_LocalContinuousAf" },
	{ 0x385, "pc_cmd_Ctrl_Focus_WholeSingleAf" },
	{ 0x386, "pc_cmd_Ctrl_Focus_WholeContinuousAf" },
	{ 0x390, "pc_var_Set_Focus_Mode" },
	{ 0x391, "pc_var_Set_Focus_AfActionStatus" },
	{ 0x392, "pc_var_Set_Focus_AfMode" },
	{ 0x393, "pc_var_Set_Focus_AfArea" },
	{ 0x394, "pc_var_Set_Focus_AfStatus" },
	{ 0x3A0, "pc_var_Get_Focus_Mode" },
	{ 0x3A1, "pc_var_Get_Focus_AfActionStatus" },
	{ 0x3A2, "pc_var_Get_Focus_AfMode" },
	{ 0x3A3, "pc_var_Get_Focus_AfArea" },
	{ 0x3A4, "pc_var_Get_Focus_AfStatus" },
	{ 0x3C0, "pc_var_Set_LS_ObjectLensType" },
	{ 0x3D0, "pc_var_Get_LS_ObjectLensType" },
	{ 0x3D1, "pc_var_Get_LS_AllFOV" },
	{ 0x3D2, "pc_var_Get_LS_AllWD" },
	{ 0x3D3, "pc_var_Get_LS_TotalSegment" },
	{ 0x3D4, "pc_var_Get_LS_NowSegment" }
};

struct GroupRow {
	const char *name;
	// First register of each of the group's three blocks. A member's number is the base plus its
	// position in the matching member list.
	std::int64_t command, set, get;
	// Selects the member lists in setMembers and getMembers. A kind they do not test for, as "xy"
	// is, gets only the shared speed members.
	const char *kind; // "single", "lensSens", "xy"
};
// The bases lie 0x20 apart, which leaves room for 32 members per block; the longest list, the get
// list of a "single" group, has 19. Example: zLens has set base 0x100 and AssignStep is at index
// 5, so pc_var_Set_zLens_AssignStep is 0x105.
const std::vector<GroupRow> groupRows{
	{ "zLensSens", 0x080, 0x0A0, 0x0C0, "lensSens" },
	{ "zLens", 0x0E0, 0x100, 0x120, "single" },
	{ "zTune", 0x140, 0x160, 0x180, "single" },
	{ "zSens", 0x1A0, 0x1C0, 0x1E0, "single" },
	{ "xyAxis", 0x200, 0x220, 0x240, "xy" },
	{ "xAxis", 0x260, 0x280, 0x2A0, "single" },
	{ "yAxis", 0x2C0, 0x2E0, 0x300, "single" },
};
// The order is the register offset, so inserting or moving a name shifts the numbers of those
// after it. GoStop at index 2 gives xAxis 0x260 + 2 = 0x262.
const std::vector<std::string> commandMembers{ "GoForward", "GoBackward", "GoStop", "GoHome",
					       "SpeedContinueInc", "SpeedContinueDec", "SpeedContinueStop" };
// Shared tail of the set lists and part of the get lists. Its start depends on what comes before
// it: SteppingMode is at offset 1 for xyAxis (0x221), 2 for zLensSens (0x0A2) and 7 for xAxis
// (0x287).
const std::vector<std::string> speedMembers{ "ExciteMode", "SteppingMode", "ConstSpeed", "AccelSpeed",
					     "StepSpeed", "ConstLevel", "AccelLevel", "StepLevel" };

std::vector<std::string> setMembers(const std::string &kind)
{
	// Stays empty for "xy", so that group's set block starts directly with ExciteMode.
	std::vector<std::string> members;
	if (kind == "single")
		members = { "MaxStep", "MinStep", "DefaultStep", "LastStep", "ActionControl", "AssignStep" };
	else if (kind == "lensSens")
		members = { "ActionControl" };
	// Must come after the kind's own members, because position decides the number. For xAxis,
	// StepLevel lands at 6 + 7 = 13, which is 0x280 + 0xD = 0x28D.
	members.insert(members.end(), speedMembers.begin(), speedMembers.end());
	return members;
}

std::vector<std::string> getMembers(const std::string &kind)
{
	// The get list differs from the set list even where names match: AssignStep is at offset 5
	// when written but at offset 7 when read.
	std::vector<std::string> members;
	if (kind == "single")
		members = { "NowStep", "MaxStep", "MinStep", "DefaultStep", "LastStep", "Direction", "ActionStatus", "AssignStep" };
	else if (kind == "lensSens")
		members = { "ActionStatus" };
	// Eight names precede these in a "single" group, one in zLensSens and none in xyAxis. That
	// puts the xAxis SteppingMode at 0x2A0 + 9 = 0x2A9 and the zLensSens ConstSpeed at 0x0C0 + 3 =
	// 0x0C3.
	members.insert(members.end(), speedMembers.begin(), speedMembers.end());
	// These three follow the speed members, at offsets 16 to 18, so they cannot be merged into the
	// list above without renumbering.
	if (kind == "single")
		members.insert(members.end(), { "GoHomeStep", "GoToStatus", "RealStopStatus" });
	return members;
}

const std::vector<Register> &expectedRegisters()
{
	// Built once, on the first call, and then shared; the returned reference stays valid for the
	// later lookups in rawOf and the tests.
	static const auto registers = [] {
		std::vector<Register> all;
		for (const auto &[raw, name] : listedRegisters)
			all.push_back({ raw, name });
		for (const auto &group : groupRows) {
			// Adds one block: the index in the member list is added to the base, and the name is
			// joined as prefix, group, underscore, member.
			const auto add = [&](const char *prefix, std::int64_t base, const std::vector<std::string> &members) {
				for (std::size_t i = 0; i < members.size(); ++i)
					all.push_back({ base + static_cast<std::int64_t>(i),
							std::string(prefix) + group.name + "_" + members[i] });
			};
			add("pc_cmd_Ctrl_", group.command, commandMembers);
			add("pc_var_Set_", group.set, setMembers(group.kind));
			add("pc_var_Get_", group.get, getMembers(group.kind));
		}
		// The groups were appended after the listed registers, although many of their numbers are
		// lower, so the list has to be sorted to match the library's ascending order.
		std::sort(all.begin(), all.end());
		return all;
	}();
	return registers;
}

/// The register number of a case name; fails the test when the name is not in the map.
std::int64_t rawOf(const std::string &name)
{
	// A linear search by name is enough for a table of this size, and it lets the expectations be
	// written with names instead of numbers.
	for (const auto &r : expectedRegisters())
		if (r.name == name)
			return r.raw;
	// ADD_FAILURE records the failure without leaving the function, so a value still has to be
	// returned. No register has the number -1, so the comparison that follows does not match by
	// accident.
	ADD_FAILURE() << "no register " << name;
	return -1;
}

// Axis::zoom has no register group and is left out. Looking it up with at() throws, so callers
// have to deal with zoom before they build a group name.
const std::map<Axis, std::string> groupOfAxis{
	{ Axis::x, "xAxis" },
	{ Axis::y, "yAxis" },
	{ Axis::xy, "xyAxis" },
	{ Axis::sens, "zSens" },
	{ Axis::lens, "zLens" },
	{ Axis::tune, "zTune" },
	{ Axis::z, "zLensSens" },
};

std::string text(const Data &data) { return data.toString(); }
Data bytes(std::string_view s) { return Data::fromString(s); }

// Builds a read request: "@", the mode digit, type digit 4, four upper-case hex digits and a
// carriage return. Mode 1 reads a number and mode 2 a string, so register 0x2A0 in mode 1 gives
// "@1402A0\r".
std::string readRequest(int mode, std::int64_t raw)
{
	char t[16];
	// The full text is eight characters plus the terminator. If rawOf failed, -1 would print as
	// sixteen digits, and snprintf cuts that to the buffer.
	std::snprintf(t, sizeof t, "@%d4%04llX\r", mode, static_cast<long long>(raw));
	return t;
}
std::string commandRequest(std::int64_t raw)
{
	// Commands carry mode 0 and type 4 and no value: register 0x260 gives "@040260\r".
	char t[16];
	std::snprintf(t, sizeof t, "@04%04llX\r", static_cast<long long>(raw));
	return t;
}
std::string writeRequest(std::int64_t raw, std::int64_t value)
{
	char t[32];
	// The value is reduced to its low 32 bits and padded to eight hex digits. So -1 becomes
	// FFFFFFFF, 1000 becomes 000003E8 and 0x123456789 becomes 23456789.
	std::snprintf(t, sizeof t, "@03%04llX%08X\r", static_cast<long long>(raw),
		      static_cast<unsigned>(static_cast<std::uint32_t>(value)));
	return t;
}

std::string packetText(const std::vector<QD640Packet> &packets)
{
	// Joins all packets, so an action or attribute without packets gives an empty string, the same
	// marker the expectation functions use for "no packet".
	std::string all;
	for (const auto &packet : packets)
		all += text(packet.data());
	return all;
}

/// Every attribute: each case with every payload.
std::vector<A> everyAttribute()
{
	// Also holds combinations that have no register, such as the position of xy or anything on
	// zoom, so the tests can check that these yield no packets.
	std::vector<A> all;
	for (Axis a : allQD640Axes) {
		all.insert(all.end(), { A::minPosition(a), A::maxPosition(a), A::position(a), A::motorMode(a) });
		for (Mode m : allQD640MotorModes)
			all.insert(all.end(), { A::speed(a, m), A::speedLevel(a, m) });
	}
	for (QD640Led l : allQD640Leds)
		all.insert(all.end(), { A::ledLevel(l), A::maxLedLevel(l) });
	// The cases without a payload are written out by hand; a new one has to be added here to be
	// covered by the tests that use this list.
	all.insert(all.end(), { A::isActive(), A::serialNumber(), A::version(), A::trayState(), A::selectedAxis(),
				A::led(), A::ledCorner(), A::ledCornerState(), A::exposureLevel(), A::lensType(),
				A::totalSegment(), A::currentSegment() });
	return all;
}

std::string modeMember(Mode m, const char *kind)
{
	// Mode::normal is called "Const" in the register names, so normal with "Speed" gives
	// ConstSpeed.
	return std::string(m == Mode::accel ? "Accel" : m == Mode::step ? "Step"
									: "Const") +
	       kind;
}

/// The register name an attribute reads, by the controller's tables; empty for no packet.
std::string expectedRegisterName(const A &attribute)
{
	const auto ledName = [](QD640Led l) { return l == QD640Led::top ? "topLed" : l == QD640Led::bottom ? "btmLed"
													   : "sideLed"; };
	// Attributes with an axis are handled first, then those with an illuminator. What remains has
	// no payload and is looked up by kind alone.
	if (const auto a = attribute.axis()) {
		// Has to come before the groupOfAxis lookup below, which would throw for zoom.
		if (*a == Axis::zoom)
			return "";
		const std::string group = "pc_var_Get_" + groupOfAxis.at(*a) + "_";
		// The combined groups xyAxis and zLensSens have no step members in the tables, so their
		// three position attributes have no register. Motor mode and speeds still exist for them.
		const bool noSteps = *a == Axis::xy || *a == Axis::z;
		switch (attribute.kind()) {
		case A::Kind::minPosition:
			return noSteps ? "" : group + "MinStep";
		case A::Kind::maxPosition:
			return noSteps ? "" : group + "MaxStep";
		case A::Kind::position:
			return noSteps ? "" : group + "NowStep";
		case A::Kind::motorMode:
			return group + "SteppingMode";
		case A::Kind::speed:
			return group + modeMember(*attribute.mode(), "Speed");
		// Only speedLevel is left among the kinds with an axis. Another such kind added later
		// would fall in here and be given a Level register, so it needs its own case.
		default:
			return group + modeMember(*attribute.mode(), "Level");
		}
	}
	if (const auto l = attribute.illuminator())
		return std::string("pc_var_Get_") + ledName(*l) + (attribute.kind() == A::Kind::ledLevel ? "_NowLevel" : "_MaxLevel");
	static const std::map<A::Kind, std::string> others{
		{ A::Kind::isActive, "pc_var_Get_RemoteConnectStatus" },
		{ A::Kind::serialNumber, "pc_str_Get_SerialNumber" },
		{ A::Kind::version, "pc_str_Get_Version" },
		{ A::Kind::trayState, "pc_var_Get_TrayActionStatus" },
		{ A::Kind::selectedAxis, "pc_var_Get_AxisMoveMode" },
		{ A::Kind::led, "pc_var_Get_Led_LightType" },
		{ A::Kind::ledCorner, "pc_var_Get_topLed_Direct" },
		{ A::Kind::ledCornerState, "pc_var_Get_topLed_ActionStatus" },
		{ A::Kind::exposureLevel, "pc_var_Get_ExposureLevel" },
		{ A::Kind::lensType, "pc_var_Get_LS_ObjectLensType" },
		{ A::Kind::totalSegment, "pc_var_Get_LS_TotalSegment" },
		{ A::Kind::currentSegment, "pc_var_Get_LS_NowSegment" },
	};
	// at() throws for a kind missing from the map, so a kind that was forgotten here shows up as a
	// failed test and not as an empty name that means "no packet".
	return others.at(attribute.kind());
}

} // namespace

// --- Register map ---

TEST(QD640Address, MapHasEveryRegisterOfTheTablesInAscendingOrder)
{
	const auto &expected = expectedRegisters();
	// 83 listed registers plus 248 from the groups: 7 x 7 commands, 87 set members (5 x 14 + 9 +
	// 8) and 112 get members (5 x 19 + 9 + 8). This guards the tables in this file; the next line
	// guards the library. Both are fatal, since the loop indexes the two lists together.
	ASSERT_EQ(expected.size(), 331u);
	ASSERT_EQ(allQD640Addresses.size(), expected.size());
	for (std::size_t i = 0; i < expected.size(); ++i) {
		EXPECT_EQ(rawValue(allQD640Addresses[i]), expected[i].raw) << "case " << i;
		EXPECT_EQ(toString(allQD640Addresses[i]), expected[i].name) << "case " << i;
	}
}

TEST(QD640Address, RawValueConstructionAcceptsExactlyTheListedNumbers)
{
	// Indexed by number so that the loop can tell, for each candidate, whether the library should
	// accept it and under which name.
	std::map<std::int64_t, std::string> byRaw;
	for (const auto &r : expectedRegisters())
		byRaw[r.raw] = r.name;
	// Runs from below zero to well past the last register, 0x3D4, so the gaps between blocks are
	// tried as well as both ends.
	for (std::int64_t raw = -2; raw <= 0x1000; ++raw) {
		const auto address = qd640AddressFromRawValue(raw);
		const auto it = byRaw.find(raw);
		ASSERT_EQ(address.has_value(), it != byRaw.end()) << std::hex << raw;
		if (address) {
			EXPECT_EQ(toString(*address), it->second);
		}
	}
	// The first number after the run 0x020 to 0x029; the two below lie just before the first
	// register and just after the last.
	EXPECT_FALSE(qd640AddressFromRawValue(0x2A));
	EXPECT_FALSE(qd640AddressFromRawValue(0x1F));
	EXPECT_FALSE(qd640AddressFromRawValue(0x3D5));
	EXPECT_EQ(qd640AddressFromRawValue(0x3D4), QD640Address::pc_var_Get_LS_NowSegment);
	EXPECT_EQ(qd640AddressFromRawValue(0x105), QD640Address::pc_var_Set_zLens_AssignStep);
	EXPECT_FALSE(qd640AddressFromRawValue(std::numeric_limits<std::int64_t>::max()));
}

// --- Request bytes and frame parsing ---

TEST(QD640Packet, RequestBytes)
{
	using P = QD640Packet;
	// The digit after "@" is the mode and the next one the type, as the last case shows with 3 and
	// 5. The value, if present, is put between the register and the carriage return as given.
	const std::vector<std::pair<P, std::string>> cases{
		{ P(P::Mode::rw_mode_ReadValue, P::Type::rw_type_WritCmd_GetVar, QD640Address::pc_var_Get_ExposureLevel), "@140067\r" },
		{ P(P::Mode::rw_mode_GetString, P::Type::rw_type_WritCmd_GetVar, QD640Address::pc_str_Get_SerialNumber), "@240060\r" },
		{ P(P::Mode::rw_mode_WriteValue, P::Type::rw_type_Variance, QD640Address::pc_var_Set_RemoteConnectStatus, "00000001"),
		  "@03004200000001\r" },
		{ P(P::Mode::rw_mode_Maximum, P::Type::rw_type_Maximum, QD640Address::pc_var_Get_LS_NowSegment), "@3503D4\r" },
	};
	for (const auto &[packet, expected] : cases)
		EXPECT_EQ(text(packet.data()), expected);
	EXPECT_EQ(P(P::Mode::rw_mode_ReadValue, P::Type::rw_type_WritCmd_GetVar, QD640Address::pc_var_Get_ExposureLevel).data().size(), 8u);
}

TEST(QD640Packet, ParseAnswerRules)
{
	struct Case {
		const char *why;
		std::string frame;
		// Set without a value means the frame is accepted for its register but carries no usable
		// value, which differs from no frame at all.
		std::optional<std::int64_t> raw; // nothing: no frame
		std::optional<std::string> value;
	};
	// Eighteen bytes but nine characters: the frame has 15 characters and 24 bytes, so a limit of
	// 19 counted in bytes would reject it.
	const std::string e9 = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"; // nine "é"
	// An answer is "@", four register digits, the value and a carriage return, without the mode
	// and type digits of a request. At least 6 characters make a frame, and only lengths from 14
	// to 19 carry a value. So 13 and 20 characters still give the register but no value, and 5
	// give nothing. Trimming happens after the length is judged, and a blank value becomes empty
	// text, not a missing one.
	const std::vector<Case> cases{
		{ "14 characters", "@02A0000003E8\r", 0x2A0, "000003E8" },
		{ "register in lower case", "@02a0000003E8\r", 0x2A0, "000003E8" },
		{ "13 characters: no value", "@02A000003E8\r", 0x2A0, std::nullopt },
		{ "19 characters", "@02A0" + std::string(10, '0') + "3E8\r", 0x2A0, std::string(10, '0') + "3E8" },
		{ "19 characters, value trimmed", "@02A0 0000003E8   \r", 0x2A0, "0000003E8" },
		{ "20 characters: no value", "@02A0" + std::string(11, '0') + "3E8\r", 0x2A0, std::nullopt },
		{ "6 characters", "@02A0\r", 0x2A0, std::nullopt },
		{ "5 characters", "@02A\r", std::nullopt, std::nullopt },
		{ "blank value is empty text", "@0065" + std::string(8, ' ') + "\r", 0x65, "" },
		{ "signed register", "@+2A000000001\r", 0x2A0, "00000001" },
		{ "register outside the map", "@003000000001\r", std::nullopt, std::nullopt },
		{ "register not hexadecimal", "@0G6000000001\r", std::nullopt, std::nullopt },
		{ "no @", "#02A0000003E8\r", std::nullopt, std::nullopt },
		{ "no carriage return", "@02A0000003E8\n", std::nullopt, std::nullopt },
		{ "ends in line feed after CR", "@02A0000003E8\r\n", std::nullopt, std::nullopt },
		{ "empty", "", std::nullopt, std::nullopt },
		{ "not UTF-8", "@02A0\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\r", std::nullopt, std::nullopt },
		{ "lengths count characters, not bytes", "@02A0" + e9 + "\r", 0x2A0, e9 },
	};
	for (const auto &c : cases) {
		const auto answer = QD640Packet::parseAnswer(bytes(c.frame));
		// Fatal on purpose: the checks below dereference both the answer and the expected
		// register.
		ASSERT_EQ(answer.has_value(), c.raw.has_value()) << c.why;
		if (!answer)
			continue;
		EXPECT_EQ(rawValue(answer->address), *c.raw) << c.why;
		EXPECT_EQ(answer->value, c.value) << c.why;
		// The evaluator takes exactly the frames that carry a value.
		EXPECT_EQ(QD640Packet::isAnswer(bytes(c.frame)), c.value.has_value()) << c.why;
	}
	EXPECT_FALSE(QD640Packet::isAnswer(Data()));
}

TEST(QD640Packet, Descriptors)
{
	// The answer descriptor wants a frame with a value, while the frame descriptor further down
	// also takes a bare register such as "@02A0\r". Both share the 19-character maximum.
	const auto answers = QD640Packet::answerDescriptor();
	EXPECT_EQ(answers->maximumPacketLength(), 19u);
	EXPECT_TRUE(answers->matches(bytes("@02A0000003E8\r")));
	EXPECT_FALSE(answers->matches(bytes("@02A000003E8\r")));
	EXPECT_NE(answers, QD640Packet::answerDescriptor()) << "a new descriptor each time";
	const auto frames = QD640Packet::frameDescriptor();
	EXPECT_EQ(frames->maximumPacketLength(), 19u);
	EXPECT_TRUE(frames->matches(bytes("@02A0\r")));
	EXPECT_FALSE(frames->matches(bytes("02A0\r")));
}

// --- Attributes ---

TEST(QD640Attribute, RequestOfEveryAttribute)
{
	std::size_t withPacket = 0;
	for (const A &attribute : everyAttribute()) {
		const std::string name = expectedRegisterName(attribute);
		const auto packets = attribute.packets();
		// An empty name means the tables have no register for this combination, so both the
		// packets and the address have to be absent.
		if (name.empty()) {
			EXPECT_TRUE(packets.empty()) << attribute.description();
			EXPECT_FALSE(attribute.address()) << attribute.description();
			continue;
		}
		++withPacket;
		// Serial number and version are strings and are requested with mode 2; the other
		// attributes use mode 1.
		const bool isText = attribute.kind() == A::Kind::serialNumber || attribute.kind() == A::Kind::version;
		ASSERT_EQ(packets.size(), 1u) << attribute.description();
		EXPECT_EQ(text(packets[0].data()), readRequest(isText ? 2 : 1, rawOf(name))) << attribute.description();
		EXPECT_FALSE(packets[0].value());
	}
	// A lower bound that keeps the loop from passing when most attributes take the "no packet"
	// branch.
	EXPECT_GT(withPacket, 48u);

	// Spelled out by hand, so that an error made in both the expectation helpers and the library
	// would still show. For example, StepLevel is member 7 of xyAxis, and 0x240 + 7 = 0x247.
	const std::vector<std::pair<A, std::string>> examples{
		{ A::position(Axis::x), "@1402A0\r" },
		{ A::speed(Axis::z, Mode::normal), "@1400C3\r" },
		{ A::speedLevel(Axis::xy, Mode::step), "@140247\r" },
		{ A::exposureLevel(), "@140067\r" },
		{ A::serialNumber(), "@240060\r" },
	};
	for (const auto &[attribute, expected] : examples)
		EXPECT_EQ(packetText(attribute.packets()), expected) << attribute.description();
	for (const A &none : { A::position(Axis::xy), A::maxPosition(Axis::z), A::motorMode(Axis::zoom) })
		EXPECT_TRUE(none.packets().empty()) << none.description();
}

TEST(QD640Attribute, RegisterToAttributeIsTheInverseOfTheRequests)
{
	// Expected inverse: from register name to the one attribute that reads it.
	std::map<std::string, A> byName;
	for (const A &attribute : everyAttribute())
		if (const auto name = expectedRegisterName(attribute); !name.empty()) {
			// emplace refuses a key that is already there, so a false result means two attributes
			// share a register and the inverse would be ambiguous.
			EXPECT_TRUE(byName.emplace(name, attribute).second) << name << " read by two attributes";
		}
	// Goes through the whole map, so the set and command registers, and get registers that no
	// attribute reads, are checked to give nothing.
	for (QD640Address address : allQD640Addresses) {
		const auto it = byName.find(std::string(toString(address)));
		const auto attribute = A::fromAddress(address);
		if (it == byName.end())
			EXPECT_FALSE(attribute) << toString(address);
		else
			EXPECT_EQ(attribute, it->second) << toString(address);
	}
	EXPECT_EQ(A::fromAddress(QD640Address::pc_var_Get_zLensSens_ConstSpeed), A::speed(Axis::z, Mode::normal));
	EXPECT_EQ(A::fromAddress(QD640Address::pc_var_Get_zLensSens_ConstLevel), A::speedLevel(Axis::z, Mode::normal));
	EXPECT_EQ(A::fromAddress(QD640Address::pc_var_Get_btmLed_MaxLevel), A::maxLedLevel(QD640Led::bottom));
	EXPECT_EQ(A::fromAddress(QD640Address::pc_str_Get_Version), A::version());
	for (QD640Address none : { QD640Address::pc_var_Get_xAxis_DefaultStep, QD640Address::pc_var_Get_yAxis_Direction,
				   QD640Address::pc_var_Get_zLensSens_ActionStatus, QD640Address::pc_var_Get_AllRealStopStatus,
				   QD640Address::pc_var_Get_LS_AllFOV, QD640Address::pc_var_Set_xAxis_AssignStep,
				   QD640Address::pc_cmd_Ctrl_GoStop })
		EXPECT_FALSE(A::fromAddress(none)) << toString(none);
}

TEST(QD640Attribute, ValueDecodingRules)
{
	using V = A::Value;
	struct Case {
		A attribute;
		std::string frame;
		std::optional<V> expected;
	};
	// Puts the register in front of a value of free length, so the length limits can be tested
	// too.
	const auto frame = [](std::int64_t raw, std::string_view value) {
		char head[8];
		std::snprintf(head, sizeof head, "@%04llX", static_cast<long long>(raw));
		return std::string(head) + std::string(value) + "\r";
	};
	// Numbers are read as hexadecimal in either case with one optional sign. FFFFFFFF is
	// 4294967295 and not -1; a negative number needs a minus sign. Thirteen F digits, the longest
	// value a frame can hold, give 2^52 - 1. A second sign, a 0x prefix, a stray letter or a frame
	// of 13 or 20 characters gives nothing. Enumerations also reject numbers outside their range,
	// while text is only trimmed.
	const std::vector<Case> cases{
		{ A::position(Axis::x), "@02A0000003E8\r", V(std::int64_t(1000)) },
		{ A::position(Axis::x), "@02A0000003e8\r", V(std::int64_t(1000)) },
		{ A::position(Axis::x), "@02A0FFFFFFFF\r", V(std::int64_t(4294967295)) },
		{ A::position(Axis::x), "@02A0-0000001\r", V(std::int64_t(-1)) },
		{ A::position(Axis::x), "@02A0+00003E8\r", V(std::int64_t(1000)) },
		{ A::position(Axis::x), frame(0x2A0, std::string(13, 'F')), V((std::int64_t(1) << 52) - 1) },
		{ A::position(Axis::x), "@02A0+-0003E8\r", std::nullopt },
		{ A::position(Axis::x), "@02A00x0003E8\r", std::nullopt },
		{ A::position(Axis::x), "@02A00000ZZZZ\r", std::nullopt },
		{ A::position(Axis::x), "@02A000003E8\r", std::nullopt },
		{ A::position(Axis::x), frame(0x2A0, std::string(11, '0') + "3E8"), std::nullopt },
		{ A::selectedAxis(), frame(0x66, "00000000"), V(Axis::z) },
		{ A::selectedAxis(), frame(0x66, "00000006"), V(Axis::x) },
		{ A::selectedAxis(), frame(0x66, "00000004"), V(Axis::zoom) },
		{ A::selectedAxis(), frame(0x66, "00000008"), std::nullopt },
		{ A::isActive(), frame(0x65, "00000001"), V(true) },
		{ A::isActive(), frame(0x65, "00000000"), V(false) },
		{ A::isActive(), frame(0x65, "00000002"), V(false) },
		{ A::isActive(), frame(0x65, "0000000A"), std::nullopt },
		{ A::ledCornerState(), frame(0x369, "00000002"), V(false) },
		{ A::ledCornerState(), frame(0x369, "00000001"), V(true) },
		{ A::ledCornerState(), frame(0x369, "0000000A"), V(false) },
		{ A::motorMode(Axis::x), frame(0x2A9, "00000002"), V(Mode::normal) },
		{ A::motorMode(Axis::x), frame(0x2A9, "00000003"), std::nullopt },
		{ A::motorMode(Axis::x), frame(0x2A9, "-0000001"), std::nullopt },
		{ A::trayState(), frame(0x68, "00000003"), V(QD640TrayState::closing) },
		{ A::trayState(), frame(0x68, "00000004"), std::nullopt },
		{ A::led(), frame(0x360, "00000002"), V(QD640Led::side) },
		{ A::led(), frame(0x360, "00000003"), std::nullopt },
		{ A::ledCorner(), frame(0x368, "00000003"), V(QD640LedCorner::bottomRight) },
		{ A::ledCorner(), frame(0x368, "00000004"), std::nullopt },
		{ A::lensType(), frame(0x3D0, "00000005"), V(QD640LensType::r3) },
		{ A::lensType(), frame(0x3D0, "00000006"), std::nullopt },
		{ A::exposureLevel(), frame(0x67, "00000013"), V(std::int64_t(19)) },
		{ A::serialNumber(), frame(0x60, "QD640-00123"), V(std::string("QD640-00123")) },
		{ A::version(), frame(0x61, "  2.1.07   "), V(std::string("2.1.07")) },
		{ A::version(), frame(0x61, "2.1"), std::nullopt },
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.attribute.value({ bytes(c.frame) }), c.expected) << c.attribute.description() << " " << c.frame;

	// No frames at all gives no value.
	EXPECT_FALSE(A::position(Axis::x).value({}));
	EXPECT_EQ(A::position(Axis::x).value({ bytes("@02A0000003E8\r"), bytes("@02A000000001\r") }), V(std::int64_t(1000)))
		<< "only the first frame counts";
	// A first frame without a value is not skipped in favour of a good second one.
	EXPECT_FALSE(A::position(Axis::x).value({ bytes("@02A000003E8\r"), bytes("@02A000000001\r") }));
}

TEST(QD640Attribute, IntegersStayInTheSigned64BitRange)
{
	using qd640::parseInteger;
	// The limits are checked on the signed result: 8000000000000000 is one too large as a positive
	// number, but with a minus sign it is exactly the smallest 64-bit value. A sign without
	// digits, empty text and leading spaces are refused; trimming is not done here.
	const std::vector<std::tuple<std::string, int, std::optional<std::int64_t>>> cases{
		{ "7FFFFFFFFFFFFFFF", 16, std::numeric_limits<std::int64_t>::max() },
		{ "8000000000000000", 16, std::nullopt },
		{ "-8000000000000000", 16, std::numeric_limits<std::int64_t>::min() },
		{ "-8000000000000001", 16, std::nullopt },
		{ "FFFFFFFFFFFFFFFFF", 16, std::nullopt },
		{ "9223372036854775807", 10, std::numeric_limits<std::int64_t>::max() },
		{ "9223372036854775808", 10, std::nullopt },
		{ "00000001", 10, 1 },
		{ "1A", 10, std::nullopt },
		{ "+", 16, std::nullopt },
		{ "-", 16, std::nullopt },
		{ "", 16, std::nullopt },
		{ "--1", 16, std::nullopt },
		{ " 1", 16, std::nullopt },
	};
	for (const auto &[text, radix, expected] : cases)
		EXPECT_EQ(parseInteger(text, radix), expected) << text;
}

TEST(QD640Attribute, IdentityNamesAndAnswerHandling)
{
	const auto all = everyAttribute();
	// Hashing with equality and ordering are tested separately: if either ignored the axis, mode
	// or kind, some of these distinct attributes would merge and the set would be smaller than the
	// list.
	std::unordered_set<A> hashed(all.begin(), all.end());
	std::set<A> ordered(all.begin(), all.end());
	EXPECT_EQ(hashed.size(), all.size());
	EXPECT_EQ(ordered.size(), all.size());
	EXPECT_EQ(A::speed(Axis::z, Mode::normal), A::speed(Axis::z, Mode::normal));
	EXPECT_EQ(std::hash<A>()(A::speed(Axis::z, Mode::normal)), std::hash<A>()(A::speed(Axis::z, Mode::normal)));
	EXPECT_NE(A::speed(Axis::z, Mode::normal), A::speedLevel(Axis::z, Mode::normal));
	EXPECT_NE(A::ledLevel(QD640Led::top), A::maxLedLevel(QD640Led::top));

	EXPECT_EQ(A::position(Axis::x).description(), "position(x)");
	EXPECT_EQ(A::speed(Axis::z, Mode::normal).description(), "speed(z,normal)");
	EXPECT_EQ(A::ledLevel(QD640Led::top).description(), "ledLevel(top)");
	EXPECT_EQ(A::isActive().description(), "isActive");
	// Kind names have to convert back to the same kind, so renaming one means changing both
	// directions.
	for (const A &attribute : all)
		EXPECT_EQ(qd640AttributeKindFromName(toString(attribute.kind())), attribute.kind());
	EXPECT_FALSE(qd640AttributeKindFromName("positions"));

	const Data answer = bytes("@02A0000003E8\r");
	// resolve hands a matching answer back unchanged; decoding is left to value().
	EXPECT_EQ(A::position(Axis::x).resolve(answer), answer);
	const auto descriptor = A::position(Axis::x).responseDescriptor();
	EXPECT_EQ(descriptor->maximumPacketLength(), 19u);
	EXPECT_TRUE(descriptor->matches(answer));
	// The register is compared as a number, so lower-case digits match as well.
	EXPECT_TRUE(descriptor->matches(bytes("@02a0000003E8\r")));
	EXPECT_FALSE(descriptor->matches(bytes("@02A000003E8\r"))) << "no value";
	// 0x300 is a listed register, NowStep of yAxis, so this frame is well formed and is refused
	// only because x is read at 0x2A0.
	EXPECT_FALSE(descriptor->matches(bytes("@030000000001\r"))) << "another register answers another read";

	EXPECT_EQ(toString(A::Value(std::int64_t(-5))), "-5");
	EXPECT_EQ(toString(A::Value(true)), "true");
	EXPECT_EQ(toString(A::Value(QD640LedCorner::bottomLeft)), "bottomLeft");
	EXPECT_EQ(qd640LedCornerFromName("bottomLeft"), QD640LedCorner::bottomLeft);
	EXPECT_FALSE(qd640AxisFromName("w"));
}

TEST(QD640Values, RawValuesAndSelectionCodes)
{
	// The raw value of an axis and its selection code are two different numberings: zoom has raw
	// value 7 but selection code 4. Only the selection code goes over the wire in AxisMoveMode.
	EXPECT_EQ(qd640AxisFromRawValue(7), Axis::zoom);
	EXPECT_FALSE(qd640AxisFromRawValue(8));
	EXPECT_FALSE(qd640AxisFromRawValue(-1));
	EXPECT_FALSE(qd640MotorModeFromRawValue(3));
	EXPECT_FALSE(qd640LensTypeFromRawValue(6));
	EXPECT_EQ(qd640TrayStateFromRawValue(2), QD640TrayState::ejected);
	// Written out here because expectedActionBytes takes the code for selectAxis from the
	// library's selectionCode; this table is what checks those numbers.
	const std::map<Axis, std::int64_t> codes{ { Axis::x, 6 }, { Axis::y, 7 }, { Axis::xy, 5 }, { Axis::sens, 3 }, { Axis::lens, 1 }, { Axis::tune, 2 }, { Axis::z, 0 }, { Axis::zoom, 4 } };
	for (const auto &[axis, code] : codes) {
		EXPECT_EQ(selectionCode(axis), code);
		EXPECT_EQ(qd640AxisFromSelectionCode(code), axis);
	}
	EXPECT_FALSE(qd640AxisFromSelectionCode(8));
}

// --- Actions ---

namespace {

/// The bytes an action writes, by the controller's tables; empty for no packet.
std::string expectedActionBytes(const Act &action)
{
	using K = Act::Kind;
	// Dereferences the action's axis, so it may only be called for kinds that have one, and not
	// for zoom, which is missing from groupOfAxis.
	const auto group = [&](const char *prefix, const std::string &member) {
		return rawOf(std::string(prefix) + groupOfAxis.at(*action.axis()) + "_" + member);
	};
	const auto led = [&]() -> std::string {
		const QD640Led l = *action.illuminator();
		return l == QD640Led::top ? "topLed" : l == QD640Led::bottom ? "btmLed"
									     : "sideLed";
	};
	const auto axis = action.axis();
	// axis is an optional, and an empty one compares unequal to zoom, so actions without an axis
	// pass through. On zoom only selectAxis writes anything, because it needs just the selection
	// code and no register group.
	if (axis == Axis::zoom && action.kind() != K::selectAxis)
		return "";
	switch (action.kind()) {
	case K::goForward:
	case K::goBackward:
	case K::stop:
		// The tables do list movement registers for xyAxis, but these actions are expected to send
		// nothing for xy. The combined z axis does send them, through zLensSens.
		if (*axis == Axis::xy)
			return "";
		return commandRequest(group("pc_cmd_Ctrl_", action.kind() == K::goForward    ? "GoForward"
							    : action.kind() == K::goBackward ? "GoBackward"
											     : "GoStop"));
	case K::setPosition:
	case K::setMinPosition:
	case K::setMaxPosition:
		// xyAxis and zLensSens have no AssignStep, MinStep or MaxStep in their set blocks.
		if (*axis == Axis::xy || *axis == Axis::z)
			return "";
		return writeRequest(group("pc_var_Set_", action.kind() == K::setPosition      ? "AssignStep"
							 : action.kind() == K::setMinPosition ? "MinStep"
											      : "MaxStep"),
				    *action.number());
	case K::selectAxis:
		return writeRequest(rawOf("pc_var_Set_AxisMoveMode"), selectionCode(*axis));
	case K::setMotorMode:
		return writeRequest(group("pc_var_Set_", "SteppingMode"), rawValue(*action.mode()));
	case K::setSpeed:
		return writeRequest(group("pc_var_Set_", modeMember(*action.mode(), "Speed")), *action.number());
	case K::setSpeedLevel:
		// No packet is expected here although AccelLevel is in the tables. Setting the accel speed
		// itself, in the case above, does write.
		if (*action.mode() == Mode::accel)
			return "";
		return writeRequest(group("pc_var_Set_", modeMember(*action.mode(), "Level")), *action.number());
	// The flag starts or ends a continuous change. With false, up and down send the same
	// SpeedContinueStop command, and the LED level actions below work the same way with
	// ContinueStop.
	case K::speedLevelUp:
		return commandRequest(group("pc_cmd_Ctrl_", *action.flag() ? "SpeedContinueInc" : "SpeedContinueStop"));
	case K::speedLevelDown:
		return commandRequest(group("pc_cmd_Ctrl_", *action.flag() ? "SpeedContinueDec" : "SpeedContinueStop"));
	case K::setLed:
		return writeRequest(rawOf("pc_var_Set_Led_LightType"), rawValue(*action.illuminator()));
	case K::setLedLevel:
		return writeRequest(rawOf("pc_var_Set_" + led() + "_NowLevel"), *action.number());
	case K::ledLevelUp:
		return commandRequest(rawOf("pc_cmd_Ctrl_" + led() + (*action.flag() ? "_ContinueInc" : "_ContinueStop")));
	case K::ledLevelDown:
		return commandRequest(rawOf("pc_cmd_Ctrl_" + led() + (*action.flag() ? "_ContinueDec" : "_ContinueStop")));
	case K::setLedCorner:
		return writeRequest(rawOf("pc_var_Set_topLed_Direct"), rawValue(*action.corner()));
	case K::setLedCornerState:
		return writeRequest(rawOf("pc_var_Set_topLed_ActionControl"), rawValue(*action.cornerState()));
	case K::nextExposureLevel:
		// The flag chooses the upper half of the value, 1 for true and 2 for false. The kind
		// chooses the lower half, 0x28 here and 0x29 for lastExposureLevel.
		return writeRequest(rawOf("pc_var_Set_KeyboardData"), *action.flag() ? 0x00010028 : 0x00020028);
	case K::lastExposureLevel:
		return writeRequest(rawOf("pc_var_Set_KeyboardData"), *action.flag() ? 0x00010029 : 0x00020029);
	case K::setLensType:
		return writeRequest(rawOf("pc_var_Set_LS_ObjectLensType"), rawValue(*action.lensType()));
	case K::resetHome:
		return commandRequest(rawOf("pc_cmd_Ctrl_GoResetHome"));
	case K::stopAllAxes:
		return commandRequest(rawOf("pc_cmd_Ctrl_GoStop"));
	case K::ejectTray:
		return commandRequest(rawOf("pc_cmd_Ctrl_GoTrayEject"));
	case K::closeTray:
		return commandRequest(rawOf("pc_cmd_Ctrl_GoTrayBacK"));
	case K::toOrigin:
		return commandRequest(rawOf("pc_cmd_Ctrl_GoHome"));
	case K::restorePosition:
		return commandRequest(rawOf("pc_cmd_Ctrl_GoRestore"));
	}
	// Reached only when a kind has no case above. "?" cannot equal a request, which starts with
	// "@", nor the empty text for no packet, so the comparison fails visibly.
	return "?";
}

/// Every case with every enumeration payload, and numbers at the edges of the 32 bits.
std::vector<Act> everyAction()
{
	std::vector<Act> all;
	for (Axis a : allQD640Axes) {
		all.insert(all.end(), { Act::goForward(a), Act::goBackward(a), Act::stop(a), Act::selectAxis(a) });
		// The last number needs more than 32 bits and checks that only the low half, 23456789, is
		// written; -1 has to come out as FFFFFFFF.
		for (std::int64_t n : { std::int64_t(0), std::int64_t(1000), std::int64_t(-1), std::int64_t(0x123456789) }) {
			all.insert(all.end(), { Act::setPosition(a, n), Act::setMinPosition(a, n), Act::setMaxPosition(a, n) });
			for (Mode m : allQD640MotorModes)
				all.insert(all.end(), { Act::setSpeed(a, m, n), Act::setSpeedLevel(a, m, n) });
		}
		for (Mode m : allQD640MotorModes)
			all.push_back(Act::setMotorMode(a, m));
		for (bool b : { true, false })
			all.insert(all.end(), { Act::speedLevelUp(a, b), Act::speedLevelDown(a, b) });
	}
	for (QD640Led l : allQD640Leds) {
		// The negative level is not refused or clamped: -2 is written as FFFFFFFE.
		all.insert(all.end(), { Act::setLed(l), Act::setLedLevel(l, 7), Act::setLedLevel(l, -2) });
		for (bool b : { true, false })
			all.insert(all.end(), { Act::ledLevelUp(l, b), Act::ledLevelDown(l, b) });
	}
	for (QD640LedCorner c : allQD640LedCorners)
		all.push_back(Act::setLedCorner(c));
	for (QD640LedCornerState s : allQD640LedCornerStates)
		all.push_back(Act::setLedCornerState(s));
	for (bool b : { true, false })
		all.insert(all.end(), { Act::nextExposureLevel(b), Act::lastExposureLevel(b) });
	for (QD640LensType t : allQD640LensTypes)
		all.push_back(Act::setLensType(t));
	all.insert(all.end(), { Act::resetHome(), Act::stopAllAxes(), Act::ejectTray(), Act::closeTray(), Act::toOrigin(),
				Act::restorePosition() });
	return all;
}

} // namespace

TEST(QD640Action, BytesOfEveryCase)
{
	std::set<Act::Kind> kinds;
	for (const Act &action : everyAction()) {
		// Collected to show below that the list really contains each kind; without it, a kind
		// missing from everyAction would go unnoticed.
		kinds.insert(action.kind());
		EXPECT_EQ(packetText(action.packets()), expectedActionBytes(action)) << action.description();
		EXPECT_LE(action.packets().size(), 1u);
	}
	// Equals the number of cases in expectedActionBytes. A new kind has to be added there, in
	// everyAction and in this count.
	EXPECT_EQ(kinds.size(), 27u) << "every case is covered";

	// Fixed texts, independent of the helpers, that also pin values those helpers take from the
	// library, such as 1 for Mode::step, 2 for Mode::normal and 2 for toggle. For setSpeed on y,
	// AccelSpeed is at 6 + 3 = 9 in the set block, so 0x2E0 + 9 = 0x2E9, and 20 is written as
	// 00000014.
	const std::vector<std::pair<Act, std::string>> examples{
		{ Act::goForward(Axis::x), "@040260\r" },
		{ Act::setPosition(Axis::lens, 1000), "@030105000003E8\r" },
		{ Act::speedLevelUp(Axis::tune, false), "@040146\r" },
		{ Act::selectAxis(Axis::sens), "@03004300000003\r" },
		{ Act::nextExposureLevel(true), "@03004500010028\r" },
		{ Act::setMotorMode(Axis::xy, Mode::step), "@03022100000001\r" },
		{ Act::setMotorMode(Axis::z, Mode::normal), "@0300A200000002\r" },
		{ Act::setSpeed(Axis::y, Mode::accel, 20), "@0302E900000014\r" },
		{ Act::setSpeedLevel(Axis::x, Mode::step, 3), "@03028D00000003\r" },
		{ Act::ledLevelDown(QD640Led::side, true), "@04032B\r" },
		{ Act::setLedCornerState(QD640LedCornerState::toggle), "@03034600000002\r" },
		{ Act::setPosition(Axis::x, -1), "@030285FFFFFFFF\r" },
	};
	for (const auto &[action, expected] : examples)
		EXPECT_EQ(packetText(action.packets()), expected) << action.description();
	// One example for each reason to send nothing: zoom, movement of xy, steps of the combined z
	// axis and the accel level.
	for (const Act &none : { Act::stop(Axis::zoom), Act::goBackward(Axis::xy), Act::setPosition(Axis::z, 5),
				 Act::setSpeedLevel(Axis::x, Mode::accel, 3) })
		EXPECT_TRUE(none.packets().empty()) << none.description();
}

TEST(QD640Action, NamesAndPayloads)
{
	// Payloads appear in the order of the factory's arguments, separated by commas without spaces;
	// an action without a payload has no parentheses.
	EXPECT_EQ(Act::goForward(Axis::x).description(), "goForward(x)");
	EXPECT_EQ(Act::setSpeed(Axis::y, Mode::accel, 20).description(), "setSpeed(y,accel,20)");
	EXPECT_EQ(Act::setLedCornerState(QD640LedCornerState::toggle).description(), "setLedCornerState(toggle)");
	EXPECT_EQ(Act::ledLevelUp(QD640Led::bottom, true).description(), "ledLevelUp(bottom,true)");
	EXPECT_EQ(Act::ejectTray().description(), "ejectTray");
	for (const Act &action : everyAction())
		EXPECT_EQ(qd640ActionKindFromName(toString(action.kind())), action.kind());
	EXPECT_FALSE(qd640ActionKindFromName("eject"));
	EXPECT_EQ(Act::setPosition(Axis::lens, 5), Act::setPosition(Axis::lens, 5));
	// Same axis and number but a different kind, so equality has to take the kind into account.
	EXPECT_NE(Act::setPosition(Axis::lens, 5), Act::setMinPosition(Axis::lens, 5));
	EXPECT_EQ(Act::setSpeed(Axis::y, Mode::accel, 20).number(), 20);
	EXPECT_FALSE(Act::ejectTray().axis());
}
