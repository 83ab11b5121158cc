#pragma once

#include <KXCameraKit/CaptureDeviceFormat.h>
#include <KXCameraKit/Export.h>
#include <KXCameraKit/PixelBuffer.h>

#include <chrono>
#include <cstdint>

namespace KXCameraKit {

/// What a photo capture was done with: the unique identifier of the settings it was asked
/// with and the size of the picture.
struct CaptureResolvedPhotoSettings {
	std::int64_t uniqueID = 0;
	VideoDimensions photoDimensions;
};

/// The result of one photo capture: its settings and, when it succeeded, its BGRA picture with
/// the connection's mirroring and orientation applied. A value type; any thread.
class KXCAMERAKIT_EXPORT CapturePhoto
{
public:
	CapturePhoto(CaptureResolvedPhotoSettings resolvedSettings, PixelBufferPtr pixelBuffer,
		     std::chrono::nanoseconds timestamp)
		: resolvedSettings_(resolvedSettings), pixelBuffer_(std::move(pixelBuffer)), timestamp_(timestamp)
	{
	}

	const CaptureResolvedPhotoSettings &resolvedSettings() const { return resolvedSettings_; }
	/// The picture, or null when the capture failed.
	const PixelBufferPtr &pixelBuffer() const { return pixelBuffer_; }
	/// The frame's presentation time on the session's clock.
	std::chrono::nanoseconds timestamp() const { return timestamp_; }

private:
	CaptureResolvedPhotoSettings resolvedSettings_;
	PixelBufferPtr pixelBuffer_;
	std::chrono::nanoseconds timestamp_;
};

} // namespace KXCameraKit
