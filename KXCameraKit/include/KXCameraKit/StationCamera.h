#pragma once

#include <KXCameraKit/CaptureDevice.h>
#include <KXCameraKit/Export.h>

#include <string>

namespace KXCameraKit {

/// The environment variable that names the camera socket of a simulated station (what
/// `kxsim station` prints as KX_STATION_CAMERA=...): the first listing of devices() then adds
/// the station's camera as addStationCamera() does, if the station answers then. How a program
/// that knows nothing of stations is given one.
inline constexpr const char *stationCameraVariable = "KX_STATION_CAMERA";

/// Lists the camera of a simulated station whose camera socket is at the path (in this
/// process, KXSimulators::Station::startFeed(), or another's, `kxsim station`): "Station
/// Camera", unique identifier "station:<socket path>", after the real cameras, with the
/// station's one BGRA format. The frames come over the socket, with no media daemon
/// (docs/simulators.md). Posts CaptureDevice::wasConnectedNotification. Nullptr when nothing
/// answers there as a station within two seconds. Any thread.
KXCAMERAKIT_EXPORT CaptureDevicePtr addStationCamera(const std::string &socketPath);
/// Unlists a camera that addStationCamera() listed, as removeVirtualCamera() does a virtual one.
/// Any thread.
KXCAMERAKIT_EXPORT void removeStationCamera(const CaptureDevicePtr &device);

} // namespace KXCameraKit
