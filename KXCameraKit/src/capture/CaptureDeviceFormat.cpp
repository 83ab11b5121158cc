/*
 * Holds one picture format of a camera and derives from its frame rate ranges the fastest rate and
 * a readable description.
 */
#include <KXCameraKit/CaptureDeviceFormat.h>

#include <algorithm>
#include <cmath>

namespace KXCameraKit {

CaptureDeviceFormat::CaptureDeviceFormat(MediaType mediaType, VideoDimensions dimensions,
					 std::vector<FrameRateRange> frameRateRanges, std::string encoding)
	: mediaType_(mediaType), dimensions_(dimensions), frameRateRanges_(std::move(frameRateRanges)),
	  encoding_(std::move(encoding))
{
}

double CaptureDeviceFormat::maxFrameRate() const
{
	// Stays 0 when the format lists no ranges.
	double rate = 0;
	for (const auto &range : frameRateRanges_)
		rate = std::max(rate, range.maxFrameRate);
	return rate;
}

std::string CaptureDeviceFormat::description() const
{
	auto rateText = [](double rate) {
		const long rounded = std::lround(rate);
		// 30.004 reads "30", while 29.97 is 0.03 away from 30 and keeps its decimals as
		// "29.970000".
		return std::abs(rate - static_cast<double>(rounded)) < 0.01 ? std::to_string(rounded) : std::to_string(rate);
	};
	// Every rate the format offers, as a frame rate is chosen among them.
	std::string rates;
	for (const auto &range : frameRateRanges_) {
		if (!rates.empty())
			rates += ", ";
		// 15 to 30 reads "15-30"; ends less than about 0.01 apart read as the single upper rate.
		rates += range.minFrameRate < range.maxFrameRate - 0.01
				 ? rateText(range.minFrameRate) + "-" + rateText(range.maxFrameRate)
				 : rateText(range.maxFrameRate);
	}
	return std::to_string(dimensions_.width) + "x" + std::to_string(dimensions_.height) + " " + encoding_ + " " +
	       (rates.empty() ? rateText(0) : rates) + " fps";
}

} // namespace KXCameraKit
