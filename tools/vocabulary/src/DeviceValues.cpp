/*
 * Turns what a microscope or a stage reports into Value records that a front end can render.
 * microscopeInfo() and stageInfo() start with fixed identity members, then add a member per
 * attribute, keyed by attributeName() and converted by microscopeValue() or stageValue(), and end
 * with readings from the device's other getters. A reading that is looked up and not found becomes
 * an empty Value rather than a missing member. Members keep their order of insertion, and set()
 * keeps a name from appearing twice.
 */
#include <KXVocabulary/DeviceValues.h>

#include <algorithm>
#include <cctype>

namespace KXVocabulary {

using KXDeviceKit::QD640;
using KXDeviceKit::RZDevice;

namespace {

// The explicit std::string matters: a string literal handed straight to Value would pick the bool
// constructor, since a pointer converts to bool without a user-defined conversion.
Value text(std::string_view text) { return Value(std::string(text)); }

Value optionalText(const std::optional<std::string_view> &value) { return value ? text(*value) : Value(); }

Value optionalNumber(const std::optional<double> &value) { return value ? Value(*value) : Value(); }

/// Sets the member of that name where it is, or adds it at the end, as a record keyed by name.
void set(Value::Record &record, const std::string &name, Value value)
{
	const auto found = std::find_if(record.begin(), record.end(),
					[&](const Value::Member &member) { return member.name == name; });
	if (found != record.end())
		found->value = std::move(value);
	else
		record.push_back({ name, std::move(value) });
}

Value fovRecord(const std::optional<RZDevice::Fov> &fov)
{
	if (!fov)
		return Value();
	// The cast picks the std::int64_t constructor; a type such as int would fit bool, std::int64_t
	// and double equally well and not compile.
	return Value::record({ { "value", Value(fov->value) },
			       { "workingDistance", Value(fov->workingDistance) },
			       { "position", Value(std::int64_t(fov->position)) } });
}

// The generic overload takes the alternatives without one of their own, as words from toString().
// An exact non-template match wins over it, so flags, numbers and texts do not reach it. It needs
// namespace scope because a local class cannot have member templates.
struct StageValueVisitor {
	Value operator()(bool flag) const { return Value(flag); }
	Value operator()(std::int64_t number) const { return Value(number); }
	Value operator()(const std::string &text) const { return Value(text); }
	Value operator()(auto named) const { return text(KXDeviceKit::toString(named)); }
};

} // namespace

// Drops the characters that are not letters or digits and capitalises the one after a gap: "max
// z-level" becomes maxZLevel. The first character kept keeps its case, because a gap before it
// does not count.
std::string identifierKey(std::string_view name)
{
	std::string key;
	bool upper = false;
	for (const char c : name) {
		if (std::isalnum(static_cast<unsigned char>(c))) {
			key += upper ? char(std::toupper(static_cast<unsigned char>(c))) : c;
			upper = false;
		} else {
			upper = !key.empty();
		}
	}
	return key;
}

std::string attributeName(RZDevice::Attribute attribute) { return std::string(attribute.name()); }

std::string attributeName(const QD640::Attribute &attribute) { return identifierKey(attribute.description()); }

Value microscopeValue(const RZDevice::AttributeValue &value)
{
	struct Visitor {
		Value operator()(const std::string &text) const { return Value(text); }
		Value operator()(std::int64_t number) const { return Value(number); }
		Value operator()(const RZDevice::Status &status) const
		{
			return Value::record({ { "isActive", Value(status.isActive) },
					       { "isFinished", Value(status.isFinished) },
					       { "isForwarding", Value(status.isForwarding) },
					       { "isFocusing", Value(status.isFocusing) },
					       { "isLedOn", Value(status.isLedOn) } });
		}
		Value operator()(RZDevice::LensType lensType) const { return text(RZDevice::name(lensType)); }
		Value operator()(const RZDevice::Area &area) const
		{
			// Tests for presence, so area 0 is still shown as 0. Without a number the texts are
			// the ones that the setFocusArea action reads.
			if (auto number = area.number())
				return Value(std::int64_t(*number));
			return text(area.kind() == RZDevice::Area::Kind::all ? "areaAll" : "areaLocal");
		}
	};
	return std::visit(Visitor{}, value);
}

Value stageValue(const QD640::AttributeValue &value) { return std::visit(StageValueVisitor{}, value); }

/// Main thread.
Value::Record microscopeInfo(const RZDevice &device)
{
	Value::Record info{ { "kind", text(KXDeviceKit::toString(device.deviceType())) },
			    { "model", text(RZDevice::name(device.model())) },
			    { "name", Value(device.name()) },
			    { "serialNumber", Value(device.serialNumber()) },
			    { "version", Value(device.version()) } };
	Value::List capabilities;
	for (std::string_view member : device.capabilities().memberNames())
		capabilities.push_back(text(member));
	set(info, "capabilities", Value(std::move(capabilities)));
	for (RZDevice::Attribute attribute : RZDevice::allAttributes) {
		const auto value = device.attributeValue(attribute);
		set(info, attributeName(attribute), value ? microscopeValue(*value) : Value());
	}
	// An unknown list gives an empty Value, a known but empty one gives 0.
	const auto fovs = device.fovs();
	set(info, "fovs", fovs ? Value(std::int64_t(fovs->size())) : Value());
	set(info, "currentFov", fovRecord(device.currentFov()));
	set(info, "fovOfCurrentArea", fovRecord(device.fovOfCurrentArea()));
	set(info, "exposureLevelString", optionalText(device.exposureLevelString()));
	set(info, "exposureTime", optionalNumber(device.exposureTime()));
	return info;
}

/// Main thread.
Value::Record stageInfo(const QD640 &device)
{
	Value::Record info{ { "kind", text(KXDeviceKit::toString(device.deviceType())) },
			    { "name", Value(device.name()) },
			    { "serialNumber", Value(device.serialNumber()) },
			    { "version", Value(device.version()) } };
	// Captures info by reference, so the second loop also sees the members it added itself, and
	// two attributes with one key give one member.
	auto contains = [&info](const std::string &name) {
		return std::any_of(info.begin(), info.end(), [&](const Value::Member &member) { return member.name == name; });
	};
	const auto values = device.attributeValues();
	for (const QD640::Attribute &attribute : QD640::activationAttributes) {
		auto value = values.find(attribute);
		set(info, attributeName(attribute), value != values.end() ? stageValue(value->second) : Value());
	}
	// Frames may have brought values of attributes that activation does not read.
	for (const auto &[attribute, value] : values) {
		if (!contains(attributeName(attribute)))
			info.push_back({ attributeName(attribute), stageValue(value) });
	}
	Value::Record corners;
	const auto status = device.leftCornerStatus();
	for (QD640::LedCorner corner : KXDeviceKit::allQD640LedCorners) {
		auto state = status.find(corner);
		set(corners, std::string(KXDeviceKit::toString(corner)), state != status.end() ? Value(state->second) : Value());
	}
	set(info, "leftCornerStatus", Value(std::move(corners)));
	set(info, "exposureLevelString", optionalText(device.exposureLevelString()));
	return info;
}

} // namespace KXVocabulary
