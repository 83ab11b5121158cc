/*
 * Keeps bytes in a vector: construction and append copy them in, while slices and text forms are
 * fresh copies that share no storage with their source. Slices and prefix or suffix tests check
 * the size first, so a short buffer never causes an out-of-range read.
 */
#include <KXBase/Data.h>

#include <algorithm>
#include <string_view>

namespace KXBase {

Data::Data(std::initializer_list<std::uint8_t> bytes) : bytes_(bytes) {}

Data::Data(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

Data::Data(const void *bytes, std::size_t length)
	: bytes_(static_cast<const std::uint8_t *>(bytes), static_cast<const std::uint8_t *>(bytes) + length)
{
}

Data Data::fromString(std::string_view text) { return Data(text.data(), text.size()); }

void Data::append(const Data &other) { bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end()); }

void Data::append(std::uint8_t byte) { bytes_.push_back(byte); }

void Data::append(std::span<const std::uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }

/// Clamps to the bytes there are, so a short buffer gives a short result rather than a fault.
Data Data::subdata(std::size_t offset, std::size_t length) const
{
	if (offset >= bytes_.size())
		return {};
	// The check above keeps this subtraction from wrapping, and offset + length, which could
	// overflow with the npos default, is never formed. With 10 bytes, offset 8 and length 5 give
	// 2.
	length = std::min(length, bytes_.size() - offset);
	return Data(bytes_.data() + offset, length);
}

bool Data::hasPrefix(const Data &prefix) const
{
	return prefix.size() <= size() && std::equal(prefix.bytes_.begin(), prefix.bytes_.end(), bytes_.begin());
}

bool Data::hasSuffix(const Data &suffix) const
{
	// Walking both from the back lines up their ends without an offset; an empty suffix matches.
	return suffix.size() <= size() && std::equal(suffix.bytes_.rbegin(), suffix.bytes_.rend(), bytes_.rbegin());
}

std::string Data::toString() const { return std::string(bytes_.begin(), bytes_.end()); }

std::string Data::hexString() const
{
	static constexpr char digits[] = "0123456789ABCDEF";
	std::string text;
	text.reserve(bytes_.size() * 3);
	for (std::uint8_t byte : bytes_) {
		if (!text.empty())
			text += ' ';
		// High nibble first: 0x2F picks digits 2 and 15, giving "2F".
		text += digits[byte >> 4];
		text += digits[byte & 0xF];
	}
	return text;
}

} // namespace KXBase

std::size_t std::hash<KXBase::Data>::operator()(const KXBase::Data &data) const noexcept
{
	return std::hash<std::string_view>()(
		std::string_view(reinterpret_cast<const char *>(data.bytes()), data.size()));
}
