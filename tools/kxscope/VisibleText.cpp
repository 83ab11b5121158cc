/*
 * Builds a copy of a text in which control characters are replaced by printable escapes.
 * visibleText() branches at 0x80: from there up, sequenceLength() decides between taking a whole
 * sequence and escaping a single byte, while ASCII bytes are tested one by one. Doubling the
 * backslash keeps a literal "\n" in the text distinct from an escaped newline.
 */
#include "VisibleText.h"

#include <cstdio>

namespace kxscope {

namespace {

/// The length of the well-formed UTF-8 sequence starting at the byte; 0 when there is none.
std::size_t sequenceLength(std::string_view text, std::size_t at)
{
	const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
	const unsigned char lead = byte(at);
	const std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0	    ? 3
							      : lead >= 0xC2 && lead < 0xE0 ? 2
											    : 0;
	if (length == 0 || length > 4 || text.size() - at < length)
		return 0;
	for (std::size_t i = 1; i < length; ++i) {
		if ((byte(at + i) & 0xC0) != 0x80)
			return 0;
	}
	// Overlong forms, surrogates and values past U+10FFFF are no UTF-8.
	const unsigned char second = byte(at + 1);
	// The second byte settles these cases: E0 9F would re-encode a value below U+0800, ED A0
	// starts the surrogates at U+D800, F4 90 would be U+110000.
	if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0) || (lead == 0xF0 && second < 0x90) ||
	    (lead == 0xF4 && second >= 0x90))
		return 0;
	return length;
}

std::string escape(const char *format, unsigned value)
{
	char buffer[16];
	std::snprintf(buffer, sizeof buffer, format, value);
	return buffer;
}

} // namespace

/// Any thread.
std::string visibleText(std::string_view text)
{
	std::string result;
	result.reserve(text.size());
	for (std::size_t i = 0; i < text.size();) {
		const auto c = static_cast<unsigned char>(text[i]);
		if (c >= 0x80) {
			const std::size_t length = sequenceLength(text, i);
			if (length == 0) {
				// One byte is consumed, so a character after a stray byte is still recognised: 9B
				// 41 gives "\x9b" and then "A".
				result += escape("\\x%02x", c);
				++i;
			} else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
				// C1 controls: U+0080 to U+009F, CSI among them.
				result += escape("\\u%04x", static_cast<unsigned char>(text[i + 1]));
				i += 2;
			} else {
				result.append(text.substr(i, length));
				i += length;
			}
			continue;
		}
		++i;
		if (c == '\\')
			result += "\\\\";
		else if (c == '\n')
			result += "\\n";
		else if (c == '\t')
			result += "\\t";
		else if (c == '\r')
			result += "\\r";
		else if (c == 0x1B)
			result += "\\e";
		else if (c < 0x20 || c == 0x7F)
			result += escape("\\x%02x", c);
		else
			result += char(c);
	}
	return result;
}

} // namespace kxscope
