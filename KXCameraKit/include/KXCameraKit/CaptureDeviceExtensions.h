#pragma once

#include <KXCameraKit/CaptureDevice.h>
#include <KXCameraKit/CaptureDeviceFormat.h>
#include <KXCameraKit/CaptureServiceError.h>
#include <KXCameraKit/Export.h>

#include <functional>
#include <optional>

namespace KXCameraKit {

/// A size in floating-point pixels.
struct Size {
	double width = 0;
	double height = 0;
	bool operator==(const Size &) const = default;
};

/// Runs the block with the device while holding its configuration lock. When the lock cannot be
/// taken, runs nothing and returns the layer's error; nothing on success. Any thread.
KXCAMERAKIT_EXPORT std::optional<CaptureServiceError> configure(CaptureDevice &device,
								const std::function<void(CaptureDevice &)> &block);

/// The picture size of a video or muxed format; the zero size for any other media type. Any
/// thread.
KXCAMERAKIT_EXPORT Size dimensions(const CaptureDeviceFormat &format);

} // namespace KXCameraKit
