/*
 * Turns single command words into values and builds the texts that describe a command's syntax. A
 * word that does not fit raises an ArgumentError quoting it, so a caller gets either a usable
 * value or a reason. The functions keep no state.
 */
#include <KXVocabulary/ActionWords.h>

#include <charconv>

namespace KXVocabulary {

bool parseBool(std::string_view word)
{
	if (word == "true")
		return true;
	if (word == "false")
		return false;
	throw ArgumentError("expected true or false, got '" + std::string(word) + "'");
}

std::int64_t parseInteger(std::string_view word, std::int64_t minimum, std::int64_t maximum)
{
	const std::string range = "an integer from " + std::to_string(minimum) + " to " + std::to_string(maximum);
	std::string_view digits = word;
	bool negative = false;
	// The sign comes off first so that -0x10 works: the prefix test then sees 0x10, giving -16.
	// from_chars into an unsigned type takes no minus, so a second sign is refused.
	if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
		negative = digits.front() == '-';
		digits.remove_prefix(1);
	}
	int base = 10;
	if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
		base = 16;
		digits.remove_prefix(2);
	}
	std::uint64_t magnitude = 0;
	auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
	if (digits.empty() || error == std::errc::invalid_argument || end != digits.data() + digits.size())
		throw ArgumentError("expected " + range + ", got '" + std::string(word) + "'");
	// A magnitude beyond 63 bits is out of range whatever the sign; so is anything the range refuses.
	constexpr std::uint64_t limit = std::uint64_t(1) << 63;
	if (error == std::errc::result_out_of_range || magnitude > limit || (!negative && magnitude == limit))
		throw ArgumentError(std::string(word) + " is out of range: expected " + range);
	// -9223372036854775808 has the magnitude 2^63, which does not fit a positive int64_t;
	// subtracting it from zero as unsigned wraps to the right bits without signed overflow.
	const std::int64_t value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
	if (value < minimum || value > maximum)
		throw ArgumentError(std::string(word) + " is out of range: expected " + range);
	return value;
}

std::string describeSyntax(std::string_view name, std::span<const std::string_view> arguments)
{
	std::string text(name);
	for (std::string_view argument : arguments)
		text += " " + std::string(argument);
	return text;
}

std::string joinNames(std::span<const std::string_view> names)
{
	std::string text;
	for (std::string_view name : names)
		text += (text.empty() ? "" : ", ") + std::string(name);
	return text;
}

} // namespace KXVocabulary
