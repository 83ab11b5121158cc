/*
 * Turns the station socket's 32-byte headers into checked structs: a hello fixes the size and
 * rate, and each later frame header is accepted only if its byte count agrees with that hello.
 * Both parsers check the length before touching a field, which the two unchecked helpers rely on.
 */
#include "StationFeedProtocol.h"

#include <cstring>

namespace KXCameraKit::Capture::StationFeedProtocol {

namespace {

// Works from the last byte down so that the highest ends up on top: 80 07 00 00 in hex gives
// 0x780, which is 1920.
std::uint64_t littleEndian(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t size)
{
	std::uint64_t value = 0;
	for (std::size_t i = size; i-- > 0;)
		value = value << 8 | bytes[offset + i];
	return value;
}

bool startsWith(std::span<const std::uint8_t> bytes, std::size_t offset, const char *text)
{
	return std::memcmp(bytes.data() + offset, text, std::strlen(text)) == 0;
}

} // namespace

std::optional<Hello> parseHello(std::span<const std::uint8_t> bytes)
{
	if (bytes.size() != headerSize || !startsWith(bytes, 0, "KXSTATN1") || !startsWith(bytes, 24, "BGRA"))
		return std::nullopt;
	Hello hello;
	hello.width = static_cast<std::uint32_t>(littleEndian(bytes, 8, 4));
	hello.height = static_cast<std::uint32_t>(littleEndian(bytes, 12, 4));
	hello.rateNumerator = static_cast<std::uint32_t>(littleEndian(bytes, 16, 4));
	hello.rateDenominator = static_cast<std::uint32_t>(littleEndian(bytes, 20, 4));
	if (hello.width == 0 || hello.height == 0 || hello.width > maximumSide || hello.height > maximumSide ||
	    hello.rateNumerator == 0 || hello.rateDenominator == 0)
		return std::nullopt;
	// A zero denominator has been refused above, so the division is defined; 30000/1001 passes as
	// 29.97, 1/2000 fails.
	const double rate = hello.frameRate();
	if (rate < 0.001 || rate > 1000)
		return std::nullopt;
	return hello;
}

std::optional<FrameHeader> parseFrameHeader(std::span<const std::uint8_t> bytes, const Hello &hello)
{
	if (bytes.size() != headerSize || !startsWith(bytes, 0, "KXFRAME1") ||
	    littleEndian(bytes, 24, 4) != hello.frameBytes())
		return std::nullopt;
	return FrameHeader{ littleEndian(bytes, 8, 8), littleEndian(bytes, 16, 8) };
}

} // namespace KXCameraKit::Capture::StationFeedProtocol
