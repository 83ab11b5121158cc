/*
 * Turns one list of registers into an enumeration, a count, an array, a number lookup and a name
 * lookup, all usable at compile time. The list takes two macros as arguments and applies them to
 * every entry, so each product comes from a pair of small macros, one for listed registers and one
 * for group members. Because all of them expand the same list, a register added there appears
 * everywhere at once. Two checks at the end stop the build if the total changes or the numbers
 * stop rising.
 */
#pragma once

#include <KXBase/CxxStandard.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// The register map is generated from the controller's group tables: the general and the LED,
// focus and lens-system registers are listed one by one, and each motor group is expanded from
// the member lists of its command, set and get blocks (name = block prefix, group, "_", member;
// number = block base + member offset). R(name, number) is a listed register,
// M(prefix, group, member, base, offset) a group member. The macros are undefined at the end.

#define KXDEVICEKIT_QD640_COMMAND_BLOCK(M, G, B)     \
	M(pc_cmd_Ctrl_, G, GoForward, B, 0x0)        \
	M(pc_cmd_Ctrl_, G, GoBackward, B, 0x1)       \
	M(pc_cmd_Ctrl_, G, GoStop, B, 0x2)           \
	M(pc_cmd_Ctrl_, G, GoHome, B, 0x3)           \
	M(pc_cmd_Ctrl_, G, SpeedContinueInc, B, 0x4) \
	M(pc_cmd_Ctrl_, G, SpeedContinueDec, B, 0x5) \
	M(pc_cmd_Ctrl_, G, SpeedContinueStop, B, 0x6)

// Eight members shared by the set and get blocks, shifted by O because they start at a different
// place in each. With O = 0x6 in the single set block they take offsets 0x6 to 0xD; with O = 0x8
// in the single get block they take 0x8 to 0xF, which is why the member after them there starts at
// 0x10. Inserting a member here moves into the offsets that follow in the get block.
#define KXDEVICEKIT_QD640_SPEED_MEMBERS(M, P, G, B, O) \
	M(P, G, ExciteMode, B, (O) + 0x0)              \
	M(P, G, SteppingMode, B, (O) + 0x1)            \
	M(P, G, ConstSpeed, B, (O) + 0x2)              \
	M(P, G, AccelSpeed, B, (O) + 0x3)              \
	M(P, G, StepSpeed, B, (O) + 0x4)               \
	M(P, G, ConstLevel, B, (O) + 0x5)              \
	M(P, G, AccelLevel, B, (O) + 0x6)              \
	M(P, G, StepLevel, B, (O) + 0x7)

/* set block of a single drive (zLens, zTune, zSens, xAxis, yAxis): 14 members */
#define KXDEVICEKIT_QD640_SINGLE_SET_BLOCK(M, G, B) \
	M(pc_var_Set_, G, MaxStep, B, 0x0)          \
	M(pc_var_Set_, G, MinStep, B, 0x1)          \
	M(pc_var_Set_, G, DefaultStep, B, 0x2)      \
	M(pc_var_Set_, G, LastStep, B, 0x3)         \
	M(pc_var_Set_, G, ActionControl, B, 0x4)    \
	M(pc_var_Set_, G, AssignStep, B, 0x5)       \
	KXDEVICEKIT_QD640_SPEED_MEMBERS(M, pc_var_Set_, G, B, 0x6)

/* get block of a single drive: 19 members */
#define KXDEVICEKIT_QD640_SINGLE_GET_BLOCK(M, G, B)                \
	M(pc_var_Get_, G, NowStep, B, 0x0)                         \
	M(pc_var_Get_, G, MaxStep, B, 0x1)                         \
	M(pc_var_Get_, G, MinStep, B, 0x2)                         \
	M(pc_var_Get_, G, DefaultStep, B, 0x3)                     \
	M(pc_var_Get_, G, LastStep, B, 0x4)                        \
	M(pc_var_Get_, G, Direction, B, 0x5)                       \
	M(pc_var_Get_, G, ActionStatus, B, 0x6)                    \
	M(pc_var_Get_, G, AssignStep, B, 0x7)                      \
	KXDEVICEKIT_QD640_SPEED_MEMBERS(M, pc_var_Get_, G, B, 0x8) \
	M(pc_var_Get_, G, GoHomeStep, B, 0x10)                     \
	M(pc_var_Get_, G, GoToStatus, B, 0x11)                     \
	M(pc_var_Get_, G, RealStopStatus, B, 0x12)

/* the combined lens-and-sens drive: 9 set and 9 get members */
#define KXDEVICEKIT_QD640_LENS_SENS_GROUP(M, G, C, S, R)           \
	KXDEVICEKIT_QD640_COMMAND_BLOCK(M, G, C)                   \
	M(pc_var_Set_, G, ActionControl, S, 0x0)                   \
	KXDEVICEKIT_QD640_SPEED_MEMBERS(M, pc_var_Set_, G, S, 0x1) \
	M(pc_var_Get_, G, ActionStatus, R, 0x0)                    \
	KXDEVICEKIT_QD640_SPEED_MEMBERS(M, pc_var_Get_, G, R, 0x1)

/* the combined xy drive: 8 set and 8 get members */
#define KXDEVICEKIT_QD640_XY_GROUP(M, G, C, S, R)                  \
	KXDEVICEKIT_QD640_COMMAND_BLOCK(M, G, C)                   \
	KXDEVICEKIT_QD640_SPEED_MEMBERS(M, pc_var_Set_, G, S, 0x0) \
	KXDEVICEKIT_QD640_SPEED_MEMBERS(M, pc_var_Get_, G, R, 0x0)

// C, S and R are the base numbers of the command, set and get blocks; R is a number here, not the
// macro of that name in the whole map. For zLens the bases 0x0E0, 0x100 and 0x120 give 0x0E0 to
// 0x0E6, 0x100 to 0x10D and 0x120 to 0x132. The bases have to rise in this order, since the blocks
// are expanded in it and the map must stay ascending.
#define KXDEVICEKIT_QD640_SINGLE_GROUP(M, G, C, S, R) \
	KXDEVICEKIT_QD640_COMMAND_BLOCK(M, G, C)      \
	KXDEVICEKIT_QD640_SINGLE_SET_BLOCK(M, G, S)   \
	KXDEVICEKIT_QD640_SINGLE_GET_BLOCK(M, G, R)

/* the whole map, in ascending order of register number */
#define KXDEVICEKIT_QD640_REGISTERS(R, M)                                    \
	R(pc_cmd_Ctrl_GoStop, 0x20)                                          \
	R(pc_cmd_Ctrl_GoHome, 0x21)                                          \
	R(pc_cmd_Ctrl_GoResetHome, 0x22)                                     \
	R(pc_cmd_Ctrl_GoRestore, 0x23)                                       \
	R(pc_cmd_Ctrl_GoLast, 0x24)                                          \
	R(pc_cmd_Ctrl_GoTrayEject, 0x25)                                     \
	R(pc_cmd_Ctrl_GoTrayBacK, 0x26)                                      \
	R(pc_cmd_Ctrl_ClearRemoteConnectCounter, 0x27)                       \
	R(pc_cmd_Ctrl_ZoomPrevSegment, 0x28)                                 \
	R(pc_cmd_Ctrl_ZoomNextSegment, 0x29)                                 \
	R(pc_var_Set_ExciteMode, 0x40)                                       \
	R(pc_var_Set_MaxInterruptPeriod, 0x41)                               \
	R(pc_var_Set_RemoteConnectStatus, 0x42)                              \
	R(pc_var_Set_AxisMoveMode, 0x43)                                     \
	R(pc_var_Set_ExposureLevel, 0x44)                                    \
	R(pc_var_Set_KeyboardData, 0x45)                                     \
	R(pc_var_Set_MouseData, 0x46)                                        \
	R(pc_var_Set_RemoteConnectCountClear, 0x47)                          \
	R(pc_str_Get_SerialNumber, 0x60)                                     \
	R(pc_str_Get_Version, 0x61)                                          \
	R(pc_str_Get_Updated, 0x62)                                          \
	R(pc_var_Get_ExciteMode, 0x63)                                       \
	R(pc_var_Get_MaxInterruptPeriod, 0x64)                               \
	R(pc_var_Get_RemoteConnectStatus, 0x65)                              \
	R(pc_var_Get_AxisMoveMode, 0x66)                                     \
	R(pc_var_Get_ExposureLevel, 0x67)                                    \
	R(pc_var_Get_TrayActionStatus, 0x68)                                 \
	R(pc_var_Get_AllRealStopStatus, 0x69)                                \
	KXDEVICEKIT_QD640_LENS_SENS_GROUP(M, zLensSens, 0x080, 0x0A0, 0x0C0) \
	KXDEVICEKIT_QD640_SINGLE_GROUP(M, zLens, 0x0E0, 0x100, 0x120)        \
	KXDEVICEKIT_QD640_SINGLE_GROUP(M, zTune, 0x140, 0x160, 0x180)        \
	KXDEVICEKIT_QD640_SINGLE_GROUP(M, zSens, 0x1A0, 0x1C0, 0x1E0)        \
	KXDEVICEKIT_QD640_XY_GROUP(M, xyAxis, 0x200, 0x220, 0x240)           \
	KXDEVICEKIT_QD640_SINGLE_GROUP(M, xAxis, 0x260, 0x280, 0x2A0)        \
	KXDEVICEKIT_QD640_SINGLE_GROUP(M, yAxis, 0x2C0, 0x2E0, 0x300)        \
	R(pc_cmd_Ctrl_btmLed_ContinueInc, 0x320)                             \
	R(pc_cmd_Ctrl_btmLed_ContinueDec, 0x321)                             \
	R(pc_cmd_Ctrl_btmLed_ContinueStop, 0x322)                            \
	R(pc_cmd_Ctrl_btmLed_Inc, 0x323)                                     \
	R(pc_cmd_Ctrl_btmLed_Dec, 0x324)                                     \
	R(pc_cmd_Ctrl_topLed_ContinueInc, 0x325)                             \
	R(pc_cmd_Ctrl_topLed_ContinueDec, 0x326)                             \
	R(pc_cmd_Ctrl_topLed_ContinueStop, 0x327)                            \
	R(pc_cmd_Ctrl_topLed_Inc, 0x328)                                     \
	R(pc_cmd_Ctrl_topLed_Dec, 0x329)                                     \
	R(pc_cmd_Ctrl_sideLed_ContinueInc, 0x32A)                            \
	R(pc_cmd_Ctrl_sideLed_ContinueDec, 0x32B)                            \
	R(pc_cmd_Ctrl_sideLed_ContinueStop, 0x32C)                           \
	R(pc_cmd_Ctrl_sideLed_Inc, 0x32D)                                    \
	R(pc_cmd_Ctrl_sideLed_Dec, 0x32E)                                    \
	R(pc_var_Set_Led_LightType, 0x340)                                   \
	R(pc_var_Set_btmLed_NowLevel, 0x341)                                 \
	R(pc_var_Set_topLed_NowLevel, 0x342)                                 \
	R(pc_var_Set_sideLed_NowLevel, 0x343)                                \
	R(pc_var_Set_topLed_Type, 0x344)                                     \
	R(pc_var_Set_topLed_Direct, 0x345)                                   \
	R(pc_var_Set_topLed_ActionControl, 0x346)                            \
	R(pc_var_Get_Led_LightType, 0x360)                                   \
	R(pc_var_Get_btmLed_NowLevel, 0x361)                                 \
	R(pc_var_Get_topLed_NowLevel, 0x362)                                 \
	R(pc_var_Get_sideLed_NowLevel, 0x363)                                \
	R(pc_var_Get_btmLed_MaxLevel, 0x364)                                 \
	R(pc_var_Get_topLed_MaxLevel, 0x365)                                 \
	R(pc_var_Get_sideLed_MaxLevel, 0x366)                                \
	R(pc_var_Get_topLed_Type, 0x367)                                     \
	R(pc_var_Get_topLed_Direct, 0x368)                                   \
	R(pc_var_Get_topLed_ActionStatus, 0x369)                             \
	R(pc_cmd_Ctrl_Focus_AssignMenual, 0x380)                             \
	R(pc_cmd_Ctrl_Focus_AssignSingleAf, 0x381)                           \
	R(pc_cmd_Ctrl_Focus_AssignContinuousAf, 0x382)                       \
	R(pc_cmd_Ctrl_Focus_LocalSingleAf, 0x383)                            \
	R(pc_cmd_Ctrl_Focus_LocalContinuousAf, 0x384)                        \
	R(pc_cmd_Ctrl_Focus_WholeSingleAf, 0x385)                            \
	R(pc_cmd_Ctrl_Focus_WholeContinuousAf, 0x386)                        \
	R(pc_var_Set_Focus_Mode, 0x390)                                      \
	R(pc_var_Set_Focus_AfActionStatus, 0x391)                            \
	R(pc_var_Set_Focus_AfMode, 0x392)                                    \
	R(pc_var_Set_Focus_AfArea, 0x393)                                    \
	R(pc_var_Set_Focus_AfStatus, 0x394)                                  \
	R(pc_var_Get_Focus_Mode, 0x3A0)                                      \
	R(pc_var_Get_Focus_AfActionStatus, 0x3A1)                            \
	R(pc_var_Get_Focus_AfMode, 0x3A2)                                    \
	R(pc_var_Get_Focus_AfArea, 0x3A3)                                    \
	R(pc_var_Get_Focus_AfStatus, 0x3A4)                                  \
	R(pc_var_Set_LS_ObjectLensType, 0x3C0)                               \
	R(pc_var_Get_LS_ObjectLensType, 0x3D0)                               \
	R(pc_var_Get_LS_AllFOV, 0x3D1)                                       \
	R(pc_var_Get_LS_AllWD, 0x3D2)                                        \
	R(pc_var_Get_LS_TotalSegment, 0x3D3)                                 \
	R(pc_var_Get_LS_NowSegment, 0x3D4)

namespace KXDeviceKit {

// The trailing comma separates the entries, as the list itself puts nothing between them.
#define KXDEVICEKIT_QD640_ENUM_R(name, number) name = number,
// Pastes the four name parts into one identifier: pc_var_Get_, xAxis and NowStep become
// pc_var_Get_xAxis_NowStep, with the value 0x2A0 + 0x0. The parentheses keep the sum intact when
// an argument is itself an expression, as the shifted offsets of the speed members are.
#define KXDEVICEKIT_QD640_ENUM_M(P, G, N, B, O) P##G##_##N = (B) + (O),
/// The register map of the stage controller: raw value = register number; cases in ascending
/// order.
enum class QD640Address : std::int64_t {
	// The underlying type is fixed, so a cast from an integer without a register is still a valid
	// value of this type; code that starts from a plain number should use
	// qd640AddressFromRawValue, which filters those out.
	KXDEVICEKIT_QD640_REGISTERS(KXDEVICEKIT_QD640_ENUM_R, KXDEVICEKIT_QD640_ENUM_M)
};

// Ignores its arguments and adds one term to a sum that starts at the 0 in the initializer, so the
// expansion reads 0 +1 +1 and so on.
#define KXDEVICEKIT_QD640_COUNT_R(name, number) +1
// Has to add exactly one per member, as the array below takes its size from the result: too small
// a count would not compile, too large a one would leave zero entries at the end.
#define KXDEVICEKIT_QD640_COUNT_M(P, G, N, B, O) +1
/// The number of registers in the map.
inline constexpr std::size_t qd640AddressCount =
	0 KXDEVICEKIT_QD640_REGISTERS(KXDEVICEKIT_QD640_COUNT_R, KXDEVICEKIT_QD640_COUNT_M);

// Yields one array element per register; the comma after the last one is allowed in a braced list.
#define KXDEVICEKIT_QD640_CASE_R(name, number) QD640Address::name,
// Must paste the name in the same way as the enumeration macro, or the enumerator is not found.
#define KXDEVICEKIT_QD640_CASE_M(P, G, N, B, O) QD640Address::P##G##_##N,
/// Cases in declaration order.
inline constexpr std::array<QD640Address, qd640AddressCount> allQD640Addresses{ KXDEVICEKIT_QD640_REGISTERS(
	KXDEVICEKIT_QD640_CASE_R, KXDEVICEKIT_QD640_CASE_M) };

// The inverse of qd640AddressFromRawValue for registers in the map; it does no check of its own.
constexpr std::int64_t rawValue(QD640Address address) { return static_cast<std::int64_t>(address); }

// The label is the plain number, because the switch runs over an integer and not over the
// enumeration.
#define KXDEVICEKIT_QD640_FROM_RAW_R(name, number) \
	case number:                               \
		return QD640Address::name;
// Base plus offset is a constant expression, as a case label requires: 0x280 + 0x0 selects
// pc_var_Set_xAxis_MaxStep.
#define KXDEVICEKIT_QD640_FROM_RAW_M(P, G, N, B, O) \
	case (B) + (O):                             \
		return QD640Address::P##G##_##N;
/// The register of a number, or nothing for a number outside the map. (A number listed twice
/// would not compile: each is a case label here.)
constexpr std::optional<QD640Address> qd640AddressFromRawValue(std::int64_t value)
{
	// A switch rather than a range check, because the map has gaps: 0x29 and 0x40 are registers,
	// while the numbers between them are not.
	switch (value) {
		// Every expanded case returns, so none falls through into the next or into the default.
		KXDEVICEKIT_QD640_REGISTERS(KXDEVICEKIT_QD640_FROM_RAW_R, KXDEVICEKIT_QD640_FROM_RAW_M)
	default:
		// Reached for the gaps, for negative numbers and for those above the last register, 0x3D4.
		return std::nullopt;
	}
}

// The text is made from the identifier itself, so renaming a register in the list changes its
// string as well.
#define KXDEVICEKIT_QD640_NAME_R(name, number) \
	case QD640Address::name:               \
		return #name;
// The adjacent literals join into one: "pc_var_Get_" "xAxis" "_" "NowStep" gives the same spelling
// as the pasted identifier. The underscore has to be written out here just as it is pasted there.
#define KXDEVICEKIT_QD640_NAME_M(P, G, N, B, O) \
	case QD640Address::P##G##_##N:          \
		return #P #G "_" #N;
/// The case name, as written in code ("pc_var_Get_xAxis_NowStep").
constexpr std::string_view toString(QD640Address address)
{
	// The cases cover every enumerator because they come from the same list, so no default is
	// needed.
	switch (address) {
		// The returned views point at string literals, which last for the whole program, so
		// callers may keep them.
		KXDEVICEKIT_QD640_REGISTERS(KXDEVICEKIT_QD640_NAME_R, KXDEVICEKIT_QD640_NAME_M)
	}
	// Reached only by a value cast from a number outside the map; the result is then an empty
	// view. Without this line such a value would run off the end of the function, which is
	// undefined behaviour.
	return {};
}

namespace qd640_detail {

// Comparing neighbours is enough: if each number is larger than the one before it, the whole array
// is sorted and holds no duplicates.
constexpr bool isStrictlyAscending()
{
	// Starts at 1 so that i - 1 is a valid index. The test uses >=, so two equal neighbours fail
	// just like a pair in the wrong order.
	for (std::size_t i = 1; i < allQD640Addresses.size(); ++i)
		if (rawValue(allQD640Addresses[i - 1]) >= rawValue(allQD640Addresses[i]))
			return false;
	// Also the result for an array of fewer than two entries, where there is no pair to compare.
	return true;
}

} // namespace qd640_detail

// The sum is 28 general registers, 25 for zLensSens, 5 x 40 for the single drives, 23 for xyAxis,
// 32 for the LEDs, 17 for focus and 6 for the lens system. A deliberate change to the list needs a
// new number here; one member more in the speed block alone adds 14, two for each of the seven
// motor groups.
static_assert(qd640AddressCount == 331, "the register map has 331 registers");
// Evaluated by the compiler, so it costs nothing at run time. It catches an entry put in the wrong
// place and a block that grows into the next one, such as a set block at 0x100 reaching the get
// block at 0x120.
static_assert(qd640_detail::isStrictlyAscending(), "registers are declared in ascending order");

} // namespace KXDeviceKit

#undef KXDEVICEKIT_QD640_NAME_M
#undef KXDEVICEKIT_QD640_NAME_R
#undef KXDEVICEKIT_QD640_FROM_RAW_M
#undef KXDEVICEKIT_QD640_FROM_RAW_R
#undef KXDEVICEKIT_QD640_CASE_M
#undef KXDEVICEKIT_QD640_CASE_R
#undef KXDEVICEKIT_QD640_COUNT_M
#undef KXDEVICEKIT_QD640_COUNT_R
#undef KXDEVICEKIT_QD640_ENUM_M
#undef KXDEVICEKIT_QD640_ENUM_R
#undef KXDEVICEKIT_QD640_REGISTERS
#undef KXDEVICEKIT_QD640_SINGLE_GROUP
#undef KXDEVICEKIT_QD640_XY_GROUP
#undef KXDEVICEKIT_QD640_LENS_SENS_GROUP
#undef KXDEVICEKIT_QD640_SINGLE_GET_BLOCK
#undef KXDEVICEKIT_QD640_SINGLE_SET_BLOCK
#undef KXDEVICEKIT_QD640_SPEED_MEMBERS
#undef KXDEVICEKIT_QD640_COMMAND_BLOCK
