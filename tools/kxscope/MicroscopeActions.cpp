/*
 * Passes the words to KXVocabulary's parser, wrapped in readWords.
 */
#include "MicroscopeActions.h"

namespace kxscope {

std::vector<MicroscopeAction> parseMicroscopeActions(std::span<const std::string> words)
{
	return readWords([&] { return KXVocabulary::parseMicroscopeActions(words); });
}

} // namespace kxscope
