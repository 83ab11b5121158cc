/*
 * Ties a readable quantity of the device to its register and turns the frames that come back into
 * typed values. address() is the base: packets() builds the read request from it,
 * responseDescriptor() uses it to pick out the matching frame, and value() then decodes that
 * frame's text according to the kind. fromAddress() goes the other way, from a register to its
 * attribute. The only shared state is the reverse map, which is built on first use and only read
 * afterwards.
 */
#include <KXDeviceKit/QD640Attribute.h>

#include "QD640/QD640Registers.h"
#include "QD640/QD640Text.h"

#include <array>
#include <unordered_map>

namespace KXDeviceKit {

namespace {

using Kind = QD640Attribute::Kind;
using qd640::Member;

// Indexed by the numeric value of Kind; the order must match the enumeration, or toString() and
// the lookup by name would both give wrong kinds.
constexpr std::array<std::string_view, 20> kindNames{
	"minPosition",
	"maxPosition",
	"position",
	"motorMode",
	"speed",
	"speedLevel",
	"ledLevel",
	"maxLedLevel",
	"isActive",
	"serialNumber",
	"version",
	"trayState",
	"selectedAxis",
	"led",
	"ledCorner",
	"ledCornerState",
	"exposureLevel",
	"lensType",
	"totalSegment",
	"currentSegment",
};

/// The axes whose groups have step registers (positions); xy and z drive other groups.
bool hasPositionRegisters(QD640Axis axis)
{
	// Zoom is excluded as well, since it has no register group at all.
	return axis != QD640Axis::xy && axis != QD640Axis::z && axis != QD640Axis::zoom;
}

QD640Address ledNowLevel(QD640Led led)
{
	switch (led) {
	case QD640Led::top:
		return QD640Address::pc_var_Get_topLed_NowLevel;
	case QD640Led::bottom:
		return QD640Address::pc_var_Get_btmLed_NowLevel;
	case QD640Led::side:
		break;
	}
	return QD640Address::pc_var_Get_sideLed_NowLevel;
}

QD640Address ledMaxLevel(QD640Led led)
{
	switch (led) {
	case QD640Led::top:
		return QD640Address::pc_var_Get_topLed_MaxLevel;
	case QD640Led::bottom:
		return QD640Address::pc_var_Get_btmLed_MaxLevel;
	case QD640Led::side:
		break;
	}
	return QD640Address::pc_var_Get_sideLed_MaxLevel;
}

/// Every attribute, each case with every payload.
std::vector<QD640Attribute> allAttributes()
{
	// Combinations without a register, such as the position of xy, are listed too;
	// attributesByAddress() drops them. A new kind has to be added here, or fromAddress() will not
	// find it.
	std::vector<QD640Attribute> attributes;
	for (QD640Axis axis : allQD640Axes) {
		attributes.push_back(QD640Attribute::minPosition(axis));
		attributes.push_back(QD640Attribute::maxPosition(axis));
		attributes.push_back(QD640Attribute::position(axis));
		attributes.push_back(QD640Attribute::motorMode(axis));
		for (QD640MotorMode mode : allQD640MotorModes) {
			attributes.push_back(QD640Attribute::speed(axis, mode));
			attributes.push_back(QD640Attribute::speedLevel(axis, mode));
		}
	}
	for (QD640Led led : allQD640Leds) {
		attributes.push_back(QD640Attribute::ledLevel(led));
		attributes.push_back(QD640Attribute::maxLedLevel(led));
	}
	for (auto attribute :
	     { QD640Attribute::isActive(), QD640Attribute::serialNumber(), QD640Attribute::version(),
	       QD640Attribute::trayState(), QD640Attribute::selectedAxis(), QD640Attribute::led(),
	       QD640Attribute::ledCorner(), QD640Attribute::ledCornerState(), QD640Attribute::exposureLevel(),
	       QD640Attribute::lensType(), QD640Attribute::totalSegment(), QD640Attribute::currentSegment() })
		attributes.push_back(attribute);
	return attributes;
}

/// The inverse of address(): built once from the forward map, so the two cannot disagree.
const std::unordered_map<QD640Address, QD640Attribute> &attributesByAddress()
{
	// A function-local static is initialised once even when several threads arrive together, and
	// the map is constant from then on, so lookups need no lock.
	static const auto map = [] {
		std::unordered_map<QD640Address, QD640Attribute> byAddress;
		for (const auto &attribute : allAttributes())
			if (const auto address = attribute.address())
				byAddress.emplace(*address, attribute);
		return byAddress;
	}();
	return map;
}

// Reads the text as a hexadecimal raw value and looks it up among the given cases. Text that is no
// number and a number that matches no case both give nothing, so an unknown raw value never
// becomes an enumeration value.
template<typename E, std::size_t N>
std::optional<QD640Attribute::Value> enumerationValue(std::string_view text, const std::array<E, N> &cases)
{
	const auto number = qd640::parseInteger(text, 16);
	if (!number)
		return std::nullopt;
	const auto value = qd640_detail::caseOfRawValue(cases, *number);
	if (!value)
		return std::nullopt;
	// Naming the alternative stores the value as E itself, with no conversion to another member of
	// the variant.
	return QD640Attribute::Value(std::in_place_type<E>, *value);
}

} // namespace

/// Any thread.
std::optional<QD640Address> QD640Attribute::address() const
{
	switch (kind_) {
	case Kind::minPosition:
	case Kind::maxPosition:
	case Kind::position: {
		// These kinds must carry an axis; it is dereferenced without a test.
		const QD640Axis a = *axis();
		if (!hasPositionRegisters(a))
			return std::nullopt;
		// On x, minPosition reads 0x2A2, maxPosition 0x2A1 and position 0x2A0.
		const Member member = kind_ == Kind::minPosition   ? Member::MinStep
				      : kind_ == Kind::maxPosition ? Member::MaxStep
								   : Member::NowStep;
		return qd640::getRegister(a, member);
	}
	case Kind::motorMode:
		return qd640::getRegister(*axis(), Member::SteppingMode);
	case Kind::speed:
		// The mode selects among three neighbouring registers: on x, normal speed is 0x2AA, accel
		// 0x2AB and step 0x2AC.
		return qd640::getRegister(*axis(), qd640::speedMember(*mode()));
	case Kind::speedLevel:
		// The levels exist for xy and z too, where positions do not: the normal level of xy is
		// 0x245.
		return qd640::getRegister(*axis(), qd640::levelMember(*mode()));
	case Kind::ledLevel:
		return ledNowLevel(*illuminator());
	case Kind::maxLedLevel:
		return ledMaxLevel(*illuminator());
	case Kind::isActive:
		return QD640Address::pc_var_Get_RemoteConnectStatus;
	case Kind::serialNumber:
		return QD640Address::pc_str_Get_SerialNumber;
	case Kind::version:
		return QD640Address::pc_str_Get_Version;
	case Kind::trayState:
		return QD640Address::pc_var_Get_TrayActionStatus;
	case Kind::selectedAxis:
		return QD640Address::pc_var_Get_AxisMoveMode;
	case Kind::led:
		return QD640Address::pc_var_Get_Led_LightType;
	case Kind::ledCorner:
		return QD640Address::pc_var_Get_topLed_Direct;
	case Kind::ledCornerState:
		return QD640Address::pc_var_Get_topLed_ActionStatus;
	case Kind::exposureLevel:
		return QD640Address::pc_var_Get_ExposureLevel;
	case Kind::lensType:
		return QD640Address::pc_var_Get_LS_ObjectLensType;
	case Kind::totalSegment:
		return QD640Address::pc_var_Get_LS_TotalSegment;
	case Kind::currentSegment:
		return QD640Address::pc_var_Get_LS_NowSegment;
	}
	return std::nullopt;
}

/// Any thread. Texts are read with GetString, everything else with ReadValue.
std::vector<QD640Packet> QD640Attribute::packets() const
{
	// An attribute whose axis lacks the register produces no request at all.
	const auto register_ = address();
	if (!register_)
		return {};
	const auto mode = kind_ == Kind::serialNumber || kind_ == Kind::version ? QD640Packet::Mode::rw_mode_GetString
										: QD640Packet::Mode::rw_mode_ReadValue;
	return { QD640Packet(mode, QD640Packet::Type::rw_type_WritCmd_GetVar, *register_) };
}

/// Any thread. Only a frame of the register read answers the read: any other frame with a value
/// (a position frame of a moving drive, say) would otherwise end the exchange and be decoded
/// as this attribute's value.
KXSerial::PacketDescriptorPtr QD640Attribute::responseDescriptor() const
{
	// Without a register packets() is empty too, so the general descriptor only serves as a
	// fallback.
	const auto expected = address();
	if (!expected)
		return QD640Packet::answerDescriptor();
	// The register is captured by value, so the evaluator does not depend on this attribute
	// staying alive. The test for a value also turns away frames of the right register whose
	// length is outside the range that carries one.
	return KXSerial::PacketDescriptor::withEvaluator(QD640Packet::maximumFrameLength, [expected](const KXBase::Data &candidate) {
		const auto answer = QD640Packet::parseAnswer(candidate);
		return answer && answer->value && answer->address == *expected;
	});
}

/// Any thread.
std::optional<KXBase::Data> QD640Attribute::resolve(const KXBase::Data &answer) const { return answer; }

/// Any thread.
std::optional<QD640Attribute> QD640Attribute::fromAddress(QD640Address address)
{
	// Only registers that address() can return are in the map, so a register that is merely
	// written gives nothing.
	const auto &map = attributesByAddress();
	const auto it = map.find(address);
	if (it == map.end())
		return std::nullopt;
	return it->second;
}

/// Any thread. Numbers are hexadecimal, except isActive's, which is decimal; selectedAxis is an
/// axis selection code, not an axis raw value.
std::optional<QD640Attribute::Value> QD640Attribute::value(const std::vector<KXBase::Data> &frames) const
{
	// Only the first frame is decoded; further ones are ignored.
	if (frames.empty())
		return std::nullopt;
	// The frame's register is not compared with address(), so the caller must pass a frame that
	// belongs to this attribute. Another register's text would be decoded by this kind's rules.
	const auto answer = QD640Packet::parseAnswer(frames.front());
	if (!answer || !answer->value)
		return std::nullopt;
	const std::string &text = *answer->value;

	switch (kind_) {
	case Kind::minPosition:
	case Kind::maxPosition:
	case Kind::position:
	case Kind::speed:
	case Kind::speedLevel:
	case Kind::ledLevel:
	case Kind::maxLedLevel:
	case Kind::exposureLevel:
	case Kind::totalSegment:
	case Kind::currentSegment: {
		const auto number = qd640::parseInteger(text, 16);
		// The alternative is named because the variant also holds a bool. Text "0000000A" gives
		// 10.
		return number ? std::optional<Value>(std::in_place, std::in_place_type<std::int64_t>, *number) : std::nullopt;
	}
	case Kind::motorMode:
		return enumerationValue(text, allQD640MotorModes);
	case Kind::trayState:
		return enumerationValue(text, allQD640TrayStates);
	case Kind::led:
		return enumerationValue(text, allQD640Leds);
	case Kind::ledCorner:
		return enumerationValue(text, allQD640LedCorners);
	case Kind::lensType:
		return enumerationValue(text, allQD640LensTypes);
	case Kind::selectedAxis: {
		// Two steps can fail here: the text may not be a number, and the number may not be the
		// code of an axis.
		const auto code = qd640::parseInteger(text, 16);
		const auto selected = code ? qd640AxisFromSelectionCode(*code) : std::nullopt;
		return selected ? std::optional<Value>(std::in_place, std::in_place_type<QD640Axis>, *selected)
				: std::nullopt;
	}
	case Kind::isActive:
	case Kind::ledCornerState: {
		// Only 1 means true; other numbers mean false, while unreadable text gives nothing, so a
		// garbled frame is not taken for "off". The radix matters little for 1 but is kept apart
		// for isActive.
		const auto number = qd640::parseInteger(text, kind_ == Kind::isActive ? 10 : 16);
		return number ? std::optional<Value>(std::in_place, std::in_place_type<bool>, *number == 1) : std::nullopt;
	}
	case Kind::serialNumber:
	case Kind::version:
		// The text was trimmed by parseAnswer() and may be empty, which still counts as a value.
		return Value(std::in_place_type<std::string>, text);
	}
	return std::nullopt;
}

/// Any thread.
std::string QD640Attribute::description() const
{
	std::string text(toString(kind_));
	// A mode is printed only after an axis, giving forms such as speed(axis,mode), ledLevel(led)
	// or the bare name.
	if (const auto a = axis()) {
		text += '(';
		text += toString(*a);
		if (const auto m = mode()) {
			text += ',';
			text += toString(*m);
		}
		text += ')';
	} else if (const auto l = illuminator()) {
		text += '(';
		text += toString(*l);
		text += ')';
	}
	return text;
}

std::string_view toString(QD640Attribute::Kind kind) { return kindNames[static_cast<std::size_t>(kind)]; }

// Compares exactly, including case, and gives nothing for an unknown name.
std::optional<QD640Attribute::Kind> qd640AttributeKindFromName(std::string_view name)
{
	for (std::size_t i = 0; i < kindNames.size(); ++i)
		if (kindNames[i] == name)
			return static_cast<QD640Attribute::Kind>(i);
	return std::nullopt;
}

std::string toString(const QD640Attribute::Value &value)
{
	// The last branch takes the enumerations through their own toString() overloads. An
	// alternative added to the variant needs such an overload or a branch here, or this will not
	// compile.
	return std::visit(
		[](const auto &v) -> std::string {
			using T = std::decay_t<decltype(v)>;
			if constexpr (std::is_same_v<T, bool>)
				return v ? "true" : "false";
			else if constexpr (std::is_same_v<T, std::int64_t>)
				return std::to_string(v);
			else if constexpr (std::is_same_v<T, std::string>)
				return v;
			else
				return std::string(toString(v));
		},
		value);
}

} // namespace KXDeviceKit
