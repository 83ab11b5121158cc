#pragma once

#include "JsonOutput.h"
#include "Options.h"

#include <KXDeviceKit/BaseDevice.h>
#include <KXSerial/SerialPort.h>

#include <string_view>

namespace kxscope {

/// A "connected" or "disconnected" event: kind, name, port, serialNumber and version.
Json deviceEvent(std::string_view event, const KXDeviceKit::BaseDevice &device);

/// An "activated" event: which device (kind and port, as in "connected") and whether it worked.
Json activatedEvent(const KXDeviceKit::BaseDevice &device, bool success);

/// A "port" event: name, path, vendorID and productID (four upper-case hex digits, or null),
/// candidate (whether the device center probes it).
Json portEvent(const KXSerial::SerialPort &port);

/// kxscope devices --list: every serial port the library sees, one line each, without opening
/// any. Throws a Failure. Main thread.
void runPortList(const DeviceOptions &options, const JsonOutput &output);

/// kxscope devices: starts the device center and prints each device that arrives or leaves,
/// until every candidate port is settled (at most 20 s) or for the watch time. Throws a
/// Failure. Main thread.
void runDevices(const DeviceOptions &options, const JsonOutput &output);

} // namespace kxscope
