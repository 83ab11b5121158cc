/*
 * Applies the --set words to one camera, then reports its controls, each as a JSON event paired
 * with a line of text. The words are all parsed first, the values are then set in order, and the
 * list is read last, so the printout reflects the changes. Nothing is rolled back: when one
 * setting fails, those before it stay set on the camera and in its profile.
 */
#include "CameraCommand.h"
#include "CameraSettingWords.h"
#include "Failure.h"

#include <KXCameraKit/CameraControls.h>
#include <KXCameraKit/ControlProfileStore.h>

#include <cstdio>

namespace kxscope {

namespace {

const char *kindName(KXCameraKit::CameraControl::Kind kind)
{
	switch (kind) {
	case KXCameraKit::CameraControl::Kind::integer: return "integer";
	case KXCameraKit::CameraControl::Kind::real: return "real";
	case KXCameraKit::CameraControl::Kind::boolean: return "boolean";
	case KXCameraKit::CameraControl::Kind::menu: return "menu";
	}
	// Reached only for a value outside the enumerators handled above, which is then reported as an
	// integer.
	return "integer";
}

// Six significant digits without trailing zeros, for the text lines only: 0.50 gives "0.5" and
// 1234567 gives "1.23457e+06". The JSON events carry the double itself.
std::string number(double value)
{
	char text[32];
	std::snprintf(text, sizeof text, "%g", value);
	return text;
}

Json controlEvent(const KXCameraKit::CaptureDevice &device, const KXCameraKit::CameraControl &control)
{
	// Stays an empty array for a control without menu items, so the "menu" key is present in each
	// event.
	Json menu = Json::array();
	for (const auto &[value, label] : control.menuItems)
		menu.push_back({ { "value", value }, { "label", label } });
	return { { "event", "control" },
		 { "camera", device.uniqueID() },
		 { "name", control.name },
		 { "label", control.label },
		 { "kind", kindName(control.kind) },
		 { "value", control.value },
		 { "minimum", control.minimum },
		 { "maximum", control.maximum },
		 { "step", control.step },
		 { "default", control.defaultValue },
		 { "unit", control.unit },
		 { "autoControl", control.autoControl },
		 { "active", control.isActive },
		 { "readOnly", control.isReadOnly },
		 { "menu", menu } };
}

// Builds a line such as "gain = 2  [0 .. 10 step 1, default 0]", adding the unit, automatic mode
// and state words only where they apply.
std::string controlText(const KXCameraKit::CameraControl &control)
{
	std::string text = control.name + " = " + number(control.value);
	// A value that equals no menu item is printed without a label.
	for (const auto &[value, label] : control.menuItems)
		if (value == control.value)
			text += " (" + label + ")";
	text += "  [" + number(control.minimum) + " .. " + number(control.maximum);
	if (control.step > 0 && control.kind != KXCameraKit::CameraControl::Kind::boolean)
		text += " step " + number(control.step);
	text += ", default " + number(control.defaultValue) + "]";
	if (!control.unit.empty())
		text += " " + control.unit;
	if (!control.autoControl.empty())
		text += ", automatic mode " + control.autoControl;
	if (!control.isActive)
		text += ", inactive";
	if (control.isReadOnly)
		text += ", read-only";
	return text;
}

} // namespace

/// Main thread.
void runCameraControls(const CameraOptions &options, const JsonOutput &output)
{
	// Every word before the camera is touched: a typo changes nothing.
	std::vector<ControlSetting> settings;
	for (const auto &word : options.settings)
		settings.push_back(parseControlSetting(word));
	auto util = KXCameraKit::CameraUtil::make();
	const auto device = chooseCamera(options, *util);
	auto controls = KXCameraKit::CameraControls::make(device);
	if (!controls)
		throw runFailure("the camera " + device->localizedName() + " has no controls here: " +
				 controls.error().description());
	KXCameraKit::ControlProfileStore profiles;
	for (const auto &setting : settings) {
		// The value returned here, not the one asked for, goes into the profile and the output.
		const auto value = (*controls)->setValue(setting.name, setting.value);
		if (!value)
			throw runFailure("--set " + setting.name + ": " + value.error().description());
		// A virtual camera's identity is a count within the process: nothing to keep it under.
		const bool kept = !device->isVirtual() && profiles.setValue(device->uniqueID(), setting.name, *value);
		// A profile that cannot be written does not end the command: the setting stays on the
		// camera, "profile" is null, and the text tells this case from a virtual camera's.
		output.emit({ { "event", "controlSet" },
			      { "camera", device->uniqueID() },
			      { "name", setting.name },
			      { "value", *value },
			      { "profile", kept ? Json(JsonOutput::path(profiles.file())) : Json(nullptr) } },
			    "set " + setting.name + " = " + number(*value) +
				    (kept		   ? " (kept in " + profiles.file().string() + ")"
				     : device->isVirtual() ? ""
							   : " (the profile cannot be written)"));
	}
	const auto list = (*controls)->controls();
	if (!list)
		throw runFailure("cannot read the controls of " + device->localizedName() + ": " + list.error().description());
	for (const auto &control : *list)
		output.emit(controlEvent(*device, control), controlText(control));
	if (list->empty())
		output.note("the camera has no controls");
}

} // namespace kxscope
