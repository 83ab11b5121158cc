#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string_view>

namespace KXSerial {

/// Bytes as the wire trace shows them: hexadecimal, then the printable text between bars
/// with a dot for every other byte ("52 30 0D |R0.|"). Formatted only when streamed.
struct WireBytes {
	std::span<const std::uint8_t> bytes;
};

std::ostream &operator<<(std::ostream &stream, const WireBytes &wire);

/// Which way a chunk of bytes went.
enum class WireDirection : char {
	Written = '>',
	Read = '<'
};

/// Logs one chunk written to or read from a port, at info level under the "wire" category:
/// "pts/3 > 52 30 30 30 0D |R000.|". Costs a flag check when no log sink is installed.
void traceWire(std::string_view portName, WireDirection direction, std::span<const std::uint8_t> bytes);

} // namespace KXSerial
