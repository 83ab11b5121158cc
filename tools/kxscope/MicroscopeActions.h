#pragma once

#include "ActionWords.h"

#include <KXVocabulary/MicroscopeActions.h>

#include <span>
#include <string>
#include <vector>

namespace kxscope {

using KXVocabulary::MicroscopeAction;
using KXVocabulary::microscopeActionSyntax;

/// Reads "goto 4660 zoomIn true ..."; throws a usage Failure.
std::vector<MicroscopeAction> parseMicroscopeActions(std::span<const std::string> words);

} // namespace kxscope
