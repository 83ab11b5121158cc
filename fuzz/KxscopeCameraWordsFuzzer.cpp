// Reads arbitrary words as kxscope's camera options do: the first byte picks --set NAME=VALUE or
// --format WIDTHxHEIGHT[:ENCODING]. A reader may only refuse with a usage error; what it
// accepts is well formed.
#include "FuzzCheck.h"

#include "../tools/kxscope/CameraSettingWords.h"
#include "../tools/kxscope/Failure.h"

#include <cmath>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size == 0)
		return 0;
	const std::string word(reinterpret_cast<const char *>(data + 1), size - 1);
	try {
		if (data[0] % 2 == 0) {
			const auto setting = kxscope::parseControlSetting(word);
			fuzzCheck(!setting.name.empty() && std::isfinite(setting.value));
			fuzzCheck(word.starts_with(setting.name + "="));
		} else {
			const auto wanted = kxscope::parseFormatWanted(word);
			fuzzCheck(wanted.size.width >= 1 && wanted.size.width <= 65535);
			fuzzCheck(wanted.size.height >= 1 && wanted.size.height <= 65535);
			// The width is the number before the 'x' (leading zeros allowed).
			const auto x = word.find('x');
			fuzzCheck(x != std::string::npos && std::stoi(word.substr(0, x)) == wanted.size.width);
		}
	} catch (const kxscope::Failure &failure) {
		fuzzCheck(failure.status() == kxscope::exitUsage);
	}
	return 0;
}
