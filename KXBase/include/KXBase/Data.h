#pragma once

#include <KXBase/Export.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace KXBase {

/// A byte string: what travels over a serial link, what a file holds.
class KXBASE_EXPORT Data
{
public:
	Data() = default;
	Data(std::initializer_list<std::uint8_t> bytes);
	explicit Data(std::span<const std::uint8_t> bytes);
	Data(const void *bytes, std::size_t length);
	/// The bytes of a text, without a terminator.
	static Data fromString(std::string_view text);

	const std::uint8_t *bytes() const { return bytes_.data(); }
	std::uint8_t *mutableBytes() { return bytes_.data(); }
	std::size_t size() const { return bytes_.size(); }
	bool empty() const { return bytes_.empty(); }
	std::uint8_t operator[](std::size_t index) const { return bytes_[index]; }
	std::span<const std::uint8_t> span() const { return bytes_; }

	void append(const Data &other);
	void append(std::uint8_t byte);
	void append(std::span<const std::uint8_t> bytes);
	void clear() { bytes_.clear(); }
	/// The bytes from offset on, at most length of them.
	Data subdata(std::size_t offset, std::size_t length = std::string::npos) const;
	bool hasPrefix(const Data &prefix) const;
	bool hasSuffix(const Data &suffix) const;

	/// The bytes as they stand, as a std::string (not checked for UTF-8).
	std::string toString() const;
	/// Upper-case hexadecimal, two digits per byte, separated by spaces.
	std::string hexString() const;

	auto operator<=>(const Data &) const = default;
	bool operator==(const Data &) const = default;

private:
	std::vector<std::uint8_t> bytes_;
};

} // namespace KXBase

template<>
struct KXBASE_EXPORT std::hash<KXBase::Data> {
	std::size_t operator()(const KXBase::Data &data) const noexcept;
};
