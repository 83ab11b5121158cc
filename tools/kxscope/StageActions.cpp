/*
 * Runs the library's stage parser through readWords(), passing the words on unchanged.
 */
#include "StageActions.h"

namespace kxscope {

std::vector<StageAction> parseStageActions(std::span<const std::string> words)
{
	return readWords([&] { return KXVocabulary::parseStageActions(words); });
}

} // namespace kxscope
