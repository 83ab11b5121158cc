// The built-in path's PNG and JPEG saves: the settings and metadata resolved from the save's
// attributes as the image library's container and writers resolved them, for the encoders
// that the image codecs plugin uses too.
#include "BuiltInCodecs.h"

#include "ExifBlock.h"
#include "encoders/DirectEncoding.h"
#include "image/ImageAttributes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace KXMediaKit::BuiltInCodecs {

namespace {

template<typename T>
bool holds(const ImagePlugin::AttributeValue &value)
{
	return std::holds_alternative<T>(value);
}

/// The text chunks and time of a PNG: every text attribute under the name PNG readers know it
/// by, a DateTime in EXIF form as the modification time instead.
void addTexts(PngSettings &settings, const ImagePlugin::Attributes &attributes)
{
	for (const auto &[attributeName, value] : attributes) {
		const auto *text = std::get_if<std::string>(&value);
		if (!text)
			continue;
		std::string name = attributeName;
		if (sameAttributeName(name, "planarconfig") || sameAttributeName(name, "compression") ||
		    sameAttributeName(name, "ResolutionUnit"))
			continue;
		if (sameAttributeName(name, "DateTime")) {
			PngTime time{};
			if (std::sscanf(text->c_str(), "%4d:%02d:%02d %2d:%02d:%02d", &time.year, &time.month, &time.day,
					&time.hour, &time.minute, &time.second) == 6) {
				settings.time = time;
				continue;
			}
		}
		if (sameAttributeName(name, "Artist"))
			name = "Author";
		else if (sameAttributeName(name, "name") || sameAttributeName(name, "DocumentName"))
			name = "Title";
		else if (sameAttributeName(name, "description") || sameAttributeName(name, "ImageDescription"))
			name = "Description";
		settings.texts.push_back({ std::move(name), *text });
	}
}

PngSettings pngSettings(const ImagePlugin::Attributes &attributes)
{
	PngSettings settings;
	settings.compressionLevel = intAttribute(attributes, "png:compressionLevel", 6);
	settings.filter = intAttribute(attributes, "png:filter", 0);
	addTexts(settings, attributes);
	const std::string unit = textAttribute(attributes, "ResolutionUnit");
	const double perMetreOfUnit = unit == "cm" ? 100 : unit == "in" || unit == "inch" ? 100 / 2.54
											  : 0;
	if (perMetreOfUnit != 0) {
		const float across = floatAttribute(attributes, "XResolution");
		const auto perMetre = [&](float value) { return std::uint32_t(std::lround(double(value) * perMetreOfUnit)); };
		settings.pixelsPerMetre = std::pair{ perMetre(across), perMetre(floatAttribute(attributes, "YResolution", across)) };
	}
	return settings;
}

/// The attributes our JPEG writer has a place for, with the type each must have. Any other
/// would go into EXIF, IPTC or XMP through the image library's encoders.
bool jpegWritable(const std::string &name, const ImagePlugin::AttributeValue &value)
{
	if (name == "CompressionQuality" || name == "oiio:UnassociatedAlpha")
		return holds<int>(value);
	if (name == "jpeg:subsampling" || name == "ResolutionUnit")
		return holds<std::string>(value);
	if (name == "XResolution" || name == "YResolution" || name == "PixelAspectRatio")
		return holds<float>(value);
	// An empty description gets a broken IPTC record from the image library; not ours to copy.
	if (name == "ImageDescription")
		return holds<std::string>(value) && !std::get<std::string>(value).empty();
	return false;
}

/// The IPTC caption in a Photoshop resource block, as the image library's writer puts it.
std::vector<char> iptcCaption(const std::string &caption)
{
	const std::string head("Photoshop 3.0\0008BIM\004\004\0\0", 22);
	std::vector<char> block(head.begin(), head.end());
	const std::size_t size = std::min<std::size_t>(caption.size(), 0xFFFE);
	const std::size_t recordSize = 5 + size;
	for (int shift = 24; shift >= 0; shift -= 8)
		block.push_back(char((recordSize >> shift) & 0xFF));
	block.insert(block.end(), { char(0x1C), char(0x02), char(120), char(size >> 8), char(size & 0xFF) });
	block.insert(block.end(), caption.begin(), caption.begin() + std::ptrdiff_t(size));
	return block;
}

std::optional<JpegSettings> jpegSettings(const ImagePlugin::Attributes &attributes)
{
	if (!std::ranges::all_of(attributes, [](const auto &attribute) { return jpegWritable(attribute.first, attribute.second); }))
		return std::nullopt;
	JpegSettings settings;
	settings.quality = intAttribute(attributes, "CompressionQuality", 98);
	settings.subsampling = textAttribute(attributes, "jpeg:subsampling");
	const std::string unit = textAttribute(attributes, "ResolutionUnit");
	const bool inches = unit == "in" || unit == "inch";
	if (inches || unit == "cm") {
		settings.densityUnit = inches ? 1 : 2;
		settings.xDensity = floatAttribute(attributes, "XResolution");
		settings.yDensity = floatAttribute(attributes, "YResolution", settings.xDensity);
	}
	std::vector<ExifField> fields;
	for (const auto &[name, value] : attributes) {
		if (name == "ImageDescription")
			fields.push_back({ ExifTag::imageDescription, std::get<std::string>(value), 0 });
		else if (name == "XResolution")
			fields.push_back({ ExifTag::xResolution, {}, std::get<float>(value) });
		else if (name == "YResolution")
			fields.push_back({ ExifTag::yResolution, {}, std::get<float>(value) });
	}
	settings.markers.exif = writeExif(fields);
	settings.markers.comment = textAttribute(attributes, "ImageDescription");
	if (!settings.markers.comment.empty())
		settings.markers.iptc = iptcCaption(settings.markers.comment);
	return settings;
}

} // namespace

/// Any thread.
EncodeResult encode(const ImagePlugin::EncodeRequest &request)
{
	const ImagePlugin::Attributes attributes = collapsed(request.attributes);
	std::optional<std::vector<unsigned char>> bytes;
	if (request.type == BitmapFileType::png) {
		bytes = KXMediaKit::encodePng(request.rows, pngSettings(attributes), request.reserve);
	} else if (request.type == BitmapFileType::jpeg) {
		const auto settings = jpegSettings(attributes);
		if (!settings)
			return HandOver{};
		bytes = encodeJpeg(request.rows, *settings, request.reserve);
	} else {
		return HandOver{};
	}
	if (!bytes)
		return Failed{};
	return std::move(*bytes);
}

/// Any thread.
bool encodePng(const ImagePlugin::EncodeRequest &request, const ByteSink &sink)
{
	return KXMediaKit::encodePng(request.rows, pngSettings(collapsed(request.attributes)), sink);
}

} // namespace KXMediaKit::BuiltInCodecs
