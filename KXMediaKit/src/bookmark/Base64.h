#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace KXMediaKit {

/// Standard base64 (RFC 4648, with padding). Any thread.
class Base64
{
public:
	static std::string encode(std::span<const std::uint8_t> bytes);
	/// Accepts only the canonical form that encode() writes: no white space, padding present,
	/// unused bits zero; nothing otherwise.
	static std::optional<std::vector<std::uint8_t>> decode(std::string_view text);
};

} // namespace KXMediaKit
