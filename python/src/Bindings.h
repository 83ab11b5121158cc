#pragma once

#include <pybind11/pybind11.h>

namespace kxpy {

/// kx.simulate's simulators, kx.devices(), Microscope, Stage.
void bindDevices(pybind11::module_ &module);
/// kx.cameras(), Camera, Snapshot.
void bindCameras(pybind11::module_ &module);
/// kx.media.
void bindMedia(pybind11::module_ &module);

} // namespace kxpy
