#include "DirectEncoding.h"
#include "JpegErrors.h"
#include "Log.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <span>
#include <string>
#include <thread>

#include <jpeglib.h>

namespace KXMediaKit {

namespace {

constexpr std::string_view logCategory = "JpegEncoding";

/// The output grows by this much at a time, into room reserved up front.
constexpr std::size_t outputStep = 65536;

struct Destination {
	jpeg_destination_mgr base;
	std::vector<unsigned char> *bytes;
};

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
	info->dest->free_in_buffer = 0;
	grow(info);
}

boolean emptyDestination(j_compress_ptr info)
{
	// libjpeg calls this with the whole buffer full.
	info->dest->free_in_buffer = 0;
	grow(info);
	return TRUE;
}

void finishDestination(j_compress_ptr info)
{
	auto &destination = *reinterpret_cast<Destination *>(info->dest);
	destination.bytes->resize(destination.bytes->size() - destination.base.free_in_buffer);
}

J_COLOR_SPACE colourSpace(PixelOrder order)
{
	switch (order) {
	case PixelOrder::rgb:
		return JCS_RGB;
	case PixelOrder::rgba:
	case PixelOrder::rgbx:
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
	return { 1, 1 };
}

void setDensity(jpeg_compress_struct &info, const JpegSettings &settings)
{
	if (settings.densityUnit != 1 && settings.densityUnit != 2)
		return;
	// A density the field cannot hold is left out, not clamped: a clamped one would read back as
	// another scale. (Our saves keep the exact scale in the description as well.)
	const auto fits = [](float value) { return std::isfinite(value) && std::lround(value) >= 1 && std::lround(value) <= 65535; };
	if (!fits(settings.xDensity) || !fits(settings.yDensity))
		return;
	info.density_unit = UINT8(settings.densityUnit);
	info.X_density = UINT16(std::lround(settings.xDensity));
	info.Y_density = UINT16(std::lround(settings.yDensity));
}

void writeMarkers(jpeg_compress_struct &info, const JpegMarkers &markers)
{
	if (!markers.comment.empty())
		jpeg_write_marker(&info, JPEG_COM, reinterpret_cast<const JOCTET *>(markers.comment.c_str()),
				  unsigned(markers.comment.size() + 1));
	if (markers.exif.size() > 6 && markers.exif.size() < 65534)
		jpeg_write_marker(&info, JPEG_APP0 + 1, reinterpret_cast<const JOCTET *>(markers.exif.data()),
				  unsigned(markers.exif.size()));
	if (!markers.iptc.empty() && markers.iptc.size() < 65534)
		jpeg_write_marker(&info, JPEG_APP0 + 13, reinterpret_cast<const JOCTET *>(markers.iptc.data()),
				  unsigned(markers.iptc.size()));
	if (!markers.xmp.empty() && markers.xmp.size() < 65534)
		jpeg_write_marker(&info, JPEG_APP0 + 1, reinterpret_cast<const JOCTET *>(markers.xmp.data()),
				  unsigned(markers.xmp.size()));
}

/// Rows of an image encoded as one JPEG of their own.
struct Band {
	const ImageRows &rows;
	int first;
	int count;
};

/// Runs the compression. No object with a destructor lives here: the error handler jumps out.
bool compress(jpeg_compress_struct &info, JpegErrors &errors, const Band &band, const JpegMarkers *markers,
	      const JpegSettings &settings)
{
	if (setjmp(errors.jump))
		return false;
	const ImageRows &rows = band.rows;
	info.image_width = JDIMENSION(rows.width);
	info.image_height = JDIMENSION(band.count);
	info.input_components = int(pixelSize(rows.order));
	info.in_color_space = colourSpace(rows.order);
	jpeg_set_defaults(&info);
	jpeg_set_quality(&info, std::clamp(settings.quality, 1, 100), TRUE);
	if (settings.progressive)
		jpeg_simple_progression(&info);
	const auto [across, down] = lumaSampling(settings.subsampling);
	info.comp_info[0].h_samp_factor = across;
	info.comp_info[0].v_samp_factor = down;
	for (int c = 1; c < info.num_components; ++c)
		info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
	setDensity(info, settings);

	jpeg_start_compress(&info, TRUE);
	if (markers)
		writeMarkers(info, *markers);

	// Straight from the stored rows: the colour converter reads BGRX itself.
	constexpr int batch = 16;
	JSAMPROW pointers[batch];
	while (info.next_scanline < info.image_height) {
		const int first = int(info.next_scanline);
		const int count = std::min(batch, band.count - first);
		for (int i = 0; i < count; ++i)
			pointers[i] = const_cast<JSAMPROW>(rows.row(band.first + first + i));
		jpeg_write_scanlines(&info, pointers, JDIMENSION(count));
	}
	jpeg_finish_compress(&info);
	return true;
}

/// A band as a JPEG of its own, the markers in the first; nothing when libjpeg fails.
std::optional<std::vector<unsigned char>> encodeBand(const Band &band, const JpegMarkers *markers,
						     const JpegSettings &settings, std::size_t reserve)
{
	std::vector<unsigned char> bytes;
	bytes.reserve(reserve);
	jpeg_compress_struct info{};
	JpegErrors errors{};
	info.err = errors.install([](const char *message) { Log::error(logCategory, "libjpeg: ", message); });
	jpeg_create_compress(&info);
	Destination destination{};
	destination.base.init_destination = startDestination;
	destination.base.empty_output_buffer = emptyDestination;
	destination.base.term_destination = finishDestination;
	destination.bytes = &bytes;
	info.dest = &destination.base;

	const bool done = compress(info, errors, band, markers, settings);
	jpeg_destroy_compress(&info);
	if (!done)
		return std::nullopt;
	return bytes;
}

/// Where a marker segment of our own encoder's output starts, before the first scan.
std::optional<std::size_t> findSegment(std::span<const unsigned char> bytes, unsigned char marker)
{
	for (std::size_t offset = 2; offset + 4 <= bytes.size() && bytes[offset] == 0xFF;) {
		if (bytes[offset + 1] == marker)
			return offset;
		if (bytes[offset + 1] == 0xDA)
			return std::nullopt;
		offset += 2 + (std::size_t(bytes[offset + 2]) << 8 | bytes[offset + 3]);
	}
	return std::nullopt;
}

/// The entropy-coded data of a band's JPEG: after its scan header, before its end marker.
std::span<const unsigned char> scanData(std::span<const unsigned char> bytes)
{
	const auto scan = findSegment(bytes, 0xDA);
	if (!scan || bytes.size() < *scan + 6)
		return {};
	const std::size_t start = *scan + 2 + (std::size_t(bytes[*scan + 2]) << 8 | bytes[*scan + 3]);
	return bytes.subspan(start, bytes.size() - 2 - start);
}

/// Bands of this many rows and more are encoded side by side.
constexpr int minimumBandRows = 256;

} // namespace

/// Any thread.
std::optional<std::vector<unsigned char>> encodeJpeg(const ImageRows &rows, const JpegSettings &settings,
						     std::size_t reserve)
{
	const JpegMarkers &before = settings.markers;
	// libjpeg encodes on one thread. A large picture is cut into bands of whole MCU rows, each
	// encoded on a thread of its own and joined by restart markers: every block is coded as in
	// one pass (the DC prediction restarts with each band, which a restart marker tells the
	// decoder), so the pixels decode the same.
	const bool progressive = settings.progressive;
	const auto [across, down] = lumaSampling(settings.subsampling);
	const int mcuRows = 8 * down;
	const int mcusAcross = (rows.width + 8 * across - 1) / (8 * across);
	const int threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
	int bandCount = std::min(threads, rows.height / minimumBandRows);
	int bandRows = 0;
	for (;; ++bandCount) {
		if (bandCount < 2)
			break;
		bandRows = (rows.height / bandCount + mcuRows - 1) / mcuRows * mcuRows;
		// The restart interval counts MCUs in 16 bits.
		if (std::int64_t(bandRows / mcuRows) * mcusAcross <= 65535)
			break;
	}
	// Past the largest JPEG height libjpeg itself refuses the one pass, as it should.
	if (progressive || bandCount < 2 || rows.height > JPEG_MAX_DIMENSION) {
		const Band whole{ rows, 0, rows.height };
		return encodeBand(whole, &before, settings, reserve);
	}
	bandCount = (rows.height + bandRows - 1) / bandRows;

	std::vector<std::optional<std::vector<unsigned char>>> bands(static_cast<std::size_t>(bandCount));
	{
		// A very wide picture needs more bands than threads (the restart interval's bound).
		std::vector<std::jthread> workers;
		for (int worker = 0; worker < std::min(threads, bandCount); ++worker) {
			workers.emplace_back([&, worker] {
				for (int i = worker; i < bandCount; i += threads) {
					const Band band{ rows, i * bandRows, std::min(bandRows, rows.height - i * bandRows) };
					bands[std::size_t(i)] = encodeBand(band, i == 0 ? &before : nullptr, settings,
									   reserve / std::size_t(bandCount));
				}
			});
		}
	}
	if (std::ranges::any_of(bands, [](const auto &band) { return !band; }))
		return std::nullopt;

	// The first band's header with the whole height and a restart interval of one band.
	const std::vector<unsigned char> &first = *bands[0];
	const auto frame = findSegment(first, 0xC0);
	const auto scan = findSegment(first, 0xDA);
	if (!frame || !scan)
		return std::nullopt;
	std::vector<unsigned char> bytes;
	bytes.reserve(reserve);
	bytes.insert(bytes.end(), first.begin(), first.begin() + std::ptrdiff_t(*scan));
	bytes[*frame + 5] = (unsigned char)(rows.height >> 8);
	bytes[*frame + 6] = (unsigned char)rows.height;
	const int interval = bandRows / mcuRows * mcusAcross;
	bytes.insert(bytes.end(), { 0xFF, 0xDD, 0x00, 0x04, (unsigned char)(interval >> 8), (unsigned char)interval });
	const std::span<const unsigned char> firstData = scanData(first);
	bytes.insert(bytes.end(), first.begin() + std::ptrdiff_t(*scan), first.begin() + std::ptrdiff_t(firstData.data() - first.data()));
	for (int i = 0; i < bandCount; ++i) {
		if (i > 0)
			bytes.insert(bytes.end(), { 0xFF, (unsigned char)(0xD0 + (i - 1) % 8) });
		const auto data = scanData(*bands[std::size_t(i)]);
		bytes.insert(bytes.end(), data.begin(), data.end());
	}
	bytes.insert(bytes.end(), { 0xFF, 0xD9 });
	return bytes;
}

} // namespace KXMediaKit
