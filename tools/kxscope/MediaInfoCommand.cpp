/*
 * Describes one picture, as a JSON event and as indented text. The picture is loaded once; its
 * size, scale and metadata, with the info part of its file name, fill the event, and the text is
 * then built from the same values. Members without a value stay in the event as null, so its shape
 * does not depend on the picture. Text that comes from the file or its name passes through
 * visibleText() on its way to the terminal, but goes into the event unchanged.
 */
#include "MediaInfoCommand.h"

#include "Failure.h"
#include "MediaCommand.h"
#include "MicroscopeScale.h"
#include "VisibleText.h"

#include <KXMediaKit/Image.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace kxscope {

namespace {

/// The info text of a saved picture's name, "yyyyMMddHHmmss.SSS_INFO.png"; nothing for a name
/// of another form.
std::optional<std::string> infoOfName(const std::filesystem::path &file)
{
	// Fourteen digits, a dot at index 14 and three more digits make 18 characters; the underscore
	// follows at index 18.
	constexpr std::size_t timestampLength = 18;
	const std::string stem = file.stem().string();
	// The length is tested first, which keeps the two index reads in range and demands at least
	// one character of info. For "20240131120000.123_Cell.png" the stem has 23 characters and the
	// result is "Cell".
	if (stem.size() <= timestampLength + 1 || stem[14] != '.' || stem[timestampLength] != '_')
		return std::nullopt;
	for (std::size_t i = 0; i < timestampLength; ++i) {
		if (i != 14 && (stem[i] < '0' || stem[i] > '9'))
			return std::nullopt;
	}
	return stem.substr(timestampLength + 1);
}

Json metadataJson(const KXMediaKit::Image::Metadata &metadata)
{
	Json object = Json::object();
	// A metadata value may hold one of several types; the generic lambda lets each convert to JSON
	// as its own type, so numbers are not turned into strings.
	for (const auto &[name, value] : metadata)
		std::visit([&object, &name](const auto &member) { object[name] = member; }, value);
	return object;
}

} // namespace

void addMediaInfoCommand(MediaCommand &media)
{
	auto options = std::make_shared<MediaInfoOptions>();
	auto &info = media.add("info", "a picture's type, size, scale and metadata",
			       [options] { runMediaInfo(*options, JsonOutput(options->json)); });
	info.add_option("FILE", options->file, "the picture")->required();
	info.add_flag("--json", options->json, "print one JSON object");
}

/// Main thread.
void runMediaInfo(const MediaInfoOptions &options, const JsonOutput &output)
{
	// Made absolute before loading, so that the event, the text and the error message name the
	// same full path.
	const std::filesystem::path file = std::filesystem::absolute(options.file);
	const auto image = KXMediaKit::Image::loadExplaining(KXBase::URL::fileURL(file));
	if (!image)
		throw runFailure("not a readable picture (TIFF, BMP, GIF, JPEG, PNG, JPEG 2000 or WebP): " +
				 visibleText(file.string()) + ": " + image.error());
	const auto &scale = image->scale();
	const auto info = infoOfName(file);
	Json event{ { "event", "mediaInfo" },
		    { "path", file.string() },
		    { "type", image->fileType() },
		    { "width", image->width() },
		    { "height", image->height() },
		    { "pixelSizeMicrometres", pixelSizeJson(scale) },
		    { "pixelHeightMicrometres", scale ? Json(scale->pixelHeightMicrometres) : Json(nullptr) },
		    { "zoomPosition", scale && scale->zoomPosition ? Json(*scale->zoomPosition) : Json(nullptr) },
		    { "workingDistanceMillimetres",
		      scale && scale->workingDistanceMillimetres ? Json(*scale->workingDistanceMillimetres) : Json(nullptr) },
		    { "scaleLabel", scale && !scale->label.empty() ? Json(scale->label) : Json(nullptr) },
		    { "info", info ? Json(*info) : Json(nullptr) },
		    { "metadata", metadataJson(image->metadata()) } };
	// The file's own text is shown with its control characters visible: a description must not
	// drive the terminal or forge a line of output.
	std::string text = visibleText(file.string()) + "\n  type: " + image->fileType() + "\n  size: " + std::to_string(image->width()) +
			   "x" + std::to_string(image->height()) + "\n  scale: " + pixelSizeText(scale);
	const auto &metadata = image->metadata();
	// The reason for a refused scale is shown only when there is no scale. It is read from the
	// event, whose metadata object has the same keys as the map.
	if (const auto refused = metadata.find(std::string(KXMediaKit::ImageLimits::scaleRefusedKey));
	    !scale && refused != metadata.end())
		text += " (" + visibleText(JsonOutput::plain(event["metadata"][refused->first])) + ")";
	// The height is added to the text only when the pixels are not square; the event carries it
	// whenever there is a scale.
	if (scale && scale->pixelHeightMicrometres != scale->pixelWidthMicrometres)
		text += " across, " + JsonOutput::plain(scale->pixelHeightMicrometres) + " µm down";
	if (scale && scale->zoomPosition)
		text += ", zoom position " + std::to_string(*scale->zoomPosition);
	if (scale && scale->workingDistanceMillimetres)
		text += ", working distance " + JsonOutput::plain(*scale->workingDistanceMillimetres) + " mm";
	if (scale && !scale->label.empty())
		text += " (" + visibleText(scale->label) + ")";
	text += "\n  info: " + visibleText(info.value_or("-"));
	// Walking the event's copy lets plain() print values of any type, and the metadata appears in
	// the same order as in the JSON.
	for (const auto &[name, value] : event["metadata"].items())
		text += "\n  " + visibleText(name) + ": " + visibleText(JsonOutput::plain(value));
	output.emit(event, text);
}

} // namespace kxscope
