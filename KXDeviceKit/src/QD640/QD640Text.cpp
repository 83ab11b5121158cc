/*
 * Reads and writes the text of the device's frames without using the locale. characterOffsets()
 * validates UTF-8 and maps characters to bytes, trimmed() strips Unicode white space from text
 * validated that way, and parseInteger() and hex8() convert numbers. Both UTF-8 functions rest on
 * decodeAt(), which checks one character at a time. Bad input gives an empty optional, not an
 * exception.
 */
#include "QD640/QD640Text.h"

#include <charconv>
#include <cstdio>
#include <limits>

namespace KXDeviceKit::qd640 {

namespace {

bool isContinuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

/// The code point that starts at offset and its length in bytes; nothing if it is malformed,
/// overlong, a surrogate or beyond U+10FFFF.
std::optional<std::pair<char32_t, std::size_t>> decodeAt(std::span<const std::uint8_t> bytes, std::size_t offset)
{
	// The offset must lie inside the bytes; only the continuation bytes are checked against the
	// end.
	const std::uint8_t lead = bytes[offset];
	std::size_t length;
	char32_t codePoint;
	char32_t minimum;
	if (lead < 0x80)
		return std::pair{ char32_t(lead), std::size_t(1) };
	if ((lead & 0xE0) == 0xC0) {
		length = 2;
		codePoint = lead & 0x1F;
		// The smallest code point that needs this length; anything below it is an overlong form,
		// such as C0 80 for zero.
		minimum = 0x80;
	} else if ((lead & 0xF0) == 0xE0) {
		length = 3;
		codePoint = lead & 0x0F;
		minimum = 0x800;
	} else if ((lead & 0xF8) == 0xF0) {
		length = 4;
		codePoint = lead & 0x07;
		minimum = 0x10000;
	} else {
		// A continuation byte or a lead of F8 and above cannot start a character.
		return std::nullopt;
	}
	if (offset + length > bytes.size())
		return std::nullopt;
	for (std::size_t i = 1; i < length; ++i) {
		if (!isContinuation(bytes[offset + i]))
			return std::nullopt;
		// Each continuation byte adds six bits: C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
		codePoint = (codePoint << 6) | (bytes[offset + i] & 0x3F);
	}
	if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
		return std::nullopt;
	return std::pair{ codePoint, length };
}

bool isWhitespaceOrNewline(char32_t c)
{
	switch (c) {
	case 0x09:
	case 0x0A:
	case 0x0B:
	case 0x0C:
	case 0x0D:
	case 0x20:
	case 0x85:
	case 0xA0:
	case 0x1680:
	case 0x2028:
	case 0x2029:
	case 0x202F:
	case 0x205F:
	case 0x3000:
		return true;
	default:
		// The range ends before U+200B, so the zero-width space is not trimmed.
		return c >= 0x2000 && c <= 0x200A;
	}
}

std::span<const std::uint8_t> bytesOf(std::string_view text)
{
	return { reinterpret_cast<const std::uint8_t *>(text.data()), text.size() };
}

} // namespace

std::optional<std::vector<std::size_t>> characterOffsets(std::span<const std::uint8_t> bytes)
{
	std::vector<std::size_t> offsets;
	offsets.reserve(bytes.size() + 1);
	std::size_t offset = 0;
	while (offset < bytes.size()) {
		auto decoded = decodeAt(bytes, offset);
		if (!decoded)
			return std::nullopt;
		offsets.push_back(offset);
		offset += decoded->second;
	}
	// The closing entry is the total size, so there is one more offset than characters: an é
	// followed by a carriage return gives 0, 2, 3, and empty input gives just 0.
	offsets.push_back(offset);
	return offsets;
}

/// Called only with valid UTF-8 (a slice of text that characterOffsets accepted).
std::string_view trimmed(std::string_view text)
{
	const auto bytes = bytesOf(text);
	std::size_t begin = 0;
	while (begin < bytes.size()) {
		auto decoded = decodeAt(bytes, begin);
		if (!decoded || !isWhitespaceOrNewline(decoded->first))
			break;
		begin += decoded->second;
	}
	std::size_t end = bytes.size();
	while (end > begin) {
		// Going backwards, the start of the last character is found by stepping over its
		// continuation bytes, but never past begin.
		std::size_t start = end - 1;
		while (start > begin && isContinuation(bytes[start]))
			--start;
		auto decoded = decodeAt(bytes, start);
		if (!decoded || !isWhitespaceOrNewline(decoded->first))
			break;
		end = start;
	}
	// The result is a view into the caller's text and lives no longer than it. Text made up of
	// white space alone gives an empty view.
	return text.substr(begin, end - begin);
}

std::optional<std::int64_t> parseInteger(std::string_view text, int radix)
{
	bool negative = false;
	if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
		negative = text.front() == '-';
		text.remove_prefix(1);
	}
	// from_chars would take a second sign; demand a digit first.
	if (text.empty() || text.front() == '+' || text.front() == '-')
		return std::nullopt;
	std::uint64_t magnitude = 0;
	const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, radix);
	// The whole text must be used up, so "12 " and "0x10" are refused, the latter because parsing
	// stops at the x.
	if (error != std::errc() || end != text.data() + text.size())
		return std::nullopt;
	constexpr auto maximum = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
	if (!negative)
		return magnitude <= maximum ? std::optional<std::int64_t>(static_cast<std::int64_t>(magnitude))
					    : std::nullopt;
	if (magnitude > maximum + 1)
		return std::nullopt;
	// The lowest value has no positive counterpart in 64 bits, so negating it would overflow; it
	// is returned directly.
	return magnitude == maximum + 1 ? std::numeric_limits<std::int64_t>::min()
					: -static_cast<std::int64_t>(magnitude);
}

std::string hex8(std::int64_t value)
{
	// Eight digits and the terminating zero. The cast to 32 bits keeps the text from growing
	// longer, at the price of dropping the higher bits.
	char text[9];
	std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(static_cast<std::uint32_t>(value)));
	return text;
}

} // namespace KXDeviceKit::qd640
