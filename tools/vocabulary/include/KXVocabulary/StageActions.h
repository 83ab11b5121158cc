#pragma once

#include <KXVocabulary/ActionWords.h>

#include <KXDeviceKit/QD640Action.h>

#include <span>
#include <string>
#include <vector>

namespace KXVocabulary {

using StageAction = ParsedAction<KXDeviceKit::QD640Action>;

/// Every QD640.Action case as words write it, in declaration order.
std::span<const ActionSyntax<KXDeviceKit::QD640Action>> stageActionSyntax();
/// Reads "goForward x setSpeed y accel 20 ..."; throws a WordError, also for a combination
/// that the controller has no register for (goForward xy, setSpeedLevel x accel 3).
std::vector<StageAction> parseStageActions(std::span<const std::string> words);

} // namespace KXVocabulary
