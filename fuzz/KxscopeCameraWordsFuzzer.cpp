// Reads arbitrary words as kxscope's camera options do: the first byte picks a control setting
// NAME=VALUE, a format WIDTHxHEIGHT[:ENCODING] or a flip. A reader may only refuse with a
// WordError; what it accepts is well formed.
#include "FuzzCheck.h"

#include <KXVocabulary/CameraSettingWords.h>
#include <KXVocabulary/WordError.h>

#include <cmath>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size == 0)
		return 0;
	const std::string word(reinterpret_cast<const char *>(data + 1), size - 1);
	try {
		switch (data[0] % 3) {
		case 0: {
			const auto setting = KXVocabulary::parseControlSetting(word);
			fuzzCheck(!setting.name.empty() && std::isfinite(setting.value));
			fuzzCheck(word.starts_with(setting.name + "="));
			break;
		}
		case 1: {
			const auto wanted = KXVocabulary::parseFormatWanted(word);
			fuzzCheck(wanted.size.width >= 1 && wanted.size.width <= 65535);
			fuzzCheck(wanted.size.height >= 1 && wanted.size.height <= 65535);
			// The width is the number before the 'x' (leading zeros allowed).
			const auto x = word.find('x');
			fuzzCheck(x != std::string::npos && std::stoi(word.substr(0, x)) == wanted.size.width);
			break;
		}
		default: {
			// A flip read back from its name is the same flip.
			const auto flips = KXVocabulary::parseFlip(word);
			fuzzCheck(KXVocabulary::parseFlip(KXVocabulary::flipName(flips)) == flips);
			break;
		}
		}
	} catch (const KXVocabulary::WordError &) {
		// A refusal, with its reason: the only way out but acceptance.
	}
	return 0;
}
