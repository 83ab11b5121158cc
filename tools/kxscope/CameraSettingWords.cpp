/*
 * Turns --set and --format words into values and picks the camera format that fits them. The
 * parsing is done by KXVocabulary; the wrappers here turn its WordError into a usage Failure that
 * names the option. A parsed FormatWanted then goes to chooseFormat(), which filters and ranks the
 * device's formats.
 */
#include "CameraSettingWords.h"

#include "Failure.h"

#include <KXVocabulary/WordError.h>

#include <algorithm>
#include <cstdio>

namespace kxscope {

using KXVocabulary::WordError;

namespace {

std::string rateText(double rate)
{
	char text[32];
	std::snprintf(text, sizeof text, "%g", rate);
	return text;
}

// The 0.01 slack absorbs rounding in the reported rates: a range ending at 29.997 accepts 30, one
// ending at 29.97 does not. A format without ranges fits no rate.
bool fitsRate(const KXCameraKit::CaptureDeviceFormat &format, double rate)
{
	const auto &ranges = format.videoSupportedFrameRateRanges();
	return std::any_of(ranges.begin(), ranges.end(), [&](const KXCameraKit::FrameRateRange &range) {
		return rate >= range.minFrameRate - 0.01 && rate <= range.maxFrameRate + 0.01;
	});
}

} // namespace

ControlSetting parseControlSetting(std::string_view word)
{
	try {
		return KXVocabulary::parseControlSetting(word);
	} catch (const WordError &error) {
		// Only a bad value is reported under the control's name, taken from subject().
		switch (error.fault()) {
		case WordError::Fault::name:
			throw usageError("--set: " + std::string(error.what()) + " (see kxscope camera controls)");
		case WordError::Fault::value:
			throw usageError("--set " + error.subject() + ": " + error.what());
		default:
			throw usageError("--set: " + std::string(error.what()));
		}
	}
}

FormatWanted parseFormatWanted(std::string_view word)
{
	try {
		return KXVocabulary::parseFormatWanted(word);
	} catch (const WordError &error) {
		throw usageError("--format: " + std::string(error.what()) + " (see kxscope camera list)");
	}
}
KXCameraKit::CaptureDeviceFormat chooseFormat(const std::vector<KXCameraKit::CaptureDeviceFormat> &formats,
					      const KXCameraKit::CaptureDeviceFormat &active,
					      const std::optional<FormatWanted> &wanted, std::optional<double> frameRate)
{
	// Without a wanted format only the active one is tested against the rate; the others are not
	// searched, even if one would fit.
	if (!wanted) {
		if (frameRate && !fitsRate(active, *frameRate))
			throw runFailure("--frame-rate: the format " + active.description() + " does not run at " +
					 rateText(*frameRate) + " fps");
		return active;
	}
	const KXCameraKit::CaptureDeviceFormat *best = nullptr;
	for (const auto &format : formats) {
		if (format.videoDimensions() != wanted->size ||
		    (!wanted->encoding.empty() && format.encoding() != wanted->encoding) ||
		    (frameRate && !fitsRate(format, *frameRate)))
			continue;
		// Raw here means any encoding other than "MJPG".
		const bool raw = format.encoding() != "MJPG";
		// Raw beats MJPG at any speed, and speed decides only within the same kind: from MJPG at
		// 60, raw at 15 and raw at 30, the last wins. On a tie the earlier format stays.
		if (!best || (raw && best->encoding() == "MJPG") ||
		    (raw == (best->encoding() != "MJPG") && format.maxFrameRate() > best->maxFrameRate()))
			best = &format;
	}
	if (!best) {
		std::string there;
		for (const auto &format : formats)
			there += (there.empty() ? "" : "; ") + format.description();
		throw runFailure("the camera has no format " + std::to_string(wanted->size.width) + "x" +
				 std::to_string(wanted->size.height) + (wanted->encoding.empty() ? "" : " " + wanted->encoding) +
				 (frameRate ? " at " + rateText(*frameRate) + " fps" : "") + "; it has " + there);
	}
	return *best;
}

} // namespace kxscope
