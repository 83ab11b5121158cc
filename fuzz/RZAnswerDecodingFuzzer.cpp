// Decodes arbitrary microscope answers: the first byte picks the attribute, the rest is split at
// each CR into framed answers as the link delivers them. Checks the framing rule and that a
// decoded value has the attribute's type and range.
#include "FuzzCheck.h"

#include <KXDeviceKit/RZDevice.h>

#include <cstdint>
#include <cstdlib>
#include <span>

using KXBase::Data;
using KXDeviceKit::RZDevice;
using Attribute = RZDevice::Attribute;

namespace {

/// Whether the value has the type the attribute stores.
bool hasAttributeType(Attribute attribute, const RZDevice::AttributeValue &value)
{
	switch (attribute) {
	case Attribute::serialNumber:
	case Attribute::version:
		return std::holds_alternative<std::string>(value);
	case Attribute::status:
		return std::holds_alternative<RZDevice::Status>(value);
	case Attribute::lensType:
		return std::holds_alternative<RZDevice::LensType>(value);
	case Attribute::area:
		return std::holds_alternative<RZDevice::Area>(value);
	case Attribute::ledLevel:
	case Attribute::position:
	case Attribute::exposureLevel:
	case Attribute::ledMode:
		return std::holds_alternative<std::int64_t>(value);
	}
	return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
	if (size == 0)
		return 0;
	const Attribute attribute = RZDevice::allAttributes[bytes[0] % RZDevice::allAttributes.size()];
	std::span<const std::uint8_t> rest(bytes + 1, size - 1);

	std::vector<Data> payloads;
	while (!rest.empty()) {
		std::size_t end = 0;
		while (end < rest.size() && rest[end] != 0x0D)
			++end;
		Data answer(rest.first(end));
		answer.append(std::uint8_t(0x0D));
		rest = rest.subspan(std::min(end + 1, rest.size()));

		auto payload = attribute.resolve(answer);
		fuzzCheck(payload.has_value() == (answer.size() >= 3));
		if (!payload)
			continue;
		fuzzCheck(payload->size() == answer.size() - 2);
		fuzzCheck(Data(answer.span().subspan(1, payload->size())) == *payload);
		payloads.push_back(*payload);
	}

	auto value = attribute.value(payloads);
	if (!value)
		return 0;
	fuzzCheck(hasAttributeType(attribute, *value));
	fuzzCheck(attribute.value(payloads) == value); // decoding is a pure function
	if (attribute == Attribute::serialNumber) {
		std::size_t length = 0;
		for (const Data &payload : payloads)
			length += payload.size();
		fuzzCheck(std::get<std::string>(*value).size() == length);
	}
	if (attribute == Attribute::area) {
		const auto &area = std::get<RZDevice::Area>(*value);
		fuzzCheck(RZDevice::Area::fromWireValue(area.wireValue()) == area);
	}
	(void)RZDevice::describe(*value);
	return 0;
}
