// Reads arbitrary words as kxscope and the Python package do: the first byte picks the reader
// (microscope actions, stage actions, a port's name), the rest is split at NUL bytes into words.
// A reader may only refuse with a WordError; what it accepts must round-trip to the same words
// and be an action that writes something.
#include "FuzzCheck.h"

#include <KXVocabulary/MicroscopeActions.h>
#include <KXVocabulary/PortWords.h>
#include <KXVocabulary/StageActions.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

template<typename Action>
void checkRoundTrip(const std::vector<KXVocabulary::ParsedAction<Action>> &actions,
		    const std::vector<std::string> &words)
{
	std::vector<std::string> again;
	for (const auto &action : actions) {
		again.push_back(action.name);
		again.insert(again.end(), action.arguments.begin(), action.arguments.end());
	}
	fuzzCheck(again == words);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size == 0)
		return 0;
	const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
	std::vector<std::string> words;
	std::size_t start = 0;
	for (std::size_t end = text.find('\0');; end = text.find('\0', start)) {
		words.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
		if (end == std::string::npos)
			break;
		start = end + 1;
	}
	try {
		switch (data[0] % 3) {
		case 0: {
			const auto actions = KXVocabulary::parseMicroscopeActions(words);
			checkRoundTrip(actions, words);
			for (const auto &action : actions)
				fuzzCheck(action.action.isValid() && !action.action.packets().empty());
			break;
		}
		case 1: {
			const auto actions = KXVocabulary::parseStageActions(words);
			checkRoundTrip(actions, words);
			for (const auto &action : actions)
				fuzzCheck(!action.action.packets().empty());
			break;
		}
		default: {
			const auto port = KXVocabulary::parsePortName(text);
			fuzzCheck(!port.path.empty());
			fuzzCheck(text.starts_with(port.path.string()));
			break;
		}
		}
	} catch (const KXVocabulary::WordError &) {
		// A refusal, with its reason: the only way out but acceptance.
	}
	return 0;
}
