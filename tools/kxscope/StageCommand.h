#pragma once

#include "ActionWords.h"
#include "JsonOutput.h"
#include "Options.h"

#include <KXDeviceKit/QD640.h>

#include <span>
#include <string>
#include <vector>

namespace kxscope {

using StageAction = ParsedAction<KXDeviceKit::QD640Action>;

/// Every QD640.Action case as the command line writes it, in declaration order.
std::span<const ActionSyntax<KXDeviceKit::QD640Action>> stageActionSyntax();
/// Reads "goForward x setSpeed y accel 20 ..."; throws a usage Failure, also for a combination
/// that the controller has no register for (goForward xy, setSpeedLevel x accel 3).
std::vector<StageAction> parseStageActions(std::span<const std::string> words);

/// An attribute value: numbers, booleans, texts, and the cases of the value enumerations by name.
Json stageValue(const KXDeviceKit::QD640::AttributeValue &value);
/// The "info" event: identity, every attribute keyed as "position(x)", the LED corners and the
/// exposure text.
Json stageInfo(const KXDeviceKit::QD640 &device);

/// kxscope stage: activates the first QD640, performs the actions, reports for the watch time
/// and deactivates. Throws a Failure. Main thread.
void runStage(const DeviceOptions &options, const JsonOutput &output);

} // namespace kxscope
