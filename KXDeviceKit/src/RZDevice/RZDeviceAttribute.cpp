/*
 * Ties device attributes to the register reads that fetch them and to the decoding of the answers.
 * packets gives the requests, resolve strips the framing from an answer, and value takes the
 * payloads in the order of the packets. value checks their count and encoding, then decode picks
 * the number base and the result type by attribute. The packet tables and decode must therefore
 * agree on how many texts an attribute has and what the place of a text means.
 */
#include <KXDeviceKit/RZDevice.h>

#include <algorithm>
#include <charconv>
#include <numeric>

namespace KXDeviceKit {

namespace {

using Address = RZDevice::Address;
using Attribute = RZDevice::Attribute;
using Mode = RZDevice::Packet::Mode;

constexpr RZDevice::Packet read(Address address)
{
	return RZDevice::Packet(Mode::readValue, address);
}

constexpr RZDevice::Packet readChar(Address address)
{
	return RZDevice::Packet(Mode::readChar, address);
}

// The order here is the order of the characters in the serial number, since decode joins the texts
// as they come.
constexpr std::array serialNumberPackets{
	readChar(Address::sn0),
	readChar(Address::sn1),
	readChar(Address::sn2),
	readChar(Address::sn3),
	readChar(Address::sn4),
	readChar(Address::sn5),
	readChar(Address::sn6),
	readChar(Address::sn7),
	readChar(Address::sn8),
	readChar(Address::sn9),
};
constexpr std::array versionPackets{ read(Address::ver0), read(Address::ver1), read(Address::ver2) };
constexpr std::array statusPackets{ read(Address::staflag) };
constexpr std::array ledLevelPackets{ read(Address::ledlv) };
// High part first: decode takes the first text as the high part and the second as the low one.
constexpr std::array positionPackets{ read(Address::oposih), read(Address::oposil) };
constexpr std::array lensTypePackets{ read(Address::lenstyp) };
constexpr std::array areaPackets{ read(Address::afarea) };
constexpr std::array exposureLevelPackets{ read(Address::ev) };
constexpr std::array ledModePackets{ read(Address::ledMode) };

/// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::span<const std::uint8_t> bytes)
{
	std::size_t i = 0;
	while (i < bytes.size()) {
		std::uint8_t lead = bytes[i];
		std::size_t length;
		std::uint32_t minimum;
		std::uint32_t codePoint;
		if (lead < 0x80) {
			++i;
			continue;
		} else if ((lead & 0xE0) == 0xC0) {
			// The minimum is the smallest code point that needs this length; a smaller result
			// means an overlong form, such as C0 80 for zero.
			length = 2, minimum = 0x80, codePoint = lead & 0x1F;
		} else if ((lead & 0xF0) == 0xE0) {
			length = 3, minimum = 0x800, codePoint = lead & 0x0F;
		} else if ((lead & 0xF8) == 0xF0) {
			length = 4, minimum = 0x10000, codePoint = lead & 0x07;
		} else {
			// Reached by a continuation byte in lead position (80 to BF) and by F8 to FF.
			return false;
		}
		// Keeps the loop below inside the span when the last character is cut short; i is below
		// the size here, so the subtraction cannot wrap.
		if (bytes.size() - i < length)
			return false;
		for (std::size_t k = 1; k < length; ++k) {
			std::uint8_t continuation = bytes[i + k];
			if ((continuation & 0xC0) != 0x80)
				return false;
			// Six payload bits are added per continuation byte: C3 A9 starts with 3 and ends as 3
			// * 64 + 0x29 = 0xE9.
			codePoint = (codePoint << 6) | (continuation & 0x3F);
		}
		if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
			return false;
		i += length;
	}
	return true;
}

/// An integer of the base with an optional sign ("-" only for signed types), nothing else: no
/// prefix, no blanks.
template<typename Integer>
std::optional<Integer> parse(std::string_view text, int base)
{
	// from_chars takes no plus sign, so it is removed by hand.
	const bool plus = text.starts_with('+');
	if (plus)
		text.remove_prefix(1);
	// Without the second test "+-5" would lose its plus and read as -5.
	if (text.empty() || (plus && (text.front() == '+' || text.front() == '-')))
		return std::nullopt;
	Integer number{};
	auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, base);
	// Text left over is an error too: "0x1F" in base 16 reads as 0, stops at the x and is refused.
	if (error != std::errc() || end != text.data() + text.size())
		return std::nullopt;
	return number;
}

// Reads the first text alone, so the attribute must have at least one packet; value has matched
// the counts before this runs.
std::optional<RZDevice::AttributeValue> hexInteger(const std::vector<std::string> &texts)
{
	auto number = parse<std::int64_t>(texts[0], 16);
	if (!number)
		return std::nullopt;
	return *number;
}

/// texts: one per request of the attribute.
std::optional<RZDevice::AttributeValue> decode(RZDevice::Attribute attribute, const std::vector<std::string> &texts)
{
	switch (attribute) {
	case RZDeviceAttribute::serialNumber:
		return std::accumulate(texts.begin(), texts.end(), std::string());
	case RZDeviceAttribute::version: {
		std::string version;
		for (const std::string &text : texts) {
			auto component = parse<std::int64_t>(text, 10);
			// A component that is not a number is left out, not fatal: "1", "x", "03" gives "1.3".
			// With no usable component the result is an empty string.
			if (!component)
				continue;
			if (!version.empty())
				version += '.';
			version += std::to_string(*component);
		}
		return version;
	}
	case RZDeviceAttribute::status: {
		auto flags = parse<std::uint64_t>(texts[0], 16);
		if (!flags)
			return std::nullopt;
		// The flags are parsed as unsigned, so a minus sign is refused before the range check of
		// fromFlags.
		auto status = RZDevice::Status::fromFlags(*flags);
		if (!status)
			return std::nullopt;
		return *status;
	}
	case RZDeviceAttribute::ledLevel:
	case RZDeviceAttribute::exposureLevel:
	case RZDeviceAttribute::ledMode:
		return hexInteger(texts);
	case RZDeviceAttribute::position: {
		auto high = parse<std::int64_t>(texts[0], 16);
		auto low = parse<std::int64_t>(texts[1], 16);
		std::int64_t position;
		// The result is high * 256 + low, so "1" and "2C" give 256 + 44 = 300. The checked
		// arithmetic turns an overflow from long texts into nothing instead of undefined
		// behaviour.
		if (!high || !low || __builtin_mul_overflow(*high, 256, &position) ||
		    __builtin_add_overflow(position, *low, &position))
			return std::nullopt;
		return position;
	}
	case RZDeviceAttribute::lensType: {
		// Base 10, unlike the other single-register numbers here, which are hexadecimal.
		auto number = parse<std::int64_t>(texts[0], 10);
		if (!number)
			return std::nullopt;
		auto lensType = RZDevice::lensTypeFromRawValue(*number);
		if (!lensType)
			return std::nullopt;
		return *lensType;
	}
	case RZDeviceAttribute::area: {
		auto number = parse<std::int64_t>(texts[0], 16);
		if (!number)
			return std::nullopt;
		return RZDevice::Area::fromWireValue(*number);
	}
	}
	return std::nullopt;
}

} // namespace

/// The attribute of a case index, or nothing. Any thread.
std::optional<RZDeviceAttribute> RZDeviceAttribute::fromRawValue(std::int64_t rawValue)
{
	// The sign is tested before the cast, which would turn a negative number into a huge index.
	if (rawValue < 0 || rawValue >= static_cast<std::int64_t>(RZDevice::allAttributes.size()))
		return std::nullopt;
	return RZDevice::allAttributes[static_cast<std::size_t>(rawValue)];
}

/// The case name, the key of identification tables. Any thread.
std::string_view RZDeviceAttribute::name() const
{
	// Indexed by the case value, so the order must follow the enum. named searches through name as
	// well, so a misplaced entry would break both directions.
	constexpr std::array<std::string_view, 9> names{
		"serialNumber",
		"version",
		"status",
		"ledLevel",
		"position",
		"lensType",
		"area",
		"exposureLevel",
		"ledMode",
	};
	return names[static_cast<std::size_t>(case_)];
}

/// Any thread.
std::optional<RZDeviceAttribute> RZDeviceAttribute::named(std::string_view name)
{
	auto it = std::ranges::find(RZDevice::allAttributes, name, &Attribute::name);
	return it == RZDevice::allAttributes.end() ? std::nullopt : std::optional(*it);
}

/// The register reads of the attribute, in request order. Any thread.
std::span<const RZDevicePacket> RZDeviceAttribute::packets() const
{
	// A new attribute needs a case here and one in decode; with neither, value gets no further
	// than an empty result.
	switch (case_) {
	case serialNumber:
		return serialNumberPackets;
	case version:
		return versionPackets;
	case status:
		return statusPackets;
	case ledLevel:
		return ledLevelPackets;
	case position:
		return positionPackets;
	case lensType:
		return lensTypePackets;
	case area:
		return areaPackets;
	case exposureLevel:
		return exposureLevelPackets;
	case ledMode:
		return ledModePackets;
	}
	return {};
}

/// "@", payload, CR, at most 4 bytes; created once and shared, since descriptors are keys by
/// identity. Any thread.
PacketDescriptorPtr RZDeviceAttribute::responseDescriptor() const
{
	// A function-local static is initialized once even when several threads arrive together, and
	// later calls hand out the same pointer.
	static const PacketDescriptorPtr descriptor =
		KXSerial::PacketDescriptor::withPrefix(Data::fromString("@"), Data{ 0x0D }, 4);
	return descriptor;
}

/// The bytes between the first and the last one; an answer of fewer than 3 bytes carries no
/// payload. Any thread.
std::optional<Data> RZDeviceAttribute::resolve(const Data &answer) const
{
	if (answer.size() < 3)
		return std::nullopt;
	// For the four bytes of "@1F" and CR this takes 2 bytes from offset 1, which is "1F".
	return answer.subdata(1, answer.size() - 2);
}

/// Decodes the payloads of one read, one per request; a payload that is not UTF-8, a text that
/// does not parse or a missing payload gives nothing. Any thread.
std::optional<RZDeviceAttribute::Value> RZDeviceAttribute::value(const std::vector<Data> &payloads) const
{
	// decode indexes the texts without a check of its own, so this comparison is what keeps those
	// accesses in range.
	if (payloads.size() != packets().size())
		return std::nullopt;
	std::vector<std::string> texts;
	texts.reserve(payloads.size());
	for (const Data &payload : payloads) {
		if (!isValidUTF8(payload.span()))
			return std::nullopt;
		texts.push_back(payload.toString());
	}
	return decode(*this, texts);
}

/// Any thread.
std::string RZDevice::describe(const AttributeValue &value)
{
	// One overload per type of value; std::visit does not compile if the variant holds a type that
	// none of them accepts.
	struct Describe {
		std::string operator()(const std::string &text) const { return text; }
		std::string operator()(std::int64_t number) const { return std::to_string(number); }
		std::string operator()(const Status &status) const { return status.debugDescription(); }
		std::string operator()(LensType lensType) const { return std::string(RZDevice::name(lensType)); }
		std::string operator()(const Area &area) const { return area.description(); }
	};
	return std::visit(Describe(), value);
}

} // namespace KXDeviceKit
