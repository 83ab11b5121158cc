#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace KXDeviceKit::qd640 {

/// The byte offset at which each character of valid UTF-8 text starts, followed by the text's
/// length; nothing when the bytes are not valid UTF-8.
std::optional<std::vector<std::size_t>> characterOffsets(std::span<const std::uint8_t> bytes);

/// The text without white space and line ends (in the Unicode sense) at both ends.
std::string_view trimmed(std::string_view text);

/// An integer of the radix: an optional "+" or "-", then at least one digit (either case);
/// nothing for any other text or a number outside the signed 64-bit range.
std::optional<std::int64_t> parseInteger(std::string_view text, int radix);

/// "%08X" of the number's low 32 bits.
std::string hex8(std::int64_t value);

} // namespace KXDeviceKit::qd640
