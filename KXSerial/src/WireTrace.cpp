/*
 * Turns a chunk of port traffic into one log line, built in a local string and inserted once, so
 * the stream's number-base flags cannot alter the hex.
 */
#include "WireTrace.h"

#include "Log.h"

namespace KXSerial {

namespace {

constexpr std::string_view logCategory = "wire";

} // namespace

/// Any thread.
std::ostream &operator<<(std::ostream &stream, const WireBytes &wire)
{
	static constexpr char digits[] = "0123456789ABCDEF";
	std::string text;
	// Three characters per byte in hex, one as text, plus two bars: 3 bytes take 14.
	text.reserve(wire.bytes.size() * 4 + 2);
	for (const std::uint8_t byte : wire.bytes) {
		text += digits[byte >> 4];
		text += digits[byte & 0x0F];
		text += ' ';
	}
	text += '|';
	for (const std::uint8_t byte : wire.bytes)
		text += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.';
	text += '|';
	return stream << text;
}

/// Any thread.
void traceWire(std::string_view portName, WireDirection direction, std::span<const std::uint8_t> bytes)
{
	Log::info(logCategory, portName, ' ', static_cast<char>(direction), ' ', WireBytes{ bytes });
}

} // namespace KXSerial
