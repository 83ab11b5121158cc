#pragma once

#include <KXCameraKit/PixelBuffer.h>

#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace KXCameraKit::Capture {

/// A tightly packed BGRA picture whose bytes the fill function writes (they start
/// uninitialised). Any thread.
PixelBufferPtr makePixelBuffer(int width, int height,
			       const std::function<void(std::uint8_t *bytes, std::size_t bytesPerRow)> &fill);

/// The BGRA frame of a sample without a copy: the picture keeps the sample and one read mapping
/// of it until the last holder lets go. Nothing when the sample holds no readable BGRA frame,
/// when its buffer belongs to no pool (its memory is lent by the source, and a PipeWire stream's
/// goes with the stream), or when the pictures held this way from the frame's buffer pool reach
/// its bound (the pool's size less two, or two where its size is unknown): the caller copies
/// those instead, so a kept frame stays valid and an application that keeps frames never
/// empties the source's pool. Any thread.
PixelBufferPtr mapPixelBuffer(GstSample *sample);

} // namespace KXCameraKit::Capture
