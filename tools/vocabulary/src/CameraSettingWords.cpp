/*
 * Reads the texts that describe camera settings (a control assignment, a picture format and a
 * flip) and writes a flip back as text. Each parser checks the whole word before it returns, and
 * throws a WordError with a reason otherwise. A control assignment's error also carries the part
 * at fault and, for a bad value, the control's name, so that a front end can word its own message.
 */
#include <KXVocabulary/CameraSettingWords.h>

#include <KXVocabulary/WordError.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

namespace KXVocabulary {

using KXCameraKit::FlipOptions;

namespace {

bool isNameCharacter(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

/// A whole decimal number in 1 to 65535, or nothing.
std::optional<int> dimension(std::string_view text)
{
	int value = 0;
	const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
	if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535)
		return std::nullopt;
	return value;
}

} // namespace

ControlSetting parseControlSetting(std::string_view word)
{
	// The first = splits the word, so gain=1=2 leaves 1=2 as the value, which fails because
	// from_chars stops at the second =.
	const auto equals = word.find('=');
	if (equals == std::string_view::npos || equals == 0)
		throw WordError("\"" + std::string(word) + "\" is not NAME=VALUE");
	const std::string_view name = word.substr(0, equals), text = word.substr(equals + 1);
	if (name.size() > 128 || !std::all_of(name.begin(), name.end(), isNameCharacter))
		throw WordError("\"" + std::string(name) + "\" is not a control's name", WordError::Fault::name);
	double value = 0;
	const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
	// from_chars also reads inf and nan, hence the isfinite test.
	if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
		throw WordError("\"" + std::string(text) + "\" is not a number", WordError::Fault::value, std::string(name));
	return { std::string(name), value };
}

FormatWanted parseFormatWanted(std::string_view word)
{
	const auto colon = word.find(':');
	const std::string_view size = word.substr(0, colon);
	const std::string_view encoding = colon == std::string_view::npos ? std::string_view() : word.substr(colon + 1);
	const auto x = size.find('x');
	const auto width = x == std::string_view::npos ? std::nullopt : dimension(size.substr(0, x));
	const auto height = x == std::string_view::npos ? std::nullopt : dimension(size.substr(x + 1));
	// No colon means that no encoding was asked for and leaves it empty; "1280x720:" has a colon
	// with nothing after it and is refused, so an empty encoding has one meaning.
	const bool encodingFine = colon == std::string_view::npos ||
				  (!encoding.empty() && encoding.size() <= 8 &&
				   std::all_of(encoding.begin(), encoding.end(), isNameCharacter));
	if (!width || !height || !encodingFine)
		throw WordError("\"" + std::string(word) + "\" is not WIDTHxHEIGHT or WIDTHxHEIGHT:ENCODING");
	return { { *width, *height }, std::string(encoding) };
}

FlipOptions parseFlip(std::string_view text)
{
	if (text == "normal")
		return FlipOptions::normal;
	FlipOptions flips;
	std::size_t start = 0;
	// With <= a trailing comma yields an empty last word: for "mirrored," start becomes 9, the
	// size, and the empty word is refused. After a real last word start is size + 1 and the loop
	// ends.
	while (start <= text.size()) {
		const std::size_t end = std::min(text.find(',', start), text.size());
		const std::string_view word = text.substr(start, end - start);
		FlipOptions member;
		if (word == "mirrored")
			member = FlipOptions::mirrored;
		else if (word == "upsideDown")
			member = FlipOptions::upsideDown;
		else
			throw WordError("unknown flip \"" + std::string(word) +
					"\" (normal, mirrored, upsideDown or mirrored,upsideDown)");
		if (!flips.insert(member))
			throw WordError(std::string(word) + " given twice");
		start = end + 1;
	}
	return flips;
}

std::string flipName(FlipOptions flips)
{
	std::string name;
	if (flips.contains(FlipOptions::mirrored))
		name = "mirrored";
	if (flips.contains(FlipOptions::upsideDown))
		name += name.empty() ? "upsideDown" : ",upsideDown";
	return name.empty() ? "normal" : name;
}

} // namespace KXVocabulary
