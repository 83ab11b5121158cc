#include <KXDeviceKit/RZDevice.h>

#include <algorithm>
#include <cstdio>

namespace KXDeviceKit {

namespace {

constexpr std::array assignedAddresses{
	RZDevice::Address::staflag,
	RZDevice::Address::keyco,
	RZDevice::Address::keych,
	RZDevice::Address::afsta,
	RZDevice::Address::mtsta,
	RZDevice::Address::ledmax,
	RZDevice::Address::ledlv,
	RZDevice::Address::magnih,
	RZDevice::Address::magnil,
	RZDevice::Address::oposih,
	RZDevice::Address::oposil,
	RZDevice::Address::routeh,
	RZDevice::Address::routel,
	RZDevice::Address::lenstyp,
	RZDevice::Address::afarea,
	RZDevice::Address::ledMode,
	RZDevice::Address::ev,
	RZDevice::Address::assignPosH,
	RZDevice::Address::assignPosL,
	RZDevice::Address::sn9,
	RZDevice::Address::sn8,
	RZDevice::Address::sn7,
	RZDevice::Address::sn6,
	RZDevice::Address::sn5,
	RZDevice::Address::sn4,
	RZDevice::Address::sn3,
	RZDevice::Address::sn2,
	RZDevice::Address::sn1,
	RZDevice::Address::sn0,
	RZDevice::Address::ver2,
	RZDevice::Address::ver1,
	RZDevice::Address::ver0,
	RZDevice::Address::test,
};

constexpr char modeLetter(RZDevice::Packet::Mode mode)
{
	switch (mode) {
	case RZDevice::Packet::Mode::readValue:
		return 'R';
	case RZDevice::Packet::Mode::readChar:
		return 'S';
	case RZDevice::Packet::Mode::writeValue:
		return 'W';
	}
	return '?';
}

} // namespace

/// The register of an assigned number, or nothing. Any thread.
std::optional<RZDevice::Address> RZDevice::addressFromRawValue(std::int64_t rawValue)
{
	auto it = std::ranges::find(assignedAddresses, rawValue,
				    [](Address address) { return static_cast<std::int64_t>(address); });
	if (it == assignedAddresses.end())
		return std::nullopt;
	return *it;
}

/// The mode letter, the word (register, and the value in the low byte for writes) as "%04X",
/// then CR. Any thread.
std::string RZDevicePacket::text() const
{
	// The value is not masked: it is the caller's byte.
	long long word = static_cast<long long>(address_);
	if (value_)
		word = word * 256 + *value_;
	char buffer[32];
	int length = std::snprintf(buffer, sizeof buffer, "%c%04llX\r", modeLetter(mode_), word);
	return std::string(buffer, static_cast<std::size_t>(length));
}

/// The encoded request, as written to the link. Any thread.
Data RZDevicePacket::data() const
{
	return Data::fromString(text());
}

} // namespace KXDeviceKit
