#include <KXDeviceKit/QD640Packet.h>

#include "QD640/QD640Text.h"

#include <algorithm>
#include <cstdio>

namespace KXDeviceKit {

/// The request bytes: "@", mode digit, type digit, "%04X" register, value text, carriage
/// return. Any thread.
KXBase::Data QD640Packet::data() const
{
	char head[16];
	std::snprintf(head, sizeof head, "@%lld%lld%04llX", static_cast<long long>(rawValue(mode_)),
		      static_cast<long long>(rawValue(type_)), static_cast<unsigned long long>(rawValue(address_)));
	std::string text = head;
	if (value_)
		text += *value_;
	text += '\r';
	return KXBase::Data::fromString(text);
}

/// A frame is valid UTF-8 that starts with "@" and ends with a carriage return, whose four
/// characters after the "@" read as a hexadecimal register of the map. Only a frame of 14 to
/// 19 characters carries a value: the rest of the text, trimmed (possibly empty). Lengths count
/// Unicode scalars. Any thread; called for every candidate window of the answer descriptor, so
/// pure ASCII takes a path without allocation.
std::optional<QD640Packet::Answer> QD640Packet::parseAnswer(const KXBase::Data &data)
{
	// In valid UTF-8 an ASCII byte is always a character of its own, so these two checks may
	// come before the decoding.
	if (data.empty() || data[0] != '@' || data[data.size() - 1] != '\r')
		return std::nullopt;
	const std::string_view text(reinterpret_cast<const char *>(data.bytes()), data.size());

	std::size_t characters = data.size();
	std::size_t registerEnd = 5;
	const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
	if (!ascii) {
		const auto offsets = qd640::characterOffsets(data.span());
		if (!offsets)
			return std::nullopt;
		characters = offsets->size() - 1;
		if (characters < 6)
			return std::nullopt;
		registerEnd = (*offsets)[5];
	}
	if (characters < 6)
		return std::nullopt;

	// The "@" is one byte, so the register starts at byte 1.
	const auto number = qd640::parseInteger(text.substr(1, registerEnd - 1), 16);
	if (!number)
		return std::nullopt;
	const auto address = qd640AddressFromRawValue(*number);
	if (!address)
		return std::nullopt;

	Answer answer{ *address, std::nullopt };
	// The rest always holds at least the carriage return, so it is never empty.
	if (characters >= 14 && characters <= maximumFrameLength)
		answer.value = std::string(qd640::trimmed(text.substr(registerEnd)));
	return answer;
}

/// Any thread.
bool QD640Packet::isAnswer(const KXBase::Data &candidate)
{
	const auto answer = parseAnswer(candidate);
	return answer && answer->value;
}

/// Any thread.
KXSerial::PacketDescriptorPtr QD640Packet::answerDescriptor()
{
	return KXSerial::PacketDescriptor::withEvaluator(maximumFrameLength, &QD640Packet::isAnswer);
}

/// Any thread.
KXSerial::PacketDescriptorPtr QD640Packet::frameDescriptor()
{
	return KXSerial::PacketDescriptor::withPrefix(KXBase::Data::fromString("@"), KXBase::Data::fromString("\r"),
						      maximumFrameLength);
}

} // namespace KXDeviceKit
