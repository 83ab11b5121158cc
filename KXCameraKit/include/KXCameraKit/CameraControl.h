#pragma once

#include <KXCameraKit/Export.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace KXCameraKit {

/// One setting of a camera as the device describes it, with the value read back from it. Names
/// follow the V4L2 control's name in lower case with words joined by '_'
/// ("exposure_time_absolute", "gain", "white_balance_temperature"), on every kind of camera, so
/// a stored profile reads the same whichever way the camera is reached. A value type; any thread.
struct KXCAMERAKIT_EXPORT CameraControl {
	enum class Kind {
		/// A number in [minimum, maximum] on the grid of step from minimum.
		integer,
		/// A number that need not be whole (PipeWire float properties).
		real,
		/// 0 or 1.
		boolean,
		/// One of menuItems' values.
		menu,
	};

	std::string name;
	/// The device's own name for it, for people ("Exposure Time, Absolute").
	std::string label;
	Kind kind = Kind::integer;
	double minimum = 0;
	double maximum = 0;
	/// 0 where any value in range goes.
	double step = 1;
	double defaultValue = 0;
	double value = 0;
	/// What one unit of the value is ("100 µs", "K"), or empty where the device does not say.
	std::string unit;
	/// The name of the control that switches this one's automatic mode ("auto_exposure" for the
	/// exposure time), or empty when it has none.
	std::string autoControl;
	/// False while the device ignores the value, for example while its automatic mode is on.
	bool isActive = true;
	/// The device reports the value but takes none.
	bool isReadOnly = false;
	/// For menu controls: each value with its label.
	std::vector<std::pair<double, std::string>> menuItems;

	/// The value moved into range and onto the step grid; booleans become 0 or 1.
	double coerced(double wanted) const;

	bool operator==(const CameraControl &) const = default;
};

/// The exposure, gain and white balance a picture was taken with, as far as the camera has
/// them: what the application hands on with the picture's metadata when it saves it. A value
/// type; any thread.
struct KXCAMERAKIT_EXPORT CaptureSettings {
	/// The exposure time in seconds.
	std::optional<double> exposureTime;
	/// The gain in the camera's own units.
	std::optional<double> gain;
	/// The white balance's colour temperature in kelvin.
	std::optional<double> whiteBalanceTemperature;
	/// Whether the camera chose the exposure itself.
	std::optional<bool> autoExposure;
	/// Whether the camera chose the white balance itself.
	std::optional<bool> autoWhiteBalance;

	/// Read from a list of controls (their names and values).
	static CaptureSettings from(const std::vector<CameraControl> &controls);
	bool empty() const;
	bool operator==(const CaptureSettings &) const = default;
};

} // namespace KXCameraKit
