/*
 * Computes register numbers from an axis and a member instead of listing them one by one. The axis
 * selects a group with the bases of its command, set and get blocks, and the member adds an offset
 * that depends on the kind of group and on the block. The sum passes through the address lookup,
 * so a number outside the register map gives nothing. The tables are constant and the functions
 * keep no state.
 */
#include "QD640/QD640Registers.h"

#include <array>
#include <cstdint>

namespace KXDeviceKit::qd640 {

namespace {

// The kind decides where the speed members start and whether step members exist; only single has
// them.
enum class GroupKind {
	single,
	lensSens,
	xy
};

struct Group {
	GroupKind kind;
	std::int64_t command;
	std::int64_t set;
	std::int64_t get;
};

/// The register groups of the axes, indexed by the axis raw value (zoom has none).
constexpr std::array<std::optional<Group>, 8> groups{ {
	Group{ GroupKind::single, 0x260, 0x280, 0x2A0 }, // x: xAxis
	Group{ GroupKind::single, 0x2C0, 0x2E0, 0x300 }, // y: yAxis
	Group{ GroupKind::xy, 0x200, 0x220, 0x240 }, // xy: xyAxis
	Group{ GroupKind::single, 0x1A0, 0x1C0, 0x1E0 }, // sens: zSens
	Group{ GroupKind::single, 0x0E0, 0x100, 0x120 }, // lens: zLens
	Group{ GroupKind::single, 0x140, 0x160, 0x180 }, // tune: zTune
	Group{ GroupKind::lensSens, 0x080, 0x0A0, 0x0C0 }, // z: zLensSens
	std::nullopt, // zoom
} };

// Relies on the declaration order of Member: the step members come before ExciteMode, the speed
// members from it onwards.
bool isSpeedMember(Member member) { return member >= Member::ExciteMode; }

std::int64_t speedOffset(Member member)
{
	return static_cast<std::int64_t>(member) - static_cast<std::int64_t>(Member::ExciteMode);
}

/// Where the eight speed members start in a block.
std::int64_t speedStart(GroupKind kind, bool getBlock)
{
	switch (kind) {
	case GroupKind::single:
		// The get block of a single drive has two more registers ahead of the speed members than
		// its set block.
		return getBlock ? 0x8 : 0x6;
	case GroupKind::lensSens:
		return 0x1;
	case GroupKind::xy:
		return 0x0;
	}
	return 0;
}

/// The offsets of the step members of a single drive's blocks; the other groups have none.
std::optional<std::int64_t> stepOffset(Member member, bool getBlock)
{
	switch (member) {
	case Member::NowStep:
		// The current position can only be read. Its absence from the set block moves MaxStep and
		// MinStep down by one there.
		return getBlock ? std::optional<std::int64_t>(0x0) : std::nullopt;
	case Member::MaxStep:
		return getBlock ? 0x1 : 0x0;
	case Member::MinStep:
		return getBlock ? 0x2 : 0x1;
	case Member::AssignStep:
		return getBlock ? 0x7 : 0x5;
	default:
		return std::nullopt;
	}
}

std::optional<QD640Address> blockRegister(QD640Axis axis, Member member, bool getBlock)
{
	// The axis is used as an index unchecked, so its raw value must lie between 0 and 7.
	const auto &group = groups[static_cast<std::size_t>(axis)];
	if (!group)
		return std::nullopt;
	const std::int64_t base = getBlock ? group->get : group->set;
	// For the set block of x, ConstSpeed is 0x280 + 6 + 2 = 0x288; for the get block of z it is
	// 0x0C0 + 1 + 2 = 0x0C3.
	if (isSpeedMember(member))
		return qd640AddressFromRawValue(base + speedStart(group->kind, getBlock) + speedOffset(member));
	if (group->kind != GroupKind::single)
		return std::nullopt;
	// For sens, MinStep is 0x1E2 in the get block and 0x1C1 in the set block.
	const auto offset = stepOffset(member, getBlock);
	return offset ? qd640AddressFromRawValue(base + *offset) : std::nullopt;
}

} // namespace

std::optional<QD640Address> commandRegister(QD640Axis axis, CommandMember member)
{
	const auto &group = groups[static_cast<std::size_t>(axis)];
	if (!group)
		return std::nullopt;
	// The offsets are the same for all kinds of group: GoStop of y is 0x2C0 + 2 = 0x2C2.
	return qd640AddressFromRawValue(group->command + static_cast<std::int64_t>(member));
}

std::optional<QD640Address> setRegister(QD640Axis axis, Member member) { return blockRegister(axis, member, false); }

std::optional<QD640Address> getRegister(QD640Axis axis, Member member) { return blockRegister(axis, member, true); }

Member speedMember(QD640MotorMode mode)
{
	switch (mode) {
	case QD640MotorMode::accel:
		return Member::AccelSpeed;
	case QD640MotorMode::step:
		return Member::StepSpeed;
	case QD640MotorMode::normal:
		break;
	}
	return Member::ConstSpeed;
}

Member levelMember(QD640MotorMode mode)
{
	switch (mode) {
	case QD640MotorMode::accel:
		return Member::AccelLevel;
	case QD640MotorMode::step:
		return Member::StepLevel;
	case QD640MotorMode::normal:
		break;
	}
	return Member::ConstLevel;
}

} // namespace KXDeviceKit::qd640
