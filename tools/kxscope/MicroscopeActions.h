#pragma once

#include "ActionWords.h"

#include <KXDeviceKit/RZDevice.h>

#include <span>
#include <string>
#include <vector>

namespace kxscope {

using MicroscopeAction = ParsedAction<KXDeviceKit::RZDevice::Action>;

/// Every RZDevice.Action case as the command line writes it, in declaration order.
std::span<const ActionSyntax<KXDeviceKit::RZDevice::Action>> microscopeActionSyntax();
/// Reads "goto 4660 zoomIn true ..."; throws a usage Failure.
std::vector<MicroscopeAction> parseMicroscopeActions(std::span<const std::string> words);

} // namespace kxscope
