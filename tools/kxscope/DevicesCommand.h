#pragma once

#include "JsonOutput.h"
#include "Options.h"

#include <KXDeviceKit/BaseDevice.h>

#include <string_view>

namespace kxscope {

/// A "connected" or "disconnected" event: kind, name, port, serialNumber and version.
Json deviceEvent(std::string_view event, const KXDeviceKit::BaseDevice &device);

/// kxscope devices: starts the device center and prints each device that arrives or leaves,
/// until every candidate port is settled (at most 20 s) or for the watch time. Throws a
/// Failure. Main thread.
void runDevices(const DeviceOptions &options, const JsonOutput &output);

} // namespace kxscope
