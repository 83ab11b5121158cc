/*
 * Holds one capture format of a device as plain values and derives its top frame rate and a
 * printable summary from them.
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
	// Stays 0 when there are no ranges.
	double rate = 0;
	for (const auto &range : frameRateRanges_)
		rate = std::max(rate, range.maxFrameRate);
	return rate;
}

std::string CaptureDeviceFormat::description() const
{
	const double rate = maxFrameRate();
	// A rate within 0.01 of a whole number prints without decimals: 30.0 gives "30", while 29.97
	// is 0.03 away from 30 and gives "29.970000".
	const long rounded = std::lround(rate);
	std::string rateText = std::abs(rate - static_cast<double>(rounded)) < 0.01 ? std::to_string(rounded)
										  : std::to_string(rate);
	return std::to_string(dimensions_.width) + "x" + std::to_string(dimensions_.height) + " " + encoding_ + " " +
	       rateText + " fps";
}

} // namespace KXCameraKit
