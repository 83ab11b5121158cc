#pragma once

#include <KXVocabulary/ActionWords.h>

#include <KXDeviceKit/RZDevice.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace KXVocabulary {

using MicroscopeAction = ParsedAction<KXDeviceKit::RZDevice::Action>;

/// Every RZDevice.Action case as words write it, in declaration order.
std::span<const ActionSyntax<KXDeviceKit::RZDevice::Action>> microscopeActionSyntax();
/// Reads "goto 4660 zoomIn true ..."; throws a WordError.
std::vector<MicroscopeAction> parseMicroscopeActions(std::span<const std::string> words);

/// The capability a model needs for the action, or nothing when every model takes it.
std::optional<KXDeviceKit::RZDevice::Capabilities> requiredCapability(KXDeviceKit::RZDevice::Action::Kind kind);
/// Throws a WordError naming the model's capabilities for the first action it lacks one for.
void checkCapabilities(const KXDeviceKit::RZDevice &device, const std::vector<MicroscopeAction> &actions);

} // namespace KXVocabulary
