#pragma once

#include "JsonOutput.h"
#include "Options.h"

#include <KXDeviceKit/QD640.h>

namespace kxscope {

/// An attribute value: numbers, booleans, texts, and the cases of the value enumerations by name.
Json stageValue(const KXDeviceKit::QD640::AttributeValue &value);
/// The "info" event: identity, every attribute keyed as "position(x)", the LED corners and the
/// exposure text.
Json stageInfo(const KXDeviceKit::QD640 &device);

/// kxscope stage: activates the first QD640, performs the actions, reports for the watch time
/// and deactivates. Throws a Failure. Main thread.
void runStage(const DeviceOptions &options, const JsonOutput &output);

} // namespace kxscope
