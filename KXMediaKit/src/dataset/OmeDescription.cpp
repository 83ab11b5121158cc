/*
 * Builds the OME-XML text that a dataset's TIFF carries in its first page. Planes and notes are
 * turned into XML text as they are added and kept as strings, the planes by position; heads are
 * made afresh at each writing, because the number of time points grows. One routine hands the
 * document out piece by piece, and joining or measuring it goes through that same routine, so
 * length and text agree as long as nothing is added in between. An upper estimate made from the
 * layout alone lets the writer choose the file format and reserve room before the first plane
 * arrives.
 */
#include "OmeDescription.h"

#include <KXMediaKit/Version.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

namespace KXMediaKit {

namespace {

constexpr std::string_view micrometres = "µm";

std::string_view dimensionOrderName(DatasetDimensionOrder order)
{
	switch (order) {
	case DatasetDimensionOrder::XYZCT: return "XYZCT";
	case DatasetDimensionOrder::XYZTC: return "XYZTC";
	case DatasetDimensionOrder::XYCTZ: return "XYCTZ";
	case DatasetDimensionOrder::XYCZT: return "XYCZT";
	case DatasetDimensionOrder::XYTCZ: return "XYTCZ";
	case DatasetDimensionOrder::XYTZC: return "XYTZC";
	}
	return "XYZCT";
}

int samplesPerPixel(DatasetPixelType type)
{
	return type == DatasetPixelType::rgb8 ? 3 : 1;
}

/// Shortest text that reads back as the same number, in any locale.
template<typename Number>
std::string numberText(Number value)
{
	// The longest texts fit in 32 characters: 24 for a double, 20 for a 64-bit count.
	// std::to_chars() adds no NUL, so the string is cut at the end it returns.
	char buffer[32];
	const auto end = std::to_chars(buffer, buffer + sizeof(buffer), value).ptr;
	return std::string(buffer, end);
}

// The value goes in as it is, so free text must pass through escaped() first; a quote in it would
// end the attribute early.
void appendAttribute(std::string &out, std::string_view name, std::string_view value)
{
	out += ' ';
	out += name;
	out += "=\"";
	out += value;
	out += '"';
}

template<typename Number>
void appendNumber(std::string &out, std::string_view name, Number value)
{
	appendAttribute(out, name, numberText(value));
}

/// A measured value with its unit; left out when unknown or not finite.
void appendMeasure(std::string &out, std::string_view name, const std::optional<double> &value, std::string_view unit)
{
	if (!value || !std::isfinite(*value))
		return;
	appendNumber(out, name, *value);
	// The unit's attribute takes its name from the value's: DeltaT of 0.5 gives DeltaT="0.5"
	// DeltaTUnit="s".
	appendAttribute(out, std::string(name) + "Unit", unit);
}

/// xsd:dateTime in UTC, to the millisecond.
std::string dateTimeText(std::chrono::system_clock::time_point time)
{
	using namespace std::chrono;
	const auto sinceEpoch = time.time_since_epoch();
	// Rounding down, not towards zero, keeps the milliseconds within 0 to 999 before 1970 too:
	// -0.25 s becomes second -1 and 750 ms.
	const auto wholeSeconds = floor<seconds>(sinceEpoch);
	const auto milliseconds = duration_cast<std::chrono::milliseconds>(sinceEpoch - wholeSeconds).count();
	const std::time_t clock = std::time_t(wholeSeconds.count());
	std::tm utc{};
	::gmtime_r(&clock, &utc);
	char text[64];
	std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
		      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(milliseconds));
	return text;
}

/// The length of the UTF-8 sequence starting at text[i], or 0 when it is none.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i)
{
	const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
	const unsigned char lead = byte(i);
	std::size_t length = 0;
	std::uint32_t code = 0;
	if (lead < 0x80)
		return 1;
	if ((lead & 0xE0) == 0xC0) {
		length = 2;
		code = lead & 0x1F;
	} else if ((lead & 0xF0) == 0xE0) {
		length = 3;
		code = lead & 0x0F;
	} else if ((lead & 0xF8) == 0xF0) {
		length = 4;
		code = lead & 0x07;
	} else {
		return 0;
	}
	// A sequence cut off by the end of the text is refused before its missing bytes are read.
	if (i + length > text.size())
		return 0;
	for (std::size_t k = 1; k < length; ++k) {
		if ((byte(i + k) & 0xC0) != 0x80)
			return 0;
		// Each following byte adds six bits: C2 B5 (µ) starts with 2 and gives 2 × 64 + 0x35 =
		// 0xB5.
		code = (code << 6) | (byte(i + k) & 0x3F);
	}
	// Overlong forms, surrogates and what lies past Unicode are no UTF-8.
	static constexpr std::uint32_t smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
	// The table is indexed by length: C0 80 decodes to 0, below the 0x80 a two-byte form must
	// reach, and is refused.
	if (code < smallest[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
		return 0;
	return length;
}

} // namespace

// A negative position count is taken as none; converted to an unsigned size it would ask for a
// huge vector.
OmeDescription::OmeDescription(const DatasetLayout &layout)
	: layout_(layout), positions_(std::size_t(std::max(layout.positionCount, 0))),
	  creator_(std::string("KXMediaKit ") + KXMEDIAKIT_VERSION_STRING)
{
}

std::string OmeDescription::escaped(std::string_view text)
{
	std::string out;
	out.reserve(text.size());
	for (std::size_t i = 0; i < text.size();) {
		const char c = text[i];
		const std::size_t length = utf8SequenceLength(text, i);
		if (length == 0) {
			out += "\xEF\xBF\xBD";
			// Only one byte is skipped, so what follows a broken lead is judged on its own: C3 41
			// becomes the replacement character and then "A".
			++i;
			continue;
		}
		if (length > 1) {
			out.append(text.substr(i, length));
			i += length;
			continue;
		}
		++i;
		switch (c) {
		case '&': out += "&amp;"; break;
		case '<': out += "&lt;"; break;
		case '>': out += "&gt;"; break;
		case '"': out += "&quot;"; break;
		case '\'': out += "&apos;"; break;
		default:
			// XML 1.0 has no place for other control characters, escaped or not.
			if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n')
				out += c;
		}
	}
	return out;
}

// Leaves Pixels and Image open: write() adds the planes' elements and then the closing tags.
// `sizeT` is passed in because the layout's own value is the planned one.
std::string OmeDescription::imageHead(int position, int sizeT) const
{
	const int spp = samplesPerPixel(layout_.pixelType);
	std::string out = "<Image";
	appendAttribute(out, "ID", "Image:" + numberText(position));
	if (!layout_.name.empty()) {
		const std::string name = layout_.positionCount > 1 ? layout_.name + " #" + numberText(position) : layout_.name;
		appendAttribute(out, "Name", escaped(name));
	}
	out += '>';
	if (layout_.acquisitionDate)
		out += "<AcquisitionDate>" + dateTimeText(*layout_.acquisitionDate) + "</AcquisitionDate>";
	out += "<Pixels";
	appendAttribute(out, "ID", "Pixels:" + numberText(position));
	appendAttribute(out, "DimensionOrder", dimensionOrderName(layout_.dimensionOrder));
	appendAttribute(out, "Type", layout_.pixelType == DatasetPixelType::grey16 ? "uint16" : "uint8");
	if (layout_.significantBits)
		appendNumber(out, "SignificantBits", *layout_.significantBits);
	appendNumber(out, "SizeX", layout_.width);
	appendNumber(out, "SizeY", layout_.height);
	appendNumber(out, "SizeZ", layout_.sizeZ);
	// SizeC counts samples, not channels: two rgb8 channels give 6, matching two Channel elements
	// of 3 samples each.
	appendNumber(out, "SizeC", layout_.sizeC * spp);
	appendNumber(out, "SizeT", sizeT);
	if (layout_.scale) {
		appendMeasure(out, "PhysicalSizeX", layout_.scale->pixelWidthMicrometres, micrometres);
		appendMeasure(out, "PhysicalSizeY", layout_.scale->pixelHeightMicrometres, micrometres);
	}
	appendMeasure(out, "PhysicalSizeZ", layout_.focusStepMicrometres, micrometres);
	appendAttribute(out, "Interleaved", spp > 1 ? "true" : "false");
	appendAttribute(out, "BigEndian", "false");
	out += '>';
	for (int c = 0; c < layout_.sizeC; ++c) {
		out += "<Channel";
		appendAttribute(out, "ID", "Channel:" + numberText(position) + ":" + numberText(c));
		// There may be fewer names than channels; the remaining channels go without one.
		if (std::size_t(c) < layout_.channelNames.size())
			appendAttribute(out, "Name", escaped(layout_.channelNames[std::size_t(c)]));
		appendNumber(out, "SamplesPerPixel", spp);
		out += "><LightPath/></Channel>";
	}
	return out;
}

std::string OmeDescription::tiffDataElement(const DatasetPlane &plane, std::uint64_t page)
{
	std::string out = "<TiffData";
	appendNumber(out, "IFD", page);
	appendNumber(out, "FirstZ", plane.z);
	appendNumber(out, "FirstT", plane.t);
	appendNumber(out, "FirstC", plane.c);
	// One element maps one page to one plane, so planes may arrive in any order whatever the
	// dimension order says.
	appendAttribute(out, "PlaneCount", "1");
	out += "/>";
	return out;
}

std::string OmeDescription::planeElement(const DatasetPlane &plane)
{
	std::string out = "<Plane";
	appendNumber(out, "TheZ", plane.z);
	appendNumber(out, "TheT", plane.t);
	appendNumber(out, "TheC", plane.c);
	appendMeasure(out, "DeltaT", plane.deltaTSeconds, "s");
	appendMeasure(out, "ExposureTime", plane.exposureSeconds, "s");
	appendMeasure(out, "PositionX", plane.positionXMicrometres, micrometres);
	appendMeasure(out, "PositionY", plane.positionYMicrometres, micrometres);
	appendMeasure(out, "PositionZ", plane.positionZMicrometres, micrometres);
	out += "/>";
	return out;
}

// Throws std::out_of_range, with nothing changed, for a position outside the layout. A plane added
// twice is listed twice; DatasetWriter refuses duplicates before it calls this.
void OmeDescription::addPlane(const DatasetPlane &plane, std::uint64_t page)
{
	PositionElements &position = positions_.at(std::size_t(plane.position));
	position.present = true;
	// The two kinds of element are gathered apart because write() puts a position's TiffData
	// elements before all its Plane elements.
	position.tiffData += tiffDataElement(plane, page);
	position.planes += planeElement(plane);
	// The highest time index so far, shared by all positions: a run planned for 100 time points
	// and stopped after index 6 reports SizeT 7.
	timePointsReached_ = std::max(timePointsReached_, plane.t + 1);
}

void OmeDescription::addNote(std::string_view key, std::string_view value)
{
	notes_ += "<M";
	appendAttribute(notes_, "K", escaped(key));
	notes_ += '>';
	notes_ += escaped(value);
	notes_ += "</M>";
}

// Each piece is valid only during its call, as some are temporaries: a receiver must copy or write
// it at once.
void OmeDescription::write(const std::function<void(std::string_view)> &piece) const
{
	std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
			   "<OME xmlns=\"http://www.openmicroscopy.org/Schemas/OME/2016-06\""
			   " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
			   " xsi:schemaLocation=\"http://www.openmicroscopy.org/Schemas/OME/2016-06"
			   " http://www.openmicroscopy.org/Schemas/OME/2016-06/ome.xsd\"";
	appendAttribute(head, "Creator", escaped(creator_));
	head += '>';
	piece(head);
	for (std::size_t p = 0; p < positions_.size(); ++p) {
		const PositionElements &position = positions_[p];
		// A position without planes would be an image that points at no page.
		if (!position.present)
			continue;
		piece(imageHead(int(p), timePointsReached_));
		piece(position.tiffData);
		piece(position.planes);
		piece("</Pixels></Image>");
	}
	if (!notes_.empty()) {
		piece("<StructuredAnnotations><MapAnnotation ID=\"Annotation:0\" Namespace=\"kx.acquisition.run\"><Value>");
		piece(notes_);
		piece("</Value></MapAnnotation></StructuredAnnotations>");
	}
	piece("</OME>");
}

std::string OmeDescription::document() const
{
	std::string out;
	// Costs a first pass through write() to measure, so the second can append without
	// reallocating.
	out.reserve(size());
	write([&](std::string_view text) { out += text; });
	return out;
}

std::size_t OmeDescription::size() const
{
	std::size_t bytes = 0;
	write([&](std::string_view text) { bytes += text.size(); });
	return bytes;
}

// Adds up an empty document, a head for each position and the elements of each planned plane, all
// with their widest numbers. Notes are not counted, so the text can still outgrow this.
std::size_t OmeDescription::plannedSize() const
{
	// The longest texts each value can take.
	DatasetPlane widest;
	widest.z = widest.c = widest.t = widest.position = std::numeric_limits<int>::max();
	// A double needs at most 17 digits, so with sign, point and three-digit exponent it takes up
	// to 24 characters.
	widest.deltaTSeconds = widest.exposureSeconds = -1.2345678901234567e-300;
	widest.positionXMicrometres = widest.positionYMicrometres = widest.positionZMicrometres = -1.2345678901234567e-300;
	const std::size_t perPlane =
		tiffDataElement(widest, std::numeric_limits<std::uint64_t>::max()).size() + planeElement(widest).size();
	// The 32 bytes cover the closing tags of Pixels and Image, which take 17.
	const std::size_t perPosition =
		imageHead(std::numeric_limits<int>::max(), std::numeric_limits<int>::max()).size() + 32;
	OmeDescription empty(layout_);
	return empty.document().size() + perPosition * positions_.size() + perPlane * std::size_t(layout_.planeCount());
}

} // namespace KXMediaKit
