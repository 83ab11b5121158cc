#include "ScaleInFile.h"

#include "ImageAttributes.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace KXMediaKit {

namespace {

/// Where a description's record line starts.
constexpr char recordSeparator = '\n';

/// Where the record on a text's last line begins (its separator, or 0) and its value; nothing
/// when the last line is no record.
std::optional<std::pair<std::size_t, ImageScale>> trailingRecord(std::string_view text)
{
	const std::size_t separator = text.rfind(recordSeparator);
	const bool oneLine = separator == std::string_view::npos;
	// Out of range or not, it is the record applyScale() wrote, and never part of the text.
	auto scale = scaleOfRecord(text.substr(oneLine ? 0 : separator + 1));
	if (!scale)
		return std::nullopt;
	return std::pair{ oneLine ? 0 : separator, std::move(*scale) };
}

/// A JPEG 2000 box: where it starts, its header's size and its whole length.
struct Box {
	std::size_t offset;
	std::size_t header;
	std::size_t length;
};

std::optional<Box> findBox(std::span<const std::uint8_t> bytes, std::string_view type)
{
	std::size_t offset = 0;
	while (bytes.size() - offset >= 8) {
		std::uint64_t length = bigEndian(bytes, offset, 4);
		std::size_t header = 8;
		if (length == 1) {
			if (bytes.size() - offset < 16)
				return std::nullopt;
			length = bigEndian(bytes, offset + 8, 8);
			header = 16;
		} else if (length == 0) {
			// The last box runs to the end.
			length = bytes.size() - offset;
		}
		if (length < header)
			return std::nullopt;
		// A box cut short (a truncated codestream, say) still gives what there is of it.
		if (std::string_view(reinterpret_cast<const char *>(bytes.data() + offset + 4), 4) == type)
			return Box{ offset, header, std::size_t(std::min<std::uint64_t>(length, bytes.size() - offset)) };
		if (length > bytes.size() - offset)
			return std::nullopt;
		offset += std::size_t(length);
	}
	return std::nullopt;
}

void putBigEndian(std::vector<unsigned char> &bytes, std::uint64_t value, std::size_t count)
{
	for (std::size_t i = count; i-- > 0;)
		bytes.push_back((unsigned char)(value >> (8 * i)));
}

void putBox(std::vector<unsigned char> &bytes, std::string_view type, std::span<const unsigned char> contents)
{
	putBigEndian(bytes, 8 + contents.size(), 4);
	bytes.insert(bytes.end(), type.begin(), type.end());
	bytes.insert(bytes.end(), contents.begin(), contents.end());
}

/// A resolution in pixels per metre as the box stores it: numerator / denominator × 10^exponent,
/// the numerator scaled to five digits (the denominator stays 1).
void putResolution(std::vector<unsigned char> &bytes, double perMetre, int &exponent)
{
	exponent = 0;
	while (perMetre >= 65535 && exponent < 127)
		perMetre /= 10, ++exponent;
	while (perMetre < 6553.5 && exponent > -128)
		perMetre *= 10, --exponent;
	putBigEndian(bytes, std::uint64_t(std::lround(perMetre)), 2);
	putBigEndian(bytes, 1, 2);
}

void putLittleEndian32(std::vector<unsigned char> &bytes, std::size_t offset, std::uint32_t value)
{
	for (std::size_t i = 0; i < 4; ++i)
		bytes[offset + i] = (unsigned char)(value >> (8 * i));
}

std::int32_t littleEndian32At(std::span<const std::uint8_t> bytes, std::size_t offset)
{
	return std::int32_t(std::uint32_t(bytes[offset]) | (std::uint32_t(bytes[offset + 1]) << 8) |
			    (std::uint32_t(bytes[offset + 2]) << 16) | (std::uint32_t(bytes[offset + 3]) << 24));
}

/// The BMP info header's pixels per metre, across at 38 and down at 42.
constexpr std::size_t bmpResolutionOffset = 38;

/// Micrometres per pixel for a count per metre; nothing unless both are positive and finite
/// (the range is checked by the caller).
std::optional<ImageScale> scaleFromPerMetre(double across, double down)
{
	const double width = 1e6 / across, height = 1e6 / down;
	if (!(across > 0) || !(down > 0) || !std::isfinite(width) || !std::isfinite(height) || !(width > 0) || !(height > 0))
		return std::nullopt;
	return ImageScale{ width, height, std::nullopt, std::nullopt, {} };
}

std::optional<ImageScale> jpeg2000Scale(std::span<const std::uint8_t> fileData)
{
	const auto header = jpeg2000Box(fileData, "jp2h");
	const auto resolution = header ? jpeg2000Box(*header, "res ") : std::nullopt;
	if (!resolution)
		return std::nullopt;
	auto grid = jpeg2000Box(*resolution, "resc");
	if (!grid)
		grid = jpeg2000Box(*resolution, "resd");
	if (!grid || grid->size() < 10)
		return std::nullopt;
	const auto value = [&](std::size_t at, std::size_t exponentAt) {
		const double denominator = double(bigEndian(*grid, at + 2, 2));
		return double(bigEndian(*grid, at, 2)) / denominator * std::pow(10.0, double(std::int8_t((*grid)[exponentAt])));
	};
	// Vertical first, as the box orders them.
	return scaleFromPerMetre(value(4, 9), value(0, 8));
}

std::optional<ImageScale> resolutionScale(const ResolutionFields &fields)
{
	const std::string &unit = fields.resolutionUnit;
	const double perMetreOfUnit = unit == "cm" ? 100 : unit == "mm" ? 1000
						   : unit == "m"	? 1
									: 0;
	if (perMetreOfUnit == 0)
		return std::nullopt;
	return scaleFromPerMetre(fields.xResolution * perMetreOfUnit, fields.yResolution * perMetreOfUnit);
}

} // namespace

/// Any thread.
std::uint64_t bigEndian(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t count)
{
	std::uint64_t value = 0;
	for (std::size_t i = 0; i < count; ++i)
		value = (value << 8) | bytes[offset + i];
	return value;
}

/// Any thread.
std::optional<std::span<const std::uint8_t>> jpeg2000Box(std::span<const std::uint8_t> boxes, std::string_view type)
{
	const auto box = findBox(boxes, type);
	if (!box)
		return std::nullopt;
	return boxes.subspan(box->offset + box->header, box->length - box->header);
}

/// Any thread.
void applyScale(ImagePlugin::Attributes &attributes, const ImageScale &scale, BitmapFileType type)
{
	if (type != BitmapFileType::tiff && type != BitmapFileType::png && type != BitmapFileType::jpeg)
		return;
	// The description the list ends up holding, as the writers read it.
	std::string description = textAttribute(collapsed(attributes), "ImageDescription");
	attributes.emplace_back("XResolution", float(scale.pixelsPerCentimetreAcross()));
	attributes.emplace_back("YResolution", float(scale.pixelsPerCentimetreDown()));
	attributes.emplace_back("ResolutionUnit", std::string("cm"));
	// The TIFF writer derives the vertical resolution from this ratio, not from YResolution.
	attributes.emplace_back("PixelAspectRatio", float(scale.pixelWidthMicrometres / scale.pixelHeightMicrometres));
	if (!description.empty())
		description += recordSeparator;
	attributes.emplace_back("ImageDescription", description + scale.record());
}

/// Any thread.
void patchScale(std::vector<unsigned char> &bytes, const ImageScale &scale, BitmapFileType type)
{
	const double acrossPerMetre = scale.pixelsPerCentimetreAcross() * 100;
	const double downPerMetre = scale.pixelsPerCentimetreDown() * 100;
	if (type == BitmapFileType::bmp && bytes.size() >= bmpResolutionOffset + 8) {
		const auto clamp = [](double value) { return std::uint32_t(std::lround(std::min(value, double(INT32_MAX)))); };
		putLittleEndian32(bytes, bmpResolutionOffset, clamp(acrossPerMetre));
		putLittleEndian32(bytes, bmpResolutionOffset + 4, clamp(downPerMetre));
		return;
	}
	if (type != BitmapFileType::jpeg2000)
		return;
	// A bare codestream has no header box to hold it.
	const auto header = findBox(bytes, "jp2h");
	if (!header || header->header != 8)
		return;
	std::vector<unsigned char> grid;
	int downExponent = 0, acrossExponent = 0;
	putResolution(grid, downPerMetre, downExponent);
	putResolution(grid, acrossPerMetre, acrossExponent);
	grid.push_back((unsigned char)std::int8_t(downExponent));
	grid.push_back((unsigned char)std::int8_t(acrossExponent));
	std::vector<unsigned char> resc;
	putBox(resc, "resc", grid);
	std::vector<unsigned char> res;
	putBox(res, "res ", resc);

	const std::size_t end = header->offset + header->length;
	bytes.insert(bytes.begin() + std::ptrdiff_t(end), res.begin(), res.end());
	const std::uint64_t length = header->length + res.size();
	for (std::size_t i = 0; i < 4; ++i)
		bytes[header->offset + i] = (unsigned char)(length >> (8 * (3 - i)));
}

/// Any thread.
ScaleReading readScale(const ResolutionFields &fields, std::span<const std::uint8_t> fileData, std::string_view reader)
{
	std::optional<ImageScale> scale;
	if (auto recorded = trailingRecord(fields.description))
		scale = std::move(recorded->second);
	else if (reader == "bmp")
		scale = scaleFromPerMetre(littleEndian32At(fileData, bmpResolutionOffset),
					  littleEndian32At(fileData, bmpResolutionOffset + 4));
	else if (reader == "jpeg2000")
		scale = jpeg2000Scale(fileData);
	else
		scale = resolutionScale(fields);
	if (scale && !scale->isValid())
		return { std::nullopt, scale->invalidity() };
	return { std::move(scale), std::nullopt };
}

/// Any thread.
std::string withoutRecord(std::string_view text)
{
	const auto recorded = trailingRecord(text);
	return std::string(recorded ? text.substr(0, recorded->first) : text);
}

} // namespace KXMediaKit
