#pragma once

#include <KXCameraKit/Export.h>

namespace KXCameraKit {

/// The environment variable that names the camera socket of a simulated station (what
/// `kxsim station` prints as KX_STATION_CAMERA=...): the first listing of devices() then adds
/// the station's camera, "Station Camera" with unique identifier "station:<socket path>", after
/// the real cameras, if the station answers then. It streams the station's one BGRA format.
/// It needs no media daemon: the frames come over the Unix socket (docs/simulators.md).
inline constexpr const char *stationCameraVariable = "KX_STATION_CAMERA";

} // namespace KXCameraKit
