#pragma once

#include <KXVocabulary/Value.h>

#include <KXDeviceKit/QD640.h>
#include <KXDeviceKit/RZDevice.h>

#include <string>
#include <string_view>

namespace KXVocabulary {

/// A name as an identifier: "position(x)" as positionX, "speedLevel(z,normal)" as
/// speedLevelZNormal; an identifier stays as it is.
std::string identifierKey(std::string_view name);

/// The name a microscope's attribute is shown under ("position").
std::string attributeName(KXDeviceKit::RZDevice::Attribute attribute);
/// The name a stage's attribute is shown under: its description as an identifier ("positionX").
std::string attributeName(const KXDeviceKit::QD640::Attribute &attribute);

/// A microscope's attribute value: numbers, texts, status as a record of its flags, the lens
/// type by name, an area as its number or "areaAll"/"areaLocal".
Value microscopeValue(const KXDeviceKit::RZDevice::AttributeValue &value);
/// A stage's attribute value: numbers, flags, texts, and the cases of the value enumerations by
/// name.
Value stageValue(const KXDeviceKit::QD640::AttributeValue &value);

/// A microscope's identity, capabilities, every attribute (nothing where unread) and the optics
/// of the moment. Main thread.
Value::Record microscopeInfo(const KXDeviceKit::RZDevice &device);
/// A stage's identity, every attribute read by activation or brought by frames, the LED corners
/// and the exposure text. Main thread.
Value::Record stageInfo(const KXDeviceKit::QD640 &device);

} // namespace KXVocabulary
