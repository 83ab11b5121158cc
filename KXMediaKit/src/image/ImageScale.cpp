/*
 * Holds a picture's physical scale and turns it to and from one line of text: a tag, then
 * key=value fields parted by single spaces. Scales are built from a pixel size or from a field of
 * view, and both ways pass the same range check. Writing goes through numberText() and
 * encodeLabel(), reading through their counterparts parseNumber() and decodeLabel(), so a change
 * to one side needs the same change on the other. Reading has two strengths: scaleOfRecord() takes
 * sizes that are merely positive, while fromRecord() also holds them to the limits.
 */
#include <KXMediaKit/ImageScale.h>

#include <KXMediaKit/ImageLimits.h>

#include "ScaleInFile.h"

#include <charconv>
#include <cmath>

namespace KXMediaKit {

namespace {

constexpr std::string_view recordTag = "kx-scale/1";

bool positive(double value)
{
	// Number parsing accepts "inf" and "nan", so finiteness has to be tested as well as the sign.
	return std::isfinite(value) && value > 0;
}

/// A pixel size a microscope can have; a file's 4.9e-324 or 6.5e138 is none.
bool plausiblePixelSize(double micrometres)
{
	// NaN fails both comparisons, so it counts as implausible without a test of its own.
	return micrometres >= ImageLimits::minimumPixelSizeMicrometres && micrometres <= ImageLimits::maximumPixelSizeMicrometres;
}

template<typename Number>
std::string numberText(Number value)
{
	// Shortest text that reads back as the same number, in any locale.
	char buffer[32];
	const auto end = std::to_chars(buffer, buffer + sizeof(buffer), value).ptr;
	return std::string(buffer, end);
}

/// A limit as people write it: "100000", not "1e+05".
std::string fixedText(double value)
{
	char buffer[64];
	// Fixed notation of an extreme double can run past 300 characters, so this suits the limits
	// only; invalidity() prints the measured size with numberText().
	const auto end = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed).ptr;
	return std::string(buffer, end);
}

template<typename Number>
std::optional<Number> parseNumber(std::string_view text)
{
	Number value{};
	const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
	// Parsing stops quietly at the first character that does not fit, so "12abc" is refused only
	// by the end check.
	if (error != std::errc() || end != text.data() + text.size())
		return std::nullopt;
	return value;
}

/// Spaces, controls and "%" escaped, so the label stays one field of one line.
std::string encodeLabel(std::string_view label)
{
	static constexpr char hex[] = "0123456789ABCDEF";
	std::string text;
	for (const unsigned char c : label) {
		// "%" is escaped too, or decodeLabel() would take it for an escape: "5 %" becomes
		// "5%20%25". Bytes from 0x80 up pass unchanged, which keeps UTF-8 intact.
		if (c <= ' ' || c == '%' || c == 0x7F) {
			text += '%';
			text += hex[c >> 4];
			text += hex[c & 0xF];
		} else {
			text += char(c);
		}
	}
	return text;
}

std::optional<std::string> decodeLabel(std::string_view text)
{
	std::string label;
	for (std::size_t i = 0; i < text.size(); ++i) {
		if (text[i] != '%') {
			label += text[i];
			continue;
		}
		if (text.size() - i < 3)
			return std::nullopt;
		unsigned value = 0;
		const auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
		// "%2G" parses as 2 without an error; only the end position shows that a digit was
		// missing.
		if (error != std::errc() || end != text.data() + i + 3)
			return std::nullopt;
		label += char(value);
		i += 2;
	}
	return label;
}

} // namespace

/// Any thread.
std::optional<ImageScale> ImageScale::square(double pixelSizeMicrometres)
{
	if (!plausiblePixelSize(pixelSizeMicrometres))
		return std::nullopt;
	return ImageScale{ pixelSizeMicrometres, pixelSizeMicrometres, std::nullopt, std::nullopt, {} };
}

/// Any thread.
std::optional<ImageScale> ImageScale::fromFieldOfView(double fieldWidthMillimetres, int frameWidth)
{
	if (!positive(fieldWidthMillimetres) || frameWidth <= 0)
		return std::nullopt;
	// 5 mm across 2000 pixels gives 5 * 1000 / 2000 = 2.5 µm; square() still refuses a result
	// outside the limits.
	return square(fieldWidthMillimetres * 1000 / frameWidth);
}

/// Any thread.
bool ImageScale::isValid() const
{
	// Only the pixel sizes decide; zoom position, working distance and label are not looked at.
	return plausiblePixelSize(pixelWidthMicrometres) && plausiblePixelSize(pixelHeightMicrometres);
}

/// Any thread.
std::optional<std::string> ImageScale::invalidity() const
{
	for (const auto &[name, size] : { std::pair{ "width", pixelWidthMicrometres }, std::pair{ "height", pixelHeightMicrometres } }) {
		if (!plausiblePixelSize(size))
			return std::string("pixel ") + name + " " + numberText(size) + " µm is outside " +
			       fixedText(ImageLimits::minimumPixelSizeMicrometres) + " to " +
			       fixedText(ImageLimits::maximumPixelSizeMicrometres) + " µm";
	}
	return std::nullopt;
}

/// Any thread.
std::string ImageScale::record() const
{
	std::string text(recordTag);
	text += " pixel-width-um=" + numberText(pixelWidthMicrometres);
	text += " pixel-height-um=" + numberText(pixelHeightMicrometres);
	if (zoomPosition)
		text += " zoom-position=" + numberText(*zoomPosition);
	if (workingDistanceMillimetres)
		text += " working-distance-mm=" + numberText(*workingDistanceMillimetres);
	if (!label.empty())
		text += " label=" + encodeLabel(label);
	return text;
}

/// Any thread.
std::optional<ImageScale> scaleOfRecord(std::string_view text)
{
	// The tag must end the text or be followed by a space, so "kx-scale/10" is not taken for
	// version 1.
	if (!text.starts_with(recordTag) || (text.size() > recordTag.size() && text[recordTag.size()] != ' '))
		return std::nullopt;
	ImageScale scale;
	std::string_view rest = text.substr(recordTag.size());
	while (!rest.empty()) {
		const std::size_t start = rest.find_first_not_of(' ');
		if (start == std::string_view::npos)
			break;
		rest.remove_prefix(start);
		const std::string_view field = rest.substr(0, rest.find(' '));
		rest.remove_prefix(field.size());
		const std::size_t equals = field.find('=');
		if (equals == std::string_view::npos)
			return std::nullopt;
		// The split is at the first "=", so a label may itself contain one, which encodeLabel()
		// leaves bare.
		const std::string_view key = field.substr(0, equals), value = field.substr(equals + 1);
		// Stays true for a key not listed below, so such fields are skipped; a listed key with a
		// bad value refuses the whole record.
		bool known = true;
		if (key == "pixel-width-um" || key == "pixel-height-um") {
			const auto size = parseNumber<double>(value);
			known = bool(size);
			(key == "pixel-width-um" ? scale.pixelWidthMicrometres : scale.pixelHeightMicrometres) = size.value_or(0);
		} else if (key == "zoom-position") {
			scale.zoomPosition = parseNumber<std::int64_t>(value);
			known = bool(scale.zoomPosition);
		} else if (key == "working-distance-mm") {
			scale.workingDistanceMillimetres = parseNumber<double>(value);
			known = scale.workingDistanceMillimetres && positive(*scale.workingDistanceMillimetres);
		} else if (key == "label") {
			const auto label = decodeLabel(value);
			known = bool(label);
			scale.label = label.value_or(std::string());
		}
		if (!known)
			return std::nullopt;
	}
	if (!positive(scale.pixelWidthMicrometres) || !positive(scale.pixelHeightMicrometres))
		return std::nullopt;
	return scale;
}

/// Any thread.
std::optional<ImageScale> ImageScale::fromRecord(std::string_view text)
{
	auto scale = scaleOfRecord(text);
	if (!scale || !scale->isValid())
		return std::nullopt;
	return scale;
}

} // namespace KXMediaKit
