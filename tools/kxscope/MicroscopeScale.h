#pragma once

#include "JsonOutput.h"

#include <KXDeviceKit/RZDevice.h>
#include <KXMediaKit/ImageScale.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kxscope {

/// How long a snapshot waits for a moving zoom to rest before it is taken without a scale.
inline constexpr double zoomSettleTimeLimit = 5.0;

/// The user's correction of the field-of-view tables, per lens type (--fov-factor x10=1.04):
/// the table's width times the factor is the width the camera sees. 1 for a lens without one.
struct FieldOfViewFactors {
	std::map<KXDeviceKit::RZDevice::LensType, double> factors;

	/// Reads "LENS=FACTOR" words (x4, x10, fl, flc; a positive factor). Throws a usage Failure.
	static FieldOfViewFactors parse(const std::vector<std::string> &words);
	double factor(KXDeviceKit::RZDevice::LensType lensType) const;
};

/// What the microscope said at a moment its zoom rested.
struct MicroscopeReading {
	KXDeviceKit::RZDevice::Fov row;
	std::int64_t position;
	KXDeviceKit::RZDevice::LensType lensType;
	std::string deviceName;
};

/// Runs the main loop until the microscope's zoom rests and reads it there; nothing when the
/// zoom is still moving at the limit, the device is inactive or has no table for its lens.
/// Main thread.
std::optional<MicroscopeReading> settledReading(KXDeviceKit::RZDevice &microscope,
						double timeLimit = zoomSettleTimeLimit);

/// The scale of a frame frameWidth pixels wide taken at the reading: the row's field of view is
/// the frame's width in millimetres. Any thread.
std::optional<KXMediaKit::ImageScale> frameScale(const MicroscopeReading &reading, int frameWidth,
						 const FieldOfViewFactors &factors = {});

/// The pixel size across in micrometres, or null. Any thread.
Json pixelSizeJson(const std::optional<KXMediaKit::ImageScale> &scale);
/// "2.5 µm per pixel" or "no scale". Any thread.
std::string pixelSizeText(const std::optional<KXMediaKit::ImageScale> &scale);

} // namespace kxscope
