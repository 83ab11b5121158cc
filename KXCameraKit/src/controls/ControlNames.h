#pragma once

#include <KXCameraKit/CameraControl.h>

#include <string>
#include <string_view>
#include <vector>

namespace KXCameraKit::Controls {

/// A control's name from the device's label: lower case, every run of other characters than
/// letters and digits one '_', none at either end ("Exposure Time, Absolute" gives
/// "exposure_time_absolute"). The label is outside input; the name is plain ASCII.
std::string nameFromLabel(std::string_view label);

/// Fills in what the devices do not say: each control's unit and the automatic mode that
/// governs it, where that mode is among the controls.
void describeRelations(std::vector<CameraControl> &controls);

/// Whether the control switches another's automatic mode.
bool isAutomaticMode(std::string_view name);

} // namespace KXCameraKit::Controls
