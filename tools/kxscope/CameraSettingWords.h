#pragma once

#include <KXCameraKit/CaptureDevice.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kxscope {

/// One --set word: a control's name and the value for it.
struct ControlSetting {
	std::string name;
	double value;
};

/// Reads "NAME=VALUE": a name of letters, digits, '_' and '-', and a finite decimal number.
/// Throws a usage Failure for anything else. Any thread.
ControlSetting parseControlSetting(std::string_view word);

/// What --format asks for: a size, and an encoding if it names one.
struct FormatWanted {
	KXCameraKit::VideoDimensions size;
	std::string encoding;
};

/// Reads "WIDTHxHEIGHT" or "WIDTHxHEIGHT:ENCODING" (sizes 1 to 65535). Throws a usage Failure
/// for anything else. Any thread.
FormatWanted parseFormatWanted(std::string_view word);

/// The device's format that --format and --frame-rate ask for: of that size (and encoding), with
/// the rate among its rates; raw before MJPEG, then the fastest. Without --format the active
/// format. Throws a run Failure naming the formats there are when none fits. Any thread.
KXCameraKit::CaptureDeviceFormat chooseFormat(const std::vector<KXCameraKit::CaptureDeviceFormat> &formats,
					      const KXCameraKit::CaptureDeviceFormat &active,
					      const std::optional<FormatWanted> &wanted, std::optional<double> frameRate);

} // namespace kxscope
