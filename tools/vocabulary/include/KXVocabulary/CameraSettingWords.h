#pragma once

#include <KXCameraKit/CaptureDevice.h>
#include <KXCameraKit/FlipOptions.h>

#include <string>
#include <string_view>

namespace KXVocabulary {

/// One control setting: a control's name and the value for it.
struct ControlSetting {
	std::string name;
	double value;
};

/// Reads "NAME=VALUE": a name of letters, digits, '_' and '-', and a finite decimal number.
/// Throws a WordError for anything else: Fault::name for a name of other characters,
/// Fault::value with the name as subject for a value that is no number. Any thread.
ControlSetting parseControlSetting(std::string_view word);

/// A format asked for: a size, and an encoding if it names one.
struct FormatWanted {
	KXCameraKit::VideoDimensions size;
	std::string encoding;
};

/// Reads "WIDTHxHEIGHT" or "WIDTHxHEIGHT:ENCODING" (sizes 1 to 65535). Throws a WordError
/// for anything else. Any thread.
FormatWanted parseFormatWanted(std::string_view word);

/// Reads "normal", "mirrored", "upsideDown" or a comma-separated list of the last two. Throws a
/// WordError for anything else. Any thread.
KXCameraKit::FlipOptions parseFlip(std::string_view text);
/// "normal", "mirrored", "upsideDown" or "mirrored,upsideDown", as parseFlip() reads it.
std::string flipName(KXCameraKit::FlipOptions flips);

} // namespace KXVocabulary
