#pragma once

#include "StationFeedProtocol.h"

#include <KXCameraKit/CaptureDevice.h>
#include <KXCameraKit/CaptureServiceError.h>

#include <gst/gst.h>

#include <chrono>
#include <optional>
#include <string>

namespace KXCameraKit::Capture {

/// The hello of the station camera behind a socket, or nothing when nothing there answers as
/// one within the time-out. Any thread.
std::optional<StationFeedProtocol::Hello> askStation(const std::string &socketPath, std::chrono::milliseconds timeout);
/// The station's camera as a device with its one format, or nullptr when it does not answer.
/// Any thread.
CaptureDevicePtr makeStationCamera(const std::string &socketPath);
/// A live source of the station's BGRA frames, time-stamped as they arrive. It connects when it
/// goes to READY (failing then when the station does not answer) and posts an error when the
/// station hangs up. Any thread.
GstElement *makeStationSource(const std::string &socketPath, std::optional<CaptureServiceError> &error);

} // namespace KXCameraKit::Capture
