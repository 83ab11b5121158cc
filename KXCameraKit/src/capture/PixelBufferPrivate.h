#pragma once

#include <KXCameraKit/PixelBuffer.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace KXCameraKit::Capture {

/// A tightly packed BGRA picture whose bytes the fill function writes (they start
/// uninitialised). Any thread.
PixelBufferPtr makePixelBuffer(int width, int height,
			       const std::function<void(std::uint8_t *bytes, std::size_t bytesPerRow)> &fill);

} // namespace KXCameraKit::Capture
