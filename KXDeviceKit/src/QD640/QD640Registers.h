#pragma once

#include <KXDeviceKit/QD640Address.h>
#include <KXDeviceKit/QD640Values.h>

#include <optional>

namespace KXDeviceKit::qd640 {

/// Members of a group's command block, by offset.
enum class CommandMember {
	GoForward = 0,
	GoBackward,
	GoStop,
	GoHome,
	SpeedContinueInc,
	SpeedContinueDec,
	SpeedContinueStop
};

/// Members of the set and get blocks that operations address. The eight speed members sit in
/// the same order in every block; where they start, and which other members exist, depends on
/// the kind of group.
enum class Member {
	NowStep,
	MaxStep,
	MinStep,
	AssignStep,
	ExciteMode,
	SteppingMode,
	ConstSpeed,
	AccelSpeed,
	StepSpeed,
	ConstLevel,
	AccelLevel,
	StepLevel,
};

/// The register of a member of the axis's command block; nothing for zoom, which has no group.
std::optional<QD640Address> commandRegister(QD640Axis axis, CommandMember member);
/// The register of a member of the axis's set block; nothing where the group lacks the member.
std::optional<QD640Address> setRegister(QD640Axis axis, Member member);
/// The register of a member of the axis's get block; nothing where the group lacks the member.
std::optional<QD640Address> getRegister(QD640Axis axis, Member member);

/// The speed member that a motor mode addresses: AccelSpeed, StepSpeed or ConstSpeed.
Member speedMember(QD640MotorMode mode);
/// The level member that a motor mode addresses: AccelLevel, StepLevel or ConstLevel.
Member levelMember(QD640MotorMode mode);

} // namespace KXDeviceKit::qd640
