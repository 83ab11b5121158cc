#pragma once

#include <KXCameraKit/CaptureDeviceFormat.h>

#include <gst/gst.h>

#include <optional>
#include <vector>

namespace KXCameraKit::Capture {

/// The format a real camera opens in: the largest that delivers at least 25 frames per second,
/// raw before MJPEG at the same size; the largest of all when none is that fast.
std::optional<CaptureDeviceFormat> preferredFormat(const std::vector<CaptureDeviceFormat> &formats);
/// The video formats of a device's caps (what the device says it offers: outside input), fixed
/// sizes only, largest first, without duplicates.
std::vector<CaptureDeviceFormat> formatsFromCaps(const GstCaps *caps);
/// Caps that select one format of a device on the wire, at the frame rate (the format's fastest
/// when 0).
GstCaps *capsForFormat(const CaptureDeviceFormat &format, double frameRate = 0);

} // namespace KXCameraKit::Capture
