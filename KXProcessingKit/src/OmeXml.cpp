/*
 * Turns an OME-XML document into a DatasetDescription: the images, their sizes, and the page and
 * position of their planes. parseOmeXml() takes the Image elements in document order and reads
 * attributes through helpers that give an empty optional for bad input, which it turns into a
 * Failure where the value is essential. Within an image, TiffData elements fill a map from
 * sequence number to page, and the dimension order turns each number back into z, c and t. Only
 * the running plane total and the next default page carry over from one image to the next.
 */
#include <KXProcessingKit/DatasetReader.h>

#include <pugixml.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <tuple>

namespace KXProcessingKit {

namespace {

/// Limits on what a document may claim, so that a hostile one cannot make a reader allocate
/// without end: a side of a million pixels, a million planes in all.
constexpr long long largestSide = 1'000'000;
constexpr long long mostPlanes = 1'000'000;

/// An element's name without its namespace prefix.
std::string_view localName(const pugi::xml_node &node)
{
	// The view points into the parsed tree, so it must not outlive the document. "ome:Pixels"
	// gives "Pixels".
	std::string_view name = node.name();
	if (const auto colon = name.rfind(':'); colon != std::string_view::npos)
		name.remove_prefix(colon + 1);
	return name;
}

std::vector<pugi::xml_node> children(const pugi::xml_node &node, std::string_view name)
{
	std::vector<pugi::xml_node> out;
	for (pugi::xml_node child : node.children())
		if (child.type() == pugi::node_element && localName(child) == name)
			out.push_back(child);
	return out;
}

pugi::xml_node child(const pugi::xml_node &node, std::string_view name)
{
	for (pugi::xml_node c : node.children())
		if (c.type() == pugi::node_element && localName(c) == name)
			return c;
	return {};
}

/// An integer attribute; `fallback` when absent, nothing when malformed or out of range.
std::optional<long long> integerAttribute(const pugi::xml_node &node, const char *name, std::optional<long long> fallback, long long low,
					  long long high)
{
	const pugi::xml_attribute attribute = node.attribute(name);
	// The fallback is returned without a range check, so callers must pass one that fits. Passing
	// nullopt makes the attribute mandatory.
	if (!attribute)
		return fallback;
	const char *text = attribute.value();
	long long value = 0;
	const auto [end, error] = std::from_chars(text, text + std::strlen(text), value);
	// Parsing has to reach the terminating zero, so "12px" is refused, as are an empty value and a
	// leading space.
	if (error != std::errc() || *end || value < low || value > high)
		return std::nullopt;
	return value;
}

/// A length in µm from an attribute and its unit (µm when none); nothing when absent or not a
/// finite number in a known unit.
std::optional<double> lengthAttribute(const pugi::xml_node &node, const char *name)
{
	const pugi::xml_attribute attribute = node.attribute(name);
	if (!attribute)
		return std::nullopt;
	const char *text = attribute.value();
	double value = 0;
	const auto [end, error] = std::from_chars(text, text + std::strlen(text), value);
	// from_chars also accepts "inf" and "nan", hence the test for a finite value.
	if (error != std::errc() || *end || !std::isfinite(value))
		return std::nullopt;
	const std::string unit = node.attribute((std::string(name) + "Unit").c_str()).as_string("µm");
	// The lookup compares bytes, so each spelling of a unit needs its own entry. 250 with unit
	// "nm" becomes 0.25.
	static const std::map<std::string, double> micrometresPer = {
		{ "µm", 1 },
		{ "um", 1 },
		{ "\xce\xbcm", 1 },
		{ "nm", 1e-3 },
		{ "mm", 1e3 },
		{ "cm", 1e4 },
		{ "m", 1e6 },
		{ "Å", 1e-4 },
	};
	const auto factor = micrometresPer.find(unit);
	if (factor == micrometresPer.end())
		return std::nullopt;
	return value * factor->second;
}

std::string imageName(std::size_t index)
{
	return "Image " + std::to_string(index + 1);
}

} // namespace

/// Any thread.
KXBase::Result<DatasetDescription, std::string> parseOmeXml(std::string_view document)
{
	pugi::xml_document xml;
	// pugixml works on its own copy of the buffer, so the text needs no terminating zero. The
	// nodes used below belong to `xml` and live as long as it does.
	const pugi::xml_parse_result parsed = xml.load_buffer(document.data(), document.size(), pugi::parse_default, pugi::encoding_utf8);
	if (!parsed)
		return KXBase::Failure(std::string("the OME-XML is not well-formed: ") + parsed.description() + " at byte " +
				       std::to_string(parsed.offset));
	const pugi::xml_node root = xml.document_element();
	if (localName(root) != "OME")
		return KXBase::Failure(std::string("the metadata is no OME-XML"));
	DatasetDescription description;
	long long planesSoFar = 0;
	// First page for the next image that has no TiffData. If two such images come first, with 6
	// and 4 planes, they get pages 0 to 5 and 6 to 9.
	std::uint32_t nextPage = 0;
	const auto images = children(root, "Image");
	if (images.empty())
		return KXBase::Failure(std::string("the OME-XML describes no Image"));
	for (std::size_t index = 0; index < images.size(); ++index) {
		const pugi::xml_node pixels = child(images[index], "Pixels");
		if (!pixels)
			return KXBase::Failure(imageName(index) + " has no Pixels");
		DatasetDescription::Image image;
		image.name = images[index].attribute("Name").as_string();
		const auto width = integerAttribute(pixels, "SizeX", std::nullopt, 1, largestSide);
		const auto height = integerAttribute(pixels, "SizeY", std::nullopt, 1, largestSide);
		const auto sizeZ = integerAttribute(pixels, "SizeZ", 1, 1, mostPlanes);
		const auto sizeC = integerAttribute(pixels, "SizeC", 1, 1, mostPlanes);
		const auto sizeT = integerAttribute(pixels, "SizeT", 1, 1, mostPlanes);
		// SizeX and SizeY have no fallback and must be present; the other three count as 1 when
		// absent. The limits also make the casts to int below lossless.
		if (!width || !height || !sizeZ || !sizeC || !sizeT)
			return KXBase::Failure(imageName(index) + "'s sizes are missing or out of range");
		image.width = static_cast<int>(*width);
		image.height = static_cast<int>(*height);
		image.sizeZ = static_cast<int>(*sizeZ);
		image.sizeC = static_cast<int>(*sizeC);
		image.sizeT = static_cast<int>(*sizeT);
		const pugi::xml_node channel = child(pixels, "Channel");
		// Without a Channel element the node is null, its attribute is absent, and one sample per
		// pixel is assumed. Only the first Channel is consulted.
		const auto samples = integerAttribute(channel, "SamplesPerPixel", 1, 1, 4);
		if (!samples || image.sizeC % *samples)
			return KXBase::Failure(imageName(index) + "'s samples per pixel do not divide its channels");
		image.samplesPerPixel = static_cast<int>(*samples);
		// A missing or malformed physical size stays empty and does not fail the document.
		image.physicalSizeX = lengthAttribute(pixels, "PhysicalSizeX");
		image.physicalSizeY = lengthAttribute(pixels, "PhysicalSizeY");
		image.physicalSizeZ = lengthAttribute(pixels, "PhysicalSizeZ");
		// SizeC counts samples, so SizeC 3 with 3 samples per pixel is one channel and one plane
		// per z and t. From here on c means this channel index.
		const long long channels = image.sizeC / image.samplesPerPixel;
		// Each factor is at most a million, so the product is at most 10^18 and cannot overflow
		// long long before the check below.
		const long long planeCount = *sizeZ * channels * *sizeT;
		planesSoFar += planeCount;
		if (planeCount > mostPlanes || planesSoFar > mostPlanes)
			return KXBase::Failure(imageName(index) + " has more planes than a reader takes");

		// Planes by (t, c, z); each TiffData maps a run of them, in the dimension order, to pages.
		const std::string order = pixels.attribute("DimensionOrder").as_string("XYZCT");
		if (order.size() != 5 || order.substr(0, 2) != "XY")
			return KXBase::Failure(imageName(index) + "'s dimension order \"" + order + "\" is not one of OME's");
		const long long sizes[3] = { *sizeZ, channels, *sizeT };
		auto axis = [&](char name) { return name == 'Z' ? 0 : name == 'C' ? 1
										  : 2; };
		const int fast = axis(order[2]), middle = axis(order[3]), slow = axis(order[4]);
		// The three axes must differ, or coordinates() would leave an element of `at` unset.
		if (fast == middle || middle == slow || fast == slow)
			return KXBase::Failure(imageName(index) + "'s dimension order \"" + order + "\" is not one of OME's");
		// With order XYZCT and sizes 5, 2, 3, sequence 17 gives z = 17 % 5 = 2, c = 3 % 2 = 1 and
		// t = 3 / 2 = 1. The slowest axis needs no modulo while the sequence stays below
		// planeCount.
		auto coordinates = [&](long long sequence) {
			long long at[3];
			at[fast] = sequence % sizes[fast];
			at[middle] = sequence / sizes[fast] % sizes[middle];
			at[slow] = sequence / sizes[fast] / sizes[middle];
			return std::tuple(at[0], at[1], at[2]);
		};
		// Inverse of coordinates(): z 2, c 1, t 1 gives 2 + 5 * (1 + 2 * 1) = 17.
		auto sequenceOf = [&](long long z, long long c, long long t) {
			const long long at[3] = { z, c, t };
			return at[fast] + sizes[fast] * (at[middle] + sizes[middle] * at[slow]);
		};
		std::map<long long, std::uint32_t> pages; // by sequence
		const auto tiffData = children(pixels, "TiffData");
		if (tiffData.empty()) {
			for (long long s = 0; s < planeCount; ++s)
				pages[s] = nextPage + static_cast<std::uint32_t>(s);
			nextPage += static_cast<std::uint32_t>(planeCount);
		}
		for (const pugi::xml_node &data : tiffData) {
			// The mere presence of FileName is enough to refuse, whatever file it names.
			if (child(data, "UUID").attribute("FileName"))
				return KXBase::Failure(imageName(index) + " has planes in other files, which are not read");
			const auto page = integerAttribute(data, "IFD", 0, 0, 0xFFFFFFFELL);
			const auto firstZ = integerAttribute(data, "FirstZ", 0, 0, *sizeZ - 1);
			const auto firstC = integerAttribute(data, "FirstC", 0, 0, channels - 1);
			const auto firstT = integerAttribute(data, "FirstT", 0, 0, *sizeT - 1);
			if (!page || !firstZ || !firstC || !firstT)
				return KXBase::Failure(imageName(index) + " has a TiffData out of range");
			const long long first = sequenceOf(*firstZ, *firstC, *firstT);
			const bool pageGiven = data.attribute("IFD");
			// Without PlaneCount, a TiffData that gives an IFD covers one plane, and one that
			// gives none covers the rest: from sequence 10 of 30, that is 20 planes. A larger
			// explicit count is refused.
			const auto count = integerAttribute(data, "PlaneCount", pageGiven ? 1 : planeCount - first, 1, planeCount - first);
			// The last page is page + count - 1, so this bound keeps it within 32 bits.
			if (!count || *page + *count > 0xFFFFFFFFLL)
				return KXBase::Failure(imageName(index) + " has a TiffData whose planes lie beyond its sizes");
			// Where runs overlap, the later TiffData wins. Planes that no run covers are left out
			// of the result.
			for (long long k = 0; k < *count; ++k)
				pages[first + k] = static_cast<std::uint32_t>(*page + k);
		}
		std::map<std::tuple<long long, long long, long long>, pugi::xml_node> planeElements;
		for (const pugi::xml_node &plane : children(pixels, "Plane")) {
			const auto z = integerAttribute(plane, "TheZ", 0, 0, *sizeZ - 1), c = integerAttribute(plane, "TheC", 0, 0, channels - 1),
				   t = integerAttribute(plane, "TheT", 0, 0, *sizeT - 1);
			if (!z || !c || !t)
				return KXBase::Failure(imageName(index) + " has a Plane beyond its sizes");
			// Keyed by (z, c, t), unlike `ordered` below. For duplicate Plane elements the first
			// one is kept.
			planeElements.emplace(std::tuple(*z, *c, *t), plane);
		}
		// Sorting by this key makes the output order independent of the dimension order: z runs
		// fastest, then c, then t.
		std::map<std::tuple<long long, long long, long long>, DatasetDescription::Plane> ordered; // by t, c, z
		for (const auto &[sequence, page] : pages) {
			const auto [z, c, t] = coordinates(sequence);
			DatasetDescription::Plane plane;
			plane.z = static_cast<int>(z);
			plane.c = static_cast<int>(c);
			plane.t = static_cast<int>(t);
			plane.page = page;
			// A Plane element is optional and supplies positions only; it never adds a plane.
			if (const auto element = planeElements.find({ z, c, t }); element != planeElements.end()) {
				plane.positionX = lengthAttribute(element->second, "PositionX");
				plane.positionY = lengthAttribute(element->second, "PositionY");
				plane.positionZ = lengthAttribute(element->second, "PositionZ");
			}
			ordered.emplace(std::tuple(t, c, z), plane);
		}
		for (auto &[key, plane] : ordered)
			image.planes.push_back(plane);
		description.images.push_back(std::move(image));
	}
	return description;
}

} // namespace KXProcessingKit
