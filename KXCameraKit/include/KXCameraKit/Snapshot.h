#pragma once

#include <KXCameraKit/CameraControl.h>
#include <KXCameraKit/PixelBuffer.h>

namespace KXCameraKit {

/// A still picture with the exposure, gain and white balance it was taken with, which the
/// application hands on with the picture's metadata when it saves it. A value type; any thread.
struct Snapshot {
	PixelBufferPtr picture;
	CaptureSettings settings;
};

} // namespace KXCameraKit
