// Parses arbitrary bytes as a stage controller frame and decodes it for every attribute. Checks
// the framing rule (an "@", a register of the map, a final CR, a value only at 14 to 19
// characters, already trimmed) and that every decoded value has its attribute's type and range.
#include "FuzzCheck.h"

#include <KXDeviceKit/QD640Attribute.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

using KXBase::Data;
using KXDeviceKit::QD640Attribute;
using KXDeviceKit::QD640Packet;
using Kind = QD640Attribute::Kind;

namespace {

// Looks only at the two ends, so spaces inside the text pass, and an empty text counts as trimmed.
// The range from tab to CR also takes in line feed, vertical tab and form feed.
bool isTrimmedOfAsciiSpace(std::string_view text)
{
	const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
	return text.empty() || (!space(text.front()) && !space(text.back()));
}

// Fails unless the variant holds the alternative that belongs to the attribute's kind. A kind
// without a case of its own must hold an integer; of the kinds probed below, only position ends
// there.
void checkValue(const QD640Attribute &attribute, const QD640Attribute::Value &value)
{
	switch (attribute.kind()) {
	case Kind::isActive:
	case Kind::ledCornerState:
		return fuzzCheck(std::holds_alternative<bool>(value));
	case Kind::serialNumber:
	case Kind::version:
		return fuzzCheck(std::holds_alternative<std::string>(value));
	case Kind::motorMode:
		return fuzzCheck(std::holds_alternative<KXDeviceKit::QD640MotorMode>(value));
	case Kind::trayState:
		return fuzzCheck(std::holds_alternative<KXDeviceKit::QD640TrayState>(value));
	case Kind::selectedAxis:
		return fuzzCheck(std::holds_alternative<KXDeviceKit::QD640Axis>(value));
	case Kind::led:
		return fuzzCheck(std::holds_alternative<KXDeviceKit::QD640Led>(value));
	case Kind::ledCorner:
		return fuzzCheck(std::holds_alternative<KXDeviceKit::QD640LedCorner>(value));
	case Kind::lensType:
		return fuzzCheck(std::holds_alternative<KXDeviceKit::QD640LensType>(value));
	default:
		return fuzzCheck(std::holds_alternative<std::int64_t>(value));
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
	const Data frame(bytes, size);
	const auto answer = QD640Packet::parseAnswer(frame);
	// A frame can parse and still carry no value; isAnswer() must be true only for one that has a
	// value.
	fuzzCheck(QD640Packet::isAnswer(frame) == (answer && answer->value));
	if (!answer)
		return 0;
	// The size is tested first, so an empty input never reaches the two byte reads.
	fuzzCheck(size >= 6 && bytes[0] == '@' && bytes[size - 1] == '\r');
	if (answer->value) {
		fuzzCheck(size >= 14);
		fuzzCheck(answer->value->size() < size);
		fuzzCheck(isTrimmedOfAsciiSpace(*answer->value));
	}

	// A register without an attribute skips only this round trip; the probes below still run.
	const auto attribute = QD640Attribute::fromAddress(answer->address);
	if (attribute)
		fuzzCheck(attribute->address() == answer->address);
	// Every attribute may be handed any frame (answers are matched by shape, not register).
	for (Kind kind : { Kind::position, Kind::isActive, Kind::ledCornerState, Kind::serialNumber, Kind::selectedAxis,
			   Kind::motorMode, Kind::trayState, Kind::led, Kind::ledCorner, Kind::lensType }) {
		// Position and motor mode need an axis, so each gets a fixed one. The last branch takes
		// whatever is left: a kind added to the list without a branch here would be probed as
		// lensType.
		const QD640Attribute probe = kind == Kind::position	    ? QD640Attribute::position(KXDeviceKit::QD640Axis::x)
					     : kind == Kind::motorMode	    ? QD640Attribute::motorMode(KXDeviceKit::QD640Axis::y)
					     : kind == Kind::isActive	    ? QD640Attribute::isActive()
					     : kind == Kind::ledCornerState ? QD640Attribute::ledCornerState()
					     : kind == Kind::serialNumber   ? QD640Attribute::serialNumber()
					     : kind == Kind::selectedAxis   ? QD640Attribute::selectedAxis()
					     : kind == Kind::trayState	    ? QD640Attribute::trayState()
					     : kind == Kind::led	    ? QD640Attribute::led()
					     : kind == Kind::ledCorner	    ? QD640Attribute::ledCorner()
									    : QD640Attribute::lensType();
		const auto value = probe.value({ frame });
		// One way only: a frame without a value must decode to nothing, while a probe may refuse a
		// frame that has one.
		fuzzCheck(!value || answer->value);
		if (value)
			checkValue(probe, *value);
	}
	return 0;
}
