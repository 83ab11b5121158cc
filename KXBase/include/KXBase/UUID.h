#pragma once

#include <KXBase/Export.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace KXBase {

/// A random (version 4) universally unique identifier.
class KXBASE_EXPORT UUID
{
public:
	/// A new random identifier.
	UUID();
	/// Parses the 36-character form, in either case.
	static std::optional<UUID> fromString(std::string_view text);

	/// The 36-character upper-case form, e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
	std::string uuidString() const;
	const std::array<std::uint8_t, 16> &bytes() const { return bytes_; }

	auto operator<=>(const UUID &) const = default;

private:
	explicit UUID(const std::array<std::uint8_t, 16> &bytes) : bytes_(bytes) {}
	std::array<std::uint8_t, 16> bytes_;
};

} // namespace KXBase

template<>
struct KXBASE_EXPORT std::hash<KXBase::UUID> {
	std::size_t operator()(const KXBase::UUID &uuid) const noexcept;
};
