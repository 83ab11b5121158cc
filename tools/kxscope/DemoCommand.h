#pragma once

#include "JsonOutput.h"
#include "Options.h"

namespace kxscope {

/// kxscope demo: a whole session without hardware. Runs a simulated microscope and stage
/// controller on pseudo-terminals in this process, finds both through the device center, and
/// drives each through activation, a few actions, its reports and deactivation. Throws a
/// Failure. Main thread.
void runDemo(const DeviceOptions &options, const JsonOutput &output);

} // namespace kxscope
