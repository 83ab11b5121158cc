/*
 * Turns bytes into base64 text and back, one group at a time: three bytes, or four characters, sit
 * in the low 24 bits of an integer and are cut into pieces of six or eight bits from the top down.
 */
#include "Base64.h"

namespace KXMediaKit {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c)
{
	if (c >= 'A' && c <= 'Z')
		return c - 'A';
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 26;
	if (c >= '0' && c <= '9')
		return c - '0' + 52;
	if (c == '+')
		return 62;
	if (c == '/')
		return 63;
	return -1;
}

} // namespace

std::string Base64::encode(std::span<const std::uint8_t> bytes)
{
	std::string text;
	// Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
	text.reserve((bytes.size() + 2) / 3 * 4);
	for (std::size_t i = 0; i < bytes.size(); i += 3) {
		const std::size_t left = bytes.size() - i;
		std::uint32_t group = std::uint32_t(bytes[i]) << 16;
		if (left > 1)
			group |= std::uint32_t(bytes[i + 1]) << 8;
		if (left > 2)
			group |= bytes[i + 2];
		text += alphabet[(group >> 18) & 63];
		text += alphabet[(group >> 12) & 63];
		text += left > 1 ? alphabet[(group >> 6) & 63] : '=';
		text += left > 2 ? alphabet[group & 63] : '=';
	}
	return text;
}

std::optional<std::vector<std::uint8_t>> Base64::decode(std::string_view text)
{
	if (text.size() % 4 != 0)
		return std::nullopt;
	std::vector<std::uint8_t> bytes;
	bytes.reserve(text.size() / 4 * 3);
	for (std::size_t i = 0; i < text.size(); i += 4) {
		const bool last = i + 4 == text.size();
		// Padding counts in the last group alone, and a '=' in the third place only if the fourth
		// is one too. Any other '=' reaches sextet(), gives -1 and fails the decode.
		const int padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
		std::uint32_t group = 0;
		for (int j = 0; j < 4 - padding; ++j) {
			const int value = sextet(text[i + j]);
			if (value < 0)
				return std::nullopt;
			group |= std::uint32_t(value) << (18 - 6 * j);
		}
		// Bits below the last whole byte must be zero, so one byte string has one text.
		if ((padding == 1 && (group & 0xFF)) || (padding == 2 && (group & 0xFFFF)))
			return std::nullopt;
		bytes.push_back(std::uint8_t(group >> 16));
		if (padding < 2)
			bytes.push_back(std::uint8_t(group >> 8));
		if (padding < 1)
			bytes.push_back(std::uint8_t(group));
	}
	return bytes;
}

} // namespace KXMediaKit
