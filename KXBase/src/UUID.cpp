/*
 * Makes random 16-byte identifiers and converts them to and from the 36-character hyphenated text.
 * Construction draws from the calling thread's own generator, parsing goes through hexValue(), and
 * both end in the same byte array. Text is read in either case and written in upper case, so a
 * round trip can change the case but not the value.
 */
#include <KXBase/UUID.h>

#include <cstdio>
#include <random>

namespace KXBase {

namespace {

/// One generator per thread, seeded from the system's entropy, so no lock is needed.
std::mt19937_64 &generator()
{
	thread_local std::mt19937_64 engine([] {
		std::random_device device;
		std::seed_seq seed{ device(), device(), device(), device(), device(), device() };
		return std::mt19937_64(seed);
	}());
	return engine;
}

int hexValue(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

} // namespace

/// A new random identifier (version 4, RFC 4122 variant). Thread-safe.
UUID::UUID()
{
	auto &engine = generator();
	// Two 64-bit draws fill the sixteen bytes, lowest byte first.
	for (std::size_t i = 0; i < bytes_.size(); i += 8) {
		std::uint64_t word = engine();
		for (std::size_t j = 0; j < 8; ++j)
			bytes_[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
	}
	bytes_[6] = static_cast<std::uint8_t>((bytes_[6] & 0x0F) | 0x40);
	bytes_[8] = static_cast<std::uint8_t>((bytes_[8] & 0x3F) | 0x80);
}

std::optional<UUID> UUID::fromString(std::string_view text)
{
	if (text.size() != 36)
		return std::nullopt;
	std::array<std::uint8_t, 16> bytes{};
	std::size_t byte = 0;
	for (std::size_t i = 0; i < text.size();) {
		// Four hyphens leave 32 digits, exactly sixteen pairs. The last pair starts at index 34,
		// so reading text[i + 1] stays inside the checked length.
		if (i == 8 || i == 13 || i == 18 || i == 23) {
			if (text[i] != '-')
				return std::nullopt;
			++i;
			continue;
		}
		int high = hexValue(text[i]), low = hexValue(text[i + 1]);
		if (high < 0 || low < 0)
			return std::nullopt;
		bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
		i += 2;
	}
	return UUID(bytes);
}

std::string UUID::uuidString() const
{
	char text[37];
	std::snprintf(text, sizeof(text),
		      "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes_[0],
		      bytes_[1], bytes_[2], bytes_[3], bytes_[4], bytes_[5], bytes_[6], bytes_[7], bytes_[8],
		      bytes_[9], bytes_[10], bytes_[11], bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
	return text;
}

} // namespace KXBase

std::size_t std::hash<KXBase::UUID>::operator()(const KXBase::UUID &uuid) const noexcept
{
	std::size_t value = 0;
	// Each step multiplies before adding, so the order of the bytes matters; overflow wraps, as
	// unsigned arithmetic does.
	for (std::uint8_t byte : uuid.bytes())
		value = value * 131 + byte;
	return value;
}
