#pragma once

#include "Failure.h"

#include <KXVocabulary/ActionWords.h>

#include <utility>

namespace kxscope {

// The action words are the vocabulary's, shared with the Python package; the tool reads them
// and words their refusals as usage failures.
using KXVocabulary::ActionSyntax;
using KXVocabulary::ArgumentError;
using KXVocabulary::describeSyntax;
using KXVocabulary::joinNames;
using KXVocabulary::parseBool;
using KXVocabulary::parseCase;
using KXVocabulary::ParsedAction;
using KXVocabulary::parseInteger;

/// What read() returns; a WordError it throws becomes a usage Failure with its reason, for words
/// that no option introduces.
template<typename Read>
auto readWords(Read &&read) -> decltype(read())
{
	try {
		return std::forward<Read>(read)();
	} catch (const KXVocabulary::WordError &error) {
		throw usageError(error.what());
	}
}

} // namespace kxscope
