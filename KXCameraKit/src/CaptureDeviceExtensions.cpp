#include <KXCameraKit/CaptureDeviceExtensions.h>

namespace KXCameraKit {

/// Any thread.
std::optional<CaptureServiceError> configure(CaptureDevice &device, const std::function<void(CaptureDevice &)> &block)
{
	if (auto error = device.lockForConfiguration())
		return error;
	// The lock is given back even when the block throws.
	struct Unlock {
		CaptureDevice &device;
		~Unlock() { device.unlockForConfiguration(); }
	} unlock{ device };
	block(device);
	return std::nullopt;
}

/// Any thread.
Size dimensions(const CaptureDeviceFormat &format)
{
	if (format.mediaType() != MediaType::video && format.mediaType() != MediaType::muxed)
		return {};
	const VideoDimensions size = format.videoDimensions();
	return { double(size.width), double(size.height) };
}

} // namespace KXCameraKit
