#pragma once

#include "JsonOutput.h"
#include "MicroscopeActions.h"
#include "Options.h"

#include <KXDeviceKit/RZDevice.h>

#include <vector>

namespace kxscope {

/// An attribute value as JSON (see KXVocabulary::microscopeValue()): numbers, texts, status as an
/// object of its flags, the lens type by name, an area as its number or "areaAll"/"areaLocal".
Json microscopeValue(const KXDeviceKit::RZDevice::AttributeValue &value);
/// The "info" event: identity, capabilities, every attribute and the optics of the moment.
Json microscopeInfo(const KXDeviceKit::RZDevice &device);

/// Throws a usage Failure naming the model's capabilities for the first action it lacks one for.
void checkCapabilities(const KXDeviceKit::RZDevice &device, const std::vector<MicroscopeAction> &actions);

/// kxscope microscope: activates the first RZDevice, performs the actions, reports for the
/// watch time and deactivates. Throws a Failure. Main thread.
void runMicroscope(const DeviceOptions &options, const JsonOutput &output);

} // namespace kxscope
