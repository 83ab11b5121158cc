// The built-in path's JPEG reader: libjpeg with the defaults, attributes and density rules of the
// image library's JPEG reader, for the three-component files whose metadata our own EXIF and
// IPTC readers understand.
#include "BuiltInCodecs.h"

#include "ExifBlock.h"
#include "Log.h"
#include "encoders/JpegErrors.h"
#include "image/ImageAttributes.h"

#include <KXMediaKit/ImageLimits.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

namespace KXMediaKit::BuiltInCodecs {

namespace {

constexpr std::string_view logCategory = "JpegDecoding";

/// A marker's data as the C string a reader compares it with; nothing when no zero ends it
/// inside the marker (such a comparison would read past it).
std::optional<std::string_view> markerName(const jpeg_saved_marker_ptr marker)
{
	const auto *data = reinterpret_cast<const char *>(marker->data);
	const void *zero = std::memchr(data, 0, marker->data_length);
	if (!zero)
		return std::nullopt;
	return std::string_view(data, std::size_t(static_cast<const char *>(zero) - data));
}

/// Bytes as the text the image library keeps of them: up to the first zero, as a C string.
std::string upToZero(std::span<const std::uint8_t> bytes)
{
	return std::string(bytes.begin(), std::ranges::find(bytes, std::uint8_t(0)));
}

/// The "jpeg:subsampling" value of the sampling factors, empty for others.
std::string subsampling(const jpeg_decompress_struct &info)
{
	const jpeg_component_info *c = info.comp_info;
	if (c[1].h_samp_factor != 1 || c[1].v_samp_factor != 1 || c[2].h_samp_factor != 1 || c[2].v_samp_factor != 1)
		return {};
	const int across = c[0].h_samp_factor, down = c[0].v_samp_factor;
	if (across == 1 && down == 1)
		return "4:4:4";
	if (across == 2 && down == 1)
		return "4:2:2";
	if (across == 2 && down == 2)
		return "4:2:0";
	if (across == 4 && down == 1)
		return "4:1:1";
	return {};
}

/// What the saved markers are to our readers.
enum class Markers {
	/// Read, as the image library's reader reads them.
	read,
	/// Sound, with something only the image library's reader reads.
	handOver,
	/// Its reader would read past a marker's end (the 2.4 IPTC reader trusts the block's size,
	/// the EXIF reader its header, the name comparisons a terminating zero): refused.
	malformed,
};

/// The IPTC records of a Photoshop resource block: the caption as "IPTC:Caption" (and as the
/// description if there is none yet).
Markers readIptc(std::span<const std::uint8_t> block, ImagePlugin::Attributes &attributes)
{
	// "Photoshop 3.0\0", "8BIM", the resource type, a name and size the reader skips but for
	// the size's two low bytes.
	constexpr std::size_t recordsStart = 26;
	if (block.size() < 20)
		return Markers::malformed;
	if (std::memcmp(block.data() + 14, "8BIM", 4) != 0 || ((block[18] << 8) | block[19]) != 0x0404)
		return Markers::read;
	if (block.size() < recordsStart)
		return Markers::malformed;
	std::size_t length = (std::size_t(block[24]) << 8) | block[25];
	if (length > block.size() - recordsStart)
		return Markers::malformed;
	std::span<const std::uint8_t> records = block.subspan(recordsStart, length);
	while (records.size() >= 5 && records[0] == 0x1C && (records[1] == 0x02 || records[1] == 0x01)) {
		const std::size_t size = std::min<std::size_t>((std::size_t(records[3]) << 8) | records[4], records.size() - 5);
		if (records[1] == 0x02) {
			if (records[2] != 120)
				return Markers::handOver;
			std::string caption = upToZero(records.subspan(5, size));
			if (!findAttribute(attributes, "ImageDescription"))
				setAttribute(attributes, "ImageDescription", caption);
			setAttribute(attributes, "IPTC:Caption", std::move(caption));
		}
		records = records.subspan(5 + size);
	}
	return Markers::read;
}

/// The attributes of the saved markers, in the image library's reader's order. Every marker is
/// looked at: one left to the image library's reader does not hide a malformed one after it.
Markers markerAttributes(const jpeg_decompress_struct &info, ImagePlugin::Attributes &attributes)
{
	Markers verdict = Markers::read;
	for (jpeg_saved_marker_ptr marker = info.marker_list; marker; marker = marker->next) {
		const std::span<const std::uint8_t> data(marker->data, marker->data_length);
		if (marker->marker == JPEG_COM) {
			// The comment is the description unless one came before it.
			const auto *description = findAttribute(attributes, "ImageDescription");
			if (!description || !std::holds_alternative<std::string>(*description))
				setAttribute(attributes, "ImageDescription", upToZero(data));
			continue;
		}
		if (marker->marker != JPEG_APP0 + 1 && marker->marker != JPEG_APP0 + 2 && marker->marker != JPEG_APP0 + 13)
			continue;
		// An empty segment names nothing for us to read (see hasEmptyNamedSegment()).
		if (data.empty())
			continue;
		const auto name = markerName(marker);
		if (!name)
			return Markers::malformed;
		if (marker->marker == JPEG_APP0 + 1 && *name == "Exif") {
			if (data.size() < 6 + 8)
				return Markers::malformed;
			const auto fields = readExif(data.subspan(6));
			if (!fields) {
				verdict = Markers::handOver;
				continue;
			}
			for (const ExifField &field : *fields) {
				const char *fieldName = field.tag == ExifTag::imageDescription ? "ImageDescription"
							: field.tag == ExifTag::xResolution    ? "XResolution"
											       : "YResolution";
				if (findAttribute(attributes, fieldName))
					continue;
				if (field.tag == ExifTag::imageDescription)
					setAttribute(attributes, fieldName, field.text);
				else
					setAttribute(attributes, fieldName, field.number);
			}
		} else if (marker->marker == JPEG_APP0 + 1 && *name == "http://ns.adobe.com/xap/1.0/") {
			verdict = Markers::handOver;
		} else if (marker->marker == JPEG_APP0 + 2 && *name == "ICC_PROFILE") {
			verdict = Markers::handOver;
		} else if (marker->marker == JPEG_APP0 + 13 && *name == "Photoshop 3.0") {
			const Markers iptc = readIptc(data, attributes);
			if (iptc == Markers::malformed)
				return iptc;
			if (iptc == Markers::handOver)
				verdict = iptc;
		}
	}
	return verdict;
}

/// The density fields' attributes, read after the markers as the image library's reader does.
void densityAttributes(const jpeg_decompress_struct &info, ImagePlugin::Attributes &attributes)
{
	float across = floatAttribute(attributes, "XResolution");
	float down = floatAttribute(attributes, "YResolution");
	if (info.X_density && info.Y_density) {
		across = float(info.X_density);
		down = float(info.Y_density);
		// A density of 1 only gives the pixels' aspect, and leaves the EXIF resolution alone.
		if (across > 1 && down > 1) {
			setAttribute(attributes, "XResolution", across);
			setAttribute(attributes, "YResolution", down);
		}
	}
	if (across != 0 && down != 0) {
		// Across over down, as the image library (and other programs) take it.
		if (const float aspect = across / down; aspect != 1.0f)
			setAttribute(attributes, "PixelAspectRatio", aspect);
		if (std::ranges::any_of(attributes, [](const auto &attribute) { return attribute.first == "XResolution"; })) {
			if (info.density_unit == 0)
				setAttribute(attributes, "ResolutionUnit", std::string("none"));
			else if (info.density_unit == 1)
				setAttribute(attributes, "ResolutionUnit", std::string("in"));
			else if (info.density_unit == 2)
				setAttribute(attributes, "ResolutionUnit", std::string("cm"));
		}
	}
}

/// Stops a decoding past the scan limit: every scan is a pass over the whole picture. The file's
/// markers were counted before; this holds for what the decoder itself finds.
void limitScans(j_common_ptr common)
{
	const auto *info = reinterpret_cast<j_decompress_ptr>(common);
	if (info->input_scan_number > int(ImageLimits::maximumJpegScans)) {
		Log::info(logCategory, "refused: more than ", ImageLimits::maximumJpegScans, " scans");
		std::longjmp(reinterpret_cast<JpegErrors *>(common->err)->jump, 1);
	}
}

/// Whether an APP1, APP2 or APP13 segment is empty. Our reader passes it by, as other programs do;
/// the image library's reader compares its name past its end, so such a file is never handed over.
bool hasEmptyNamedSegment(const jpeg_decompress_struct &info)
{
	for (jpeg_saved_marker_ptr marker = info.marker_list; marker; marker = marker->next) {
		if (marker->data_length == 0 &&
		    (marker->marker == JPEG_APP0 + 1 || marker->marker == JPEG_APP0 + 2 || marker->marker == JPEG_APP0 + 13))
			return true;
	}
	return false;
}

/// What a decoding makes, kept by the caller: libjpeg's error handler jumps out of it.
struct Reading {
	DecodeResult result = Failed{};
	ImagePlugin::Attributes attributes;
	std::vector<std::uint8_t> pixels;
};

/// Runs the decoding. No object with a destructor lives here while libjpeg reads: its error
/// handler jumps out.
void decodeWith(jpeg_decompress_struct &info, JpegErrors &errors, const ImagePlugin::DecodeRequest &request,
		Reading &reading)
{
	if (setjmp(errors.jump))
		return;
	jpeg_mem_src(&info, request.fileData.data(), static_cast<unsigned long>(request.fileData.size()));
	for (int marker = 0; marker < 16; ++marker)
		jpeg_save_markers(&info, JPEG_APP0 + marker, 0xFFFF);
	jpeg_save_markers(&info, JPEG_COM, 0xFFFF);
	if (jpeg_read_header(&info, FALSE) != JPEG_HEADER_OK)
		return;
	// Grey, CMYK and other component counts are left to the image library's reader, unless its
	// metadata would take it past a segment's end.
	if (info.num_components != 3 || (info.jpeg_color_space != JCS_YCbCr && info.jpeg_color_space != JCS_RGB)) {
		if (markerAttributes(info, reading.attributes) == Markers::malformed || hasEmptyNamedSegment(info))
			Log::info(logCategory, "refused: a metadata segment runs past its end or is empty");
		else
			reading.result = HandOver{};
		return;
	}
	setAttribute(reading.attributes, "oiio:ColorSpace", std::string("sRGB"));
	if (const std::string sampling = subsampling(info); !sampling.empty())
		setAttribute(reading.attributes, "jpeg:subsampling", sampling);
	const Markers markers = markerAttributes(info, reading.attributes);
	if (markers == Markers::malformed) {
		Log::info(logCategory, "refused: a metadata segment runs past its end");
		return;
	}
	if (markers == Markers::handOver) {
		if (hasEmptyNamedSegment(info))
			Log::info(logCategory, "refused: an empty metadata segment beside one only the image library reads");
		else
			reading.result = HandOver{};
		return;
	}
	densityAttributes(info, reading.attributes);
	// The size is checked before anything is allocated for the pixels.
	const std::uint64_t pixelCount = std::uint64_t(info.image_width) * info.image_height;
	if (pixelCount == 0 || pixelCount > request.maxPixelCount) {
		Log::info(logCategory, "refused ", info.image_width, "x", info.image_height);
		return;
	}
	info.out_color_space = JCS_RGB;
	jpeg_start_decompress(&info);
	if (info.output_components != 3)
		return;
	const std::size_t rowBytes = std::size_t(info.output_width) * 3;
	reading.pixels.resize(rowBytes * info.output_height);
	while (info.output_scanline < info.output_height) {
		JSAMPROW row = reading.pixels.data() + rowBytes * info.output_scanline;
		jpeg_read_scanlines(&info, &row, 1);
	}
	// The image library's reader stops at the last row; what follows it is not read.
	jpeg_abort_decompress(&info);
	reading.result = ImagePlugin::Decoded{ int(info.output_width), int(info.output_height), 3, {}, {}, {}, {}, 0, 0 };
}

} // namespace

/// Any thread.
DecodeResult decodeJpeg(const ImagePlugin::DecodeRequest &request)
{
	jpeg_decompress_struct info{};
	JpegErrors errors{};
	info.err = errors.install([](const char *message) { Log::info(logCategory, "libjpeg: ", message); });
	jpeg_create_decompress(&info);
	jpeg_progress_mgr progress{};
	progress.progress_monitor = limitScans;
	info.progress = &progress;
	Reading reading;
	decodeWith(info, errors, request, reading);
	jpeg_destroy_decompress(&info);
	if (auto *decoded = std::get_if<ImagePlugin::Decoded>(&reading.result)) {
		decoded->pixels = std::move(reading.pixels);
		decoded->attributes = std::move(reading.attributes);
		takeDescriptionAndResolution(*decoded);
	}
	return std::move(reading.result);
}

} // namespace KXMediaKit::BuiltInCodecs
