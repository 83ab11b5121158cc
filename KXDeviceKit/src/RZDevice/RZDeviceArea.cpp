/*
 * Writes an area as text and reads such text back, taking numbers from 0 to 255 only.
 */
#include <KXDeviceKit/RZDeviceArea.h>

#include <charconv>

namespace KXDeviceKit {

/// Any thread.
std::string RZDeviceArea::description() const
{
	switch (kind_) {
	case Kind::all:
		return "areaAll";
	case Kind::local:
		return "areaLocal";
	case Kind::numbered:
		break;
	}
	return "area(" + std::to_string(number_) + ")";
}

/// "area(n)" with n in decimal, "areaAll" or "areaLocal". Any thread.
std::optional<RZDeviceArea> RZDeviceArea::named(std::string_view description)
{
	if (description == "areaAll")
		return areaAll();
	if (description == "areaLocal")
		return areaLocal();
	constexpr std::string_view open = "area(";
	if (!description.starts_with(open) || !description.ends_with(')'))
		return std::nullopt;
	// Both checks above passed, so the text has at least 6 characters and the length cannot wrap:
	// "area(12)" gives "12", "area()" an empty view.
	std::string_view digits = description.substr(open.size(), description.size() - open.size() - 1);
	std::int64_t number = 0;
	auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
	// from_chars stops at the first character it cannot use, so "area(12x)" is caught by comparing
	// end.
	if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || number < 0 ||
	    number > 0xFF)
		return std::nullopt;
	return area(number);
}

} // namespace KXDeviceKit
