/*
 * Compresses rows of pixels into a JPEG in memory by driving libjpeg directly. encodeJpeg gathers
 * the metadata markers, installs its own error handler and a destination backed by a byte vector,
 * then hands over to compress. That sets the parameters, writes the markers and feeds the rows,
 * while libjpeg calls back to start, extend and trim the vector. An error raised there jumps back
 * into compress, and the caller gets nothing instead of bytes.
 */
#include "DirectEncoding.h"
#include "Log.h"

#include <OpenImageIO/tiffutils.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <string>

#include <jpeglib.h>

namespace KXMediaKit {

namespace {

constexpr std::string_view logCategory = "JpegEncoding";

/// The output grows by this much at a time, into room reserved up front.
constexpr std::size_t outputStep = 65536;

// libjpeg sees only base. It must stay the first member, so that its address can be cast back to
// the whole struct to reach the jump buffer.
struct ErrorManager {
	jpeg_error_mgr base;
	std::jmp_buf jump;
};

// Replaces libjpeg's default handler, which would end the process. libjpeg requires that it not
// return, so it jumps to the setjmp in compress.
[[noreturn]] void failWithMessage(j_common_ptr info)
{
	char message[JMSG_LENGTH_MAX];
	info->err->format_message(info, message);
	Log::error(logCategory, "libjpeg: ", message);
	std::longjmp(reinterpret_cast<ErrorManager *>(info->err)->jump, 1);
}

void ignoreMessage(j_common_ptr) {}

// base comes first for the same cast as in ErrorManager.
struct Destination {
	jpeg_destination_mgr base;
	std::vector<unsigned char> *bytes;
};

// Adds one step of room behind the bytes already written. resize may move the storage, so the
// write pointer is taken afresh: with 65536 bytes used, the vector becomes 131072 long and writing
// goes on at offset 65536.
void grow(j_compress_ptr info)
{
	auto &destination = *reinterpret_cast<Destination *>(info->dest);
	const std::size_t used = destination.bytes->size() - destination.base.free_in_buffer;
	destination.bytes->resize(used + outputStep);
	destination.base.next_output_byte = destination.bytes->data() + used;
	destination.base.free_in_buffer = outputStep;
}

void startDestination(j_compress_ptr info)
{
	reinterpret_cast<Destination *>(info->dest)->bytes->clear();
	// grow subtracts this from the size, now zero, so a leftover count would wrap around.
	info->dest->free_in_buffer = 0;
	grow(info);
}

boolean emptyDestination(j_compress_ptr info)
{
	// libjpeg calls this with the whole buffer full.
	info->dest->free_in_buffer = 0;
	grow(info);
	// FALSE would ask libjpeg to suspend instead of going on.
	return TRUE;
}

void finishDestination(j_compress_ptr info)
{
	auto &destination = *reinterpret_cast<Destination *>(info->dest);
	// Drops the unwritten tail: 131072 bytes with 65000 still free become 66072.
	destination.bytes->resize(destination.bytes->size() - destination.base.free_in_buffer);
}

J_COLOR_SPACE colourSpace(PixelOrder order)
{
	switch (order) {
	case PixelOrder::rgb:
		return JCS_RGB;
	case PixelOrder::rgba:
	case PixelOrder::rgbx:
		// The fourth byte is skipped as padding, so alpha has no effect on the colours.
		return JCS_EXT_RGBX;
	case PixelOrder::bgra:
	case PixelOrder::bgrx:
		return JCS_EXT_BGRX;
	}
	return JCS_RGB;
}

/// The luma's sampling factors for a "jpeg:subsampling" value; chroma stays at one.
std::pair<int, int> lumaSampling(const std::string &subsampling)
{
	if (subsampling == "4:2:0")
		return { 2, 2 };
	if (subsampling == "4:2:2")
		return { 2, 1 };
	if (subsampling == "4:1:1")
		return { 4, 1 };
	// Any other value, or none, keeps chroma at full resolution.
	return { 1, 1 };
}

/// The markers before the image, in the order the image library's writer puts them.
struct Markers {
	std::string comment;
	std::vector<char> exif;
	std::vector<char> iptc;
	std::string xmp;
};

Markers markers(const OIIO::ImageSpec &imageSpec)
{
	Markers result;
	result.comment = imageSpec.get_string_attribute("ImageDescription");
	// encode_exif appends to this six-byte header, so a size still at six means there is nothing
	// to write.
	result.exif = { 'E', 'x', 'i', 'f', 0, 0 };
	OIIO::encode_exif(imageSpec, result.exif);
	std::vector<char> iim;
	OIIO::encode_iptc_iim(imageSpec, iim);
	if (!iim.empty()) {
		// A Photoshop resource block: signature, IPTC resource 0x0404, empty name, size, data
		// (unpadded, as the image library's writer leaves it).
		const std::string head("Photoshop 3.0\0008BIM\004\004\0\0", 22);
		result.iptc.assign(head.begin(), head.end());
		// Big-endian, as the block requires: a size of 300 gives 0, 0, 1, 44.
		for (int shift = 24; shift >= 0; shift -= 8)
			result.iptc.push_back(char(iim.size() >> shift));
		result.iptc.insert(result.iptc.end(), iim.begin(), iim.end());
	}
	const std::string xmp = OIIO::encode_xmp(imageSpec, true);
	// The length 29 takes in the literal's terminating zero, which separates the identifier from
	// the packet.
	if (!xmp.empty())
		result.xmp = std::string("http://ns.adobe.com/xap/1.0/", 29) + xmp;
	return result;
}

void setDensity(jpeg_compress_struct &info, const OIIO::ImageSpec &imageSpec)
{
	const std::string unit = imageSpec.get_string_attribute("ResolutionUnit");
	const bool inches = unit == "in" || unit == "inch";
	if (!inches && unit != "cm")
		return;
	// The density fields are 16 bits wide: 72.4 becomes 72, and a missing XResolution, read as 0,
	// becomes 1.
	const auto density = [](float value) { return UINT16(std::clamp(std::lround(value), 1L, 65535L)); };
	const float across = imageSpec.get_float_attribute("XResolution");
	info.density_unit = inches ? 1 : 2;
	info.X_density = density(across);
	info.Y_density = density(imageSpec.get_float_attribute("YResolution", across));
}

/// Runs the compression. No object with a destructor lives here: the error handler jumps out.
bool compress(jpeg_compress_struct &info, ErrorManager &errors, const ImageRows &rows, const Markers &markers,
	      const OIIO::ImageSpec &imageSpec)
{
	if (setjmp(errors.jump))
		return false;
	info.image_width = JDIMENSION(rows.width);
	info.image_height = JDIMENSION(rows.height);
	info.input_components = int(pixelSize(rows.order));
	info.in_color_space = colourSpace(rows.order);
	// Needs the input colour space set above, and resets quality, sampling and density, so those
	// must follow it.
	jpeg_set_defaults(&info);
	const auto [compression, quality] = imageSpec.decode_compression_metadata("jpeg", 98);
	jpeg_set_quality(&info, std::clamp(quality, 1, 100), TRUE);
	if (imageSpec.get_int_attribute("jpeg:progressive"))
		jpeg_simple_progression(&info);
	// Overrides the defaults, which would halve chroma both ways even when no subsampling was
	// asked for.
	const auto [across, down] = lumaSampling(imageSpec.get_string_attribute("jpeg:subsampling"));
	info.comp_info[0].h_samp_factor = across;
	info.comp_info[0].v_samp_factor = down;
	for (int c = 1; c < info.num_components; ++c)
		info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
	setDensity(info, imageSpec);

	// Markers are accepted only between this call and the first scanline.
	jpeg_start_compress(&info, TRUE);
	if (!markers.comment.empty())
		jpeg_write_marker(&info, JPEG_COM, reinterpret_cast<const JOCTET *>(markers.comment.c_str()),
				  unsigned(markers.comment.size() + 1));
	// A marker's 16-bit length counts its own two bytes, leaving 65533 for data; a larger block is
	// left out and the image still written.
	if (markers.exif.size() > 6 && markers.exif.size() < 65534)
		jpeg_write_marker(&info, JPEG_APP0 + 1, reinterpret_cast<const JOCTET *>(markers.exif.data()),
				  unsigned(markers.exif.size()));
	if (!markers.iptc.empty() && markers.iptc.size() < 65534)
		jpeg_write_marker(&info, JPEG_APP0 + 13, reinterpret_cast<const JOCTET *>(markers.iptc.data()),
				  unsigned(markers.iptc.size()));
	if (!markers.xmp.empty() && markers.xmp.size() < 65534)
		jpeg_write_marker(&info, JPEG_APP0 + 1, reinterpret_cast<const JOCTET *>(markers.xmp.data()),
				  unsigned(markers.xmp.size()));

	// Straight from the stored rows: the colour converter reads BGRX itself.
	constexpr int batch = 16;
	JSAMPROW pointers[batch];
	while (info.next_scanline < info.image_height) {
		// libjpeg advances next_scanline itself, so 40 rows go in as 16, 16 and 8.
		const int first = int(info.next_scanline);
		const int count = std::min(batch, rows.height - first);
		for (int i = 0; i < count; ++i)
			pointers[i] = const_cast<JSAMPROW>(rows.row(first + i));
		jpeg_write_scanlines(&info, pointers, JDIMENSION(count));
	}
	// Flushes the last data and calls finishDestination, so the vector has its true length only
	// after this.
	jpeg_finish_compress(&info);
	return true;
}

} // namespace

/// Any thread.
std::optional<std::vector<unsigned char>> encodeJpeg(const ImageRows &rows, const OIIO::ImageSpec &imageSpec,
						     std::size_t reserve)
{
	std::vector<unsigned char> bytes;
	bytes.reserve(reserve);
	const Markers before = markers(imageSpec);

	jpeg_compress_struct info{};
	ErrorManager errors{};
	info.err = jpeg_std_error(&errors.base);
	errors.base.error_exit = failWithMessage;
	errors.base.output_message = ignoreMessage;
	// Clears the struct apart from a few fields such as err, so the error handler is set before it
	// and dest after.
	jpeg_create_compress(&info);
	Destination destination{};
	destination.base.init_destination = startDestination;
	destination.base.empty_output_buffer = emptyDestination;
	destination.base.term_destination = finishDestination;
	destination.bytes = &bytes;
	info.dest = &destination.base;

	const bool done = compress(info, errors, rows, before, imageSpec);
	// Needed after failure as well as success, since libjpeg's own memory is freed only here.
	jpeg_destroy_compress(&info);
	if (!done)
		return std::nullopt;
	return bytes;
}

} // namespace KXMediaKit
