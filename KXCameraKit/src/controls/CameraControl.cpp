#include <KXCameraKit/CameraControl.h>

#include <algorithm>
#include <cmath>

namespace KXCameraKit {

/// Any thread.
double CameraControl::coerced(double wanted) const
{
	if (!std::isfinite(wanted))
		return value;
	switch (kind) {
	case Kind::boolean: return wanted != 0 ? 1 : 0;
	case Kind::menu: {
		if (menuItems.empty())
			return std::clamp(std::round(wanted), minimum, maximum);
		// The item nearest to the value asked for.
		auto nearest = std::min_element(menuItems.begin(), menuItems.end(), [&](const auto &a, const auto &b) {
			return std::abs(a.first - wanted) < std::abs(b.first - wanted);
		});
		return nearest->first;
	}
	case Kind::integer:
	case Kind::real: break;
	}
	double result = std::clamp(wanted, std::min(minimum, maximum), std::max(minimum, maximum));
	if (step > 0) {
		result = minimum + std::round((result - minimum) / step) * step;
		// Rounding up may pass the top of a range that is not a whole number of steps.
		if (result > maximum)
			result -= step;
	}
	return kind == Kind::integer ? std::round(result) : result;
}

namespace {

const CameraControl *find(const std::vector<CameraControl> &controls, std::string_view name)
{
	auto it = std::find_if(controls.begin(), controls.end(), [&](const CameraControl &c) { return c.name == name; });
	return it == controls.end() ? nullptr : &*it;
}

} // namespace

/// Any thread.
CaptureSettings CaptureSettings::from(const std::vector<CameraControl> &controls)
{
	CaptureSettings settings;
	// V4L2 counts the exposure time in units of 100 µs.
	if (const auto *exposure = find(controls, "exposure_time_absolute"))
		settings.exposureTime = exposure->value * 1e-4;
	if (const auto *gain = find(controls, "gain"))
		settings.gain = gain->value;
	else if (const auto *analogue = find(controls, "analogue_gain"))
		settings.gain = analogue->value;
	if (const auto *temperature = find(controls, "white_balance_temperature"))
		settings.whiteBalanceTemperature = temperature->value;
	// V4L2's auto_exposure menu: 1 is the manual mode, the others let the camera choose.
	if (const auto *mode = find(controls, "auto_exposure"))
		settings.autoExposure = mode->value != 1;
	if (const auto *mode = find(controls, "white_balance_automatic"))
		settings.autoWhiteBalance = mode->value != 0;
	return settings;
}

/// Any thread.
bool CaptureSettings::empty() const
{
	return !exposureTime && !gain && !whiteBalanceTemperature && !autoExposure && !autoWhiteBalance;
}

} // namespace KXCameraKit
