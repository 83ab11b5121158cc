#include "CameraSettingWords.h"

#include "Failure.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace kxscope {

namespace {

bool isNameCharacter(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

/// A whole decimal number in 1 to 65535, or nothing.
std::optional<int> dimension(std::string_view text)
{
	int value = 0;
	const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
	if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535)
		return std::nullopt;
	return value;
}

std::string rateText(double rate)
{
	char text[32];
	std::snprintf(text, sizeof text, "%g", rate);
	return text;
}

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
	const auto equals = word.find('=');
	if (equals == std::string_view::npos || equals == 0)
		throw usageError("--set: \"" + std::string(word) + "\" is not NAME=VALUE");
	const std::string_view name = word.substr(0, equals), text = word.substr(equals + 1);
	if (name.size() > 128 || !std::all_of(name.begin(), name.end(), isNameCharacter))
		throw usageError("--set: \"" + std::string(name) + "\" is not a control's name (see kxscope camera controls)");
	double value = 0;
	const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
	if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
		throw usageError("--set " + std::string(name) + ": \"" + std::string(text) + "\" is not a number");
	return {std::string(name), value};
}

FormatWanted parseFormatWanted(std::string_view word)
{
	const auto colon = word.find(':');
	const std::string_view size = word.substr(0, colon);
	const std::string_view encoding = colon == std::string_view::npos ? std::string_view() : word.substr(colon + 1);
	const auto x = size.find('x');
	const auto width = x == std::string_view::npos ? std::nullopt : dimension(size.substr(0, x));
	const auto height = x == std::string_view::npos ? std::nullopt : dimension(size.substr(x + 1));
	const bool encodingFine = colon == std::string_view::npos ||
				  (!encoding.empty() && encoding.size() <= 8 &&
				   std::all_of(encoding.begin(), encoding.end(), isNameCharacter));
	if (!width || !height || !encodingFine)
		throw usageError("--format: \"" + std::string(word) +
				 "\" is not WIDTHxHEIGHT or WIDTHxHEIGHT:ENCODING (see kxscope camera list)");
	return {{*width, *height}, std::string(encoding)};
}

KXCameraKit::CaptureDeviceFormat chooseFormat(const std::vector<KXCameraKit::CaptureDeviceFormat> &formats,
					      const KXCameraKit::CaptureDeviceFormat &active,
					      const std::optional<FormatWanted> &wanted, std::optional<double> frameRate)
{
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
		const bool raw = format.encoding() != "MJPG";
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
