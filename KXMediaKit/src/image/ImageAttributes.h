#pragma once

#include "ImagePlugin.h"

#include <string_view>

namespace KXMediaKit {

// Attribute lists kept as the image library's container keeps them, so that the built-in codecs
// read and write what its readers and writers did: names match in any case, and setting a name
// again replaces the first of that name where it stands.

/// Whether two attribute names are the same, in any case. Any thread.
bool sameAttributeName(std::string_view a, std::string_view b);
/// Sets an attribute, replacing the first one of the same name in its place. Any thread.
void setAttribute(ImagePlugin::Attributes &attributes, std::string_view name, ImagePlugin::AttributeValue value);
/// The list as the container ends up holding it after setting each in turn. Any thread.
ImagePlugin::Attributes collapsed(const ImagePlugin::Attributes &attributes);
/// The first attribute of the name; nothing when there is none. Any thread.
const ImagePlugin::AttributeValue *findAttribute(const ImagePlugin::Attributes &attributes, std::string_view name);
/// The attribute's text; empty when it is missing or no text. Any thread.
std::string textAttribute(const ImagePlugin::Attributes &attributes, std::string_view name);
/// The attribute as a number (an integer converted), or the fallback. Any thread.
float floatAttribute(const ImagePlugin::Attributes &attributes, std::string_view name, float fallback = 0);
/// The attribute as an integer (a finite number within range truncated), or the fallback. Any
/// thread.
int intAttribute(const ImagePlugin::Attributes &attributes, std::string_view name, int fallback);
/// Fills a decoded picture's description and resolution from its attributes. Any thread.
void takeDescriptionAndResolution(ImagePlugin::Decoded &decoded);

} // namespace KXMediaKit
