#pragma once

#include "JsonOutput.h"
#include "MicroscopeActions.h"
#include "Options.h"

#include <KXDeviceKit/RZDevice.h>

#include <optional>
#include <vector>

namespace kxscope {

/// An attribute value: numbers, texts, status as an object of its flags, the lens type by name,
/// an area as its number or "areaAll"/"areaLocal".
Json microscopeValue(const KXDeviceKit::RZDevice::AttributeValue &value);
/// The "info" event: identity, capabilities, every attribute and the optics of the moment.
Json microscopeInfo(const KXDeviceKit::RZDevice &device);

/// The capability a model needs for the action, or nothing when every model takes it.
std::optional<KXDeviceKit::RZDevice::Capabilities> requiredCapability(KXDeviceKit::RZDevice::Action::Kind kind);
/// Throws a usage Failure naming the model's capabilities for the first action it lacks one for.
void checkCapabilities(const KXDeviceKit::RZDevice &device, const std::vector<MicroscopeAction> &actions);

/// kxscope microscope: activates the first RZDevice, performs the actions, reports for the
/// watch time and deactivates. Throws a Failure. Main thread.
void runMicroscope(const DeviceOptions &options, const JsonOutput &output);

} // namespace kxscope
