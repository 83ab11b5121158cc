/*
 * Turns SPA pods into plain numbers and control descriptions. A PropInfo object becomes a control
 * in controlOf(), which gathers the properties first, then reads the choice of values, and derives
 * kind, range and menu from it. A Props object becomes a list of numbers in propValuesOf(), which
 * relies on numberOf() for each value. Nothing is kept between calls, and input that does not fit
 * is skipped or answered with nothing. Lists are cut at 256 entries, so a sender cannot make them
 * grow without bound.
 */
#include "PipeWireControlInfo.h"

#include "ControlNames.h"

// libpipewire's and SPA's macros are GNU statement expressions, which clang's pedantic mode flags.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-statement-expression-from-macro-expansion"
#endif

#include <spa/param/props.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace KXCameraKit::Controls {

namespace {

/// Whether a choice's first value lies inside the choice.
bool childFits(const spa_pod *choice)
{
	// The body starts with a 16-byte header, which includes the child's own; the values follow. A
	// body of 28 bytes with an Int child leaves 12, enough for its 4. The choice test comes first
	// because it also checks that the header fits, without which the subtraction would wrap.
	return spa_pod_is_choice(choice) &&
	       SPA_POD_BODY_SIZE(choice) - sizeof(spa_pod_choice_body) >= SPA_POD_BODY_SIZE(SPA_POD_CHOICE_CHILD(choice));
}

// Copies the bytes because a value inside a pod need not be aligned for T. The caller checks that
// enough bytes are there.
template<typename T>
T read(const std::uint8_t *bytes)
{
	T value;
	std::memcpy(&value, bytes, sizeof value);
	return value;
}

} // namespace

std::optional<double> numberOf(const spa_pod *pod)
{
	if (!pod)
		return std::nullopt;
	if (spa_pod_is_choice(pod)) {
		if (!childFits(pod))
			return std::nullopt;
		pod = SPA_POD_CHOICE_CHILD(pod);
	}
	// Each getter checks the pod's type and fails on another, so at most one of these matches.
	std::int32_t i32;
	std::int64_t i64;
	float f;
	double d;
	bool b;
	if (spa_pod_get_int(pod, &i32) == 0)
		return i32;
	// Beyond 2^53 a double cannot hold each integer, so very large values are rounded.
	if (spa_pod_get_long(pod, &i64) == 0)
		return static_cast<double>(i64);
	if (spa_pod_get_float(pod, &f) == 0)
		return f;
	if (spa_pod_get_double(pod, &d) == 0)
		return d;
	if (spa_pod_get_bool(pod, &b) == 0)
		return b ? 1 : 0;
	return std::nullopt;
}

std::optional<std::pair<std::uint32_t, CameraControl>> controlOf(const spa_pod *info)
{
	if (!info || !spa_pod_is_object_type(info, SPA_TYPE_OBJECT_PropInfo))
		return std::nullopt;
	// Walked by hand: the parser's any-pod conversion refuses a choice, which the type is.
	std::optional<std::uint32_t> id;
	const char *description = nullptr;
	const char *name = nullptr;
	const spa_pod *type = nullptr;
	const spa_pod *labels = nullptr;
	const spa_pod_prop *prop;
	// Properties may come in any order, so they are collected here and interpreted after the loop.
	// A string that cannot be read leaves its pointer null.
	SPA_POD_OBJECT_FOREACH(reinterpret_cast<const spa_pod_object *>(info), prop)
	{
		std::uint32_t value;
		switch (prop->key) {
		case SPA_PROP_INFO_id:
			if (spa_pod_get_id(&prop->value, &value) == 0)
				id = value;
			break;
		case SPA_PROP_INFO_description: spa_pod_get_string(&prop->value, &description); break;
		case SPA_PROP_INFO_name: spa_pod_get_string(&prop->value, &name); break;
		case SPA_PROP_INFO_type: type = &prop->value; break;
		case SPA_PROP_INFO_labels: labels = &prop->value; break;
		default: break;
		}
	}
	if (!id || !type)
		return std::nullopt;
	CameraControl control;
	// The description is preferred as the label and the property's name is the substitute. With
	// neither, the label is empty and the control is refused if no name can be made from it.
	control.label = description ? description : name ? name
							 : "";
	control.name = nameFromLabel(control.label);
	if (control.name.empty())
		return std::nullopt;
	// The choice's values: default first, then the bounds (and step) or the items.
	const spa_pod *value = type;
	std::uint32_t choice = SPA_CHOICE_None, count = 1;
	if (spa_pod_is_choice(type)) {
		if (!childFits(type))
			return std::nullopt;
		choice = SPA_POD_CHOICE_TYPE(type);
		value = SPA_POD_CHOICE_CHILD(type);
		// The count is the space after the header divided by the size of one value, so a size of
		// zero is refused first. In the 28-byte example, 12 / 4 gives 3 values.
		if (SPA_POD_BODY_SIZE(value) == 0)
			return std::nullopt;
		count = SPA_POD_CHOICE_N_VALUES(type);
	}
	const std::uint32_t itemSize = SPA_POD_BODY_SIZE(value);
	switch (SPA_POD_TYPE(value)) {
	case SPA_TYPE_Bool: control.kind = CameraControl::Kind::boolean; break;
	case SPA_TYPE_Int:
	case SPA_TYPE_Long: control.kind = CameraControl::Kind::integer; break;
	case SPA_TYPE_Float:
	case SPA_TYPE_Double: control.kind = CameraControl::Kind::real; break;
	default: return std::nullopt;
	}
	std::vector<double> values;
	const auto *body = static_cast<const std::uint8_t *>(SPA_POD_BODY_CONST(value));
	for (std::uint32_t i = 0; i < count && i < 256; ++i) {
		// Just the first value has a pod header; the others follow it back to back, so item i
		// starts i * itemSize bytes into the child's body.
		const std::uint8_t *item = body + static_cast<std::size_t>(i) * itemSize;
		switch (SPA_POD_TYPE(value)) {
		case SPA_TYPE_Bool:
		case SPA_TYPE_Int:
			// Type and size are separate fields set by the sender: a size too small for its type
			// would make the copy run past the item.
			if (itemSize >= sizeof(std::int32_t))
				values.push_back(read<std::int32_t>(item));
			break;
		case SPA_TYPE_Long:
			if (itemSize >= sizeof(std::int64_t))
				values.push_back(static_cast<double>(read<std::int64_t>(item)));
			break;
		case SPA_TYPE_Float:
			if (itemSize >= sizeof(float))
				values.push_back(read<float>(item));
			break;
		case SPA_TYPE_Double:
			if (itemSize >= sizeof(double))
				values.push_back(read<double>(item));
			break;
		}
	}
	if (values.empty())
		return std::nullopt;
	control.defaultValue = control.value = values[0];
	// A step of 0 means a real control has no grid; whole numbers move by 1 unless a Step choice
	// says otherwise.
	control.step = control.kind == CameraControl::Kind::real ? 0 : 1;
	if (control.kind == CameraControl::Kind::boolean) {
		control.minimum = 0;
		control.maximum = 1;
	} else if ((choice == SPA_CHOICE_Range || choice == SPA_CHOICE_Step) && values.size() >= 3) {
		// Values 50, 0, 100 give a default of 50 in the range 0 to 100; in a Step choice a fourth
		// value is the step.
		control.minimum = values[1];
		control.maximum = values[2];
		if (choice == SPA_CHOICE_Step && values.size() >= 4)
			control.step = values[3];
	} else if (choice == SPA_CHOICE_Enum && values.size() >= 2) {
		// The default stands in front of the items and is repeated among them: 2, 1, 2, 3 is a
		// menu of 1, 2 and 3 with default 2. Hence the start at the second value. The items are
		// labelled with their numbers until real labels are found below.
		control.kind = CameraControl::Kind::menu;
		control.minimum = *std::min_element(values.begin() + 1, values.end());
		control.maximum = *std::max_element(values.begin() + 1, values.end());
		for (auto it = values.begin() + 1; it != values.end(); ++it)
			control.menuItems.emplace_back(*it, std::to_string(static_cast<long long>(*it)));
	} else {
		// A single value, or a choice with too few values or of another type, gives a range of one
		// point.
		control.minimum = control.maximum = values[0];
	}
	// Menu labels: a struct of value and text pairs.
	if (labels && spa_pod_is_struct(labels)) {
		spa_pod_parser parser;
		spa_pod_frame frame;
		spa_pod_parser_pod(&parser, labels);
		if (spa_pod_parser_push_struct(&parser, &frame) == 0) {
			// The texts replace the numeric labels made above.
			control.menuItems.clear();
			for (int guard = 0; guard < 256; ++guard) {
				const spa_pod *key = spa_pod_parser_next(&parser);
				const spa_pod *text = spa_pod_parser_next(&parser);
				const char *label = nullptr;
				auto number = numberOf(key);
				// At the end of the struct the key is null and has no number, which ends the loop.
				// A malformed pair ends it too, and the pairs before it are kept.
				if (!number || !text || spa_pod_get_string(text, &label) < 0)
					break;
				control.menuItems.emplace_back(*number, label);
			}
		}
		// Labels make a menu even of a Range or a plain integer, whose bounds stay as they were
		// set above.
		if (!control.menuItems.empty())
			control.kind = CameraControl::Kind::menu;
	}
	return std::pair{ *id, control };
}

std::vector<PropValue> propValuesOf(const spa_pod *props)
{
	std::vector<PropValue> values;
	if (!props || !spa_pod_is_object_type(props, SPA_TYPE_OBJECT_Props))
		return values;
	const spa_pod_prop *prop;
	SPA_POD_OBJECT_FOREACH(reinterpret_cast<const spa_pod_object *>(props), prop)
	{
		const spa_pod *value = &prop->value;
		// The type recorded is that of the value inside a choice, because the backend's write()
		// builds its pod from it. If the child does not fit, numberOf() refuses the property below
		// and this type goes unused.
		if (spa_pod_is_choice(value) && childFits(value))
			value = SPA_POD_CHOICE_CHILD(value);
		if (auto number = numberOf(&prop->value); number && values.size() < 256)
			values.push_back({ prop->key, *number, SPA_POD_TYPE(value) });
	}
	return values;
}

} // namespace KXCameraKit::Controls
