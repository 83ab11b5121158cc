#pragma once

#include <KXVocabulary/CameraSettingWords.h>

#include <KXCameraKit/CaptureDevice.h>

#include <optional>
#include <string_view>
#include <vector>

namespace kxscope {

/// One --set word: a control's name and the value for it.
using KXVocabulary::ControlSetting;
/// What --format asks for: a size, and an encoding if it names one.
using KXVocabulary::FormatWanted;

/// Reads a --set word, "NAME=VALUE" (see KXVocabulary::parseControlSetting()). Throws a usage
/// Failure for anything else. Any thread.
ControlSetting parseControlSetting(std::string_view word);

/// Reads a --format word, "WIDTHxHEIGHT" or "WIDTHxHEIGHT:ENCODING". Throws a usage Failure for
/// anything else. Any thread.
FormatWanted parseFormatWanted(std::string_view word);

/// The device's format that --format and --frame-rate ask for: of that size (and encoding), with
/// the rate among its rates; raw before MJPEG, then the fastest. Without --format the active
/// format. Throws a run Failure naming the formats there are when none fits. Any thread.
KXCameraKit::CaptureDeviceFormat chooseFormat(const std::vector<KXCameraKit::CaptureDeviceFormat> &formats,
					      const KXCameraKit::CaptureDeviceFormat &active,
					      const std::optional<FormatWanted> &wanted, std::optional<double> frameRate);

} // namespace kxscope
