#pragma once

#include "ActionWords.h"

#include <KXVocabulary/StageActions.h>

#include <span>
#include <string>
#include <vector>

namespace kxscope {

using KXVocabulary::StageAction;
using KXVocabulary::stageActionSyntax;

/// Reads "goForward x setSpeed y accel 20 ..."; throws a usage Failure, also for a combination
/// that the controller has no register for.
std::vector<StageAction> parseStageActions(std::span<const std::string> words);

} // namespace kxscope
