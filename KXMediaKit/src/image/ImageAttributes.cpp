/*
 * Reads and edits attribute lists, ordered name and value pairs searched from the front. Setting
 * and finding share one name comparison, so they agree on which entry a name means, and the typed
 * getters build on the finder and turn a missing or unsuitable value into a default.
 */
#include "ImageAttributes.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace KXMediaKit {

/// Any thread.
bool sameAttributeName(std::string_view a, std::string_view b)
{
	// Names of different length are never equal. The casts keep bytes above 127 from reaching
	// std::tolower as negative values.
	return std::ranges::equal(a, b, [](char x, char y) { return std::tolower((unsigned char)x) == std::tolower((unsigned char)y); });
}

/// Any thread.
void setAttribute(ImagePlugin::Attributes &attributes, std::string_view name, ImagePlugin::AttributeValue value)
{
	// An empty name is ignored, as the container ignores it.
	if (name.empty())
		return;
	const auto same = std::ranges::find_if(attributes, [&](const auto &attribute) { return sameAttributeName(attribute.first, name); });
	// A replacement also takes over the new spelling of the name.
	if (same == attributes.end())
		attributes.emplace_back(std::string(name), std::move(value));
	else
		*same = { std::string(name), std::move(value) };
}

/// Any thread.
ImagePlugin::Attributes collapsed(const ImagePlugin::Attributes &attributes)
{
	ImagePlugin::Attributes result;
	// The last value wins at the first one's position: A=1, b=2, a=3 becomes a=3, b=2.
	for (const auto &[name, value] : attributes)
		setAttribute(result, name, value);
	return result;
}

/// Any thread.
const ImagePlugin::AttributeValue *findAttribute(const ImagePlugin::Attributes &attributes, std::string_view name)
{
	const auto found = std::ranges::find_if(attributes, [&](const auto &attribute) { return sameAttributeName(attribute.first, name); });
	// The pointer refers into the caller's list and is good only until that list changes or goes
	// away.
	return found == attributes.end() ? nullptr : &found->second;
}

/// Any thread.
std::string textAttribute(const ImagePlugin::Attributes &attributes, std::string_view name)
{
	const auto *value = findAttribute(attributes, name);
	const auto *text = value ? std::get_if<std::string>(value) : nullptr;
	return text ? *text : std::string();
}

/// Any thread.
float floatAttribute(const ImagePlugin::Attributes &attributes, std::string_view name, float fallback)
{
	const auto *value = findAttribute(attributes, name);
	if (!value)
		return fallback;
	if (const auto *number = std::get_if<float>(value))
		return *number;
	if (const auto *integer = std::get_if<int>(value))
		return float(*integer);
	// Text is not parsed, so a string "72" also gives the fallback.
	return fallback;
}

/// Any thread.
int intAttribute(const ImagePlugin::Attributes &attributes, std::string_view name, int fallback)
{
	const auto *value = findAttribute(attributes, name);
	if (!value)
		return fallback;
	if (const auto *integer = std::get_if<int>(value))
		return *integer;
	// Converting a float outside int's range is undefined, so NaN, infinities and magnitudes from
	// 2e9 up, just short of the 32-bit limit, give the fallback; 72.9 becomes 72.
	if (const auto *number = std::get_if<float>(value))
		return std::isfinite(*number) && std::fabs(*number) < 2e9f ? int(*number) : fallback;
	return fallback;
}

/// Any thread.
void takeDescriptionAndResolution(ImagePlugin::Decoded &decoded)
{
	// Missing attributes overwrite the fields too, with empty text or 0.
	decoded.description = textAttribute(decoded.attributes, "ImageDescription");
	decoded.resolutionUnit = textAttribute(decoded.attributes, "ResolutionUnit");
	decoded.xResolution = floatAttribute(decoded.attributes, "XResolution");
	decoded.yResolution = floatAttribute(decoded.attributes, "YResolution");
}

} // namespace KXMediaKit
