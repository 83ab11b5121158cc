#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

namespace KXCameraKit {
class CameraUtil;
}

namespace kxpy {

/// kx.simulate's simulators, kx.devices(), Microscope, Stage.
void bindDevices(pybind11::module_ &module);
/// kx.cameras(), Camera, Snapshot.
void bindCameras(pybind11::module_ &module);
/// kx.media.
void bindMedia(pybind11::module_ &module);
/// Control and Controls, the type of Camera.controls.
void bindControls(pybind11::module_ &module);
/// The Controls of an open camera's session. Any thread with the GIL.
pybind11::object controlsOf(std::weak_ptr<KXCameraKit::CameraUtil> util, const std::string &cameraName);

} // namespace kxpy
