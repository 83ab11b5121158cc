#include "PluginEncoding.h"

#include "Log.h"
#include "OIIOSetup.h"
#include "encoders/DirectEncoding.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <OpenImageIO/tiffutils.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KXMediaKit {

namespace {

constexpr std::string_view logCategory = "PluginEncoding";

/// An anonymous file in memory, reachable by path while it is open.
class MemoryFile
{
public:
	static std::optional<MemoryFile> make()
	{
		const int fd = ::memfd_create("kx-image", MFD_CLOEXEC);
		if (fd < 0)
			return std::nullopt;
		return MemoryFile(fd);
	}
	MemoryFile(MemoryFile &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
	MemoryFile &operator=(MemoryFile &&) = delete;
	~MemoryFile()
	{
		if (fd_ >= 0)
			::close(fd_);
	}

	std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }
	/// Everything written so far; empty when it cannot be read.
	std::vector<unsigned char> contents() const
	{
		struct stat status {};
		if (::fstat(fd_, &status) != 0)
			return {};
		std::vector<unsigned char> bytes(std::size_t(status.st_size));
		std::size_t done = 0;
		while (done < bytes.size()) {
			const ssize_t count = ::pread(fd_, bytes.data() + done, bytes.size() - done, off_t(done));
			if (count < 0 && errno == EINTR)
				continue;
			if (count <= 0)
				return {};
			done += std::size_t(count);
		}
		return bytes;
	}

private:
	explicit MemoryFile(int fd) : fd_(fd) {}
	int fd_;
};

/// Hands the pixels to the image library's writer packed as RGB(A).
bool writePixels(OIIO::ImageOutput &output, const ImageRows &rows, int channels)
{
	if (rows.order == PixelOrder::rgb || rows.order == PixelOrder::rgba) {
		// One call for the whole image: the TIFF writer compresses strips in parallel only then.
		return output.write_image(OIIO::TypeDesc::UINT8, rows.data);
	}
	// Four-byte rows are packed a band at a time, so the save never holds a packed copy of the
	// whole frame beside it; a band spans enough strips for the TIFF writer's threads.
	constexpr int bandRows = 512;
	const std::size_t packedRow = std::size_t(rows.width) * std::size_t(channels);
	std::vector<std::uint8_t> band(packedRow * std::size_t(std::min(bandRows, rows.height)));
	for (int first = 0; first < rows.height; first += bandRows) {
		const int count = std::min(bandRows, rows.height - first);
		rows.pack(first, count, band.data());
		if (!output.write_scanlines(first, first + count, 0, OIIO::TypeDesc::UINT8, band.data()))
			return false;
	}
	return true;
}

/// The markers before a JPEG's image, encoded by the image library as its own writer would.
JpegMarkers jpegMarkers(const OIIO::ImageSpec &imageSpec)
{
	JpegMarkers result;
	result.comment = imageSpec.get_string_attribute("ImageDescription");
	result.exif = { 'E', 'x', 'i', 'f', 0, 0 };
	OIIO::encode_exif(imageSpec, result.exif);
	std::vector<char> iim;
	OIIO::encode_iptc_iim(imageSpec, iim);
	if (!iim.empty()) {
		// A Photoshop resource block: signature, IPTC resource 0x0404, empty name, size, data
		// (unpadded, as the image library's writer leaves it).
		const std::string head("Photoshop 3.0\0008BIM\004\004\0\0", 22);
		result.iptc.assign(head.begin(), head.end());
		for (int shift = 24; shift >= 0; shift -= 8)
			result.iptc.push_back(char(iim.size() >> shift));
		result.iptc.insert(result.iptc.end(), iim.begin(), iim.end());
	}
	const std::string xmp = OIIO::encode_xmp(imageSpec, true);
	if (!xmp.empty())
		result.xmp = std::string("http://ns.adobe.com/xap/1.0/", 29) + xmp;
	return result;
}

/// A JPEG's settings from the image library's attributes, read as its own writer reads them.
JpegSettings jpegSettings(const OIIO::ImageSpec &imageSpec)
{
	JpegSettings settings;
	settings.quality = imageSpec.decode_compression_metadata("jpeg", 98).second;
	settings.progressive = imageSpec.get_int_attribute("jpeg:progressive") != 0;
	settings.subsampling = imageSpec.get_string_attribute("jpeg:subsampling");
	const std::string unit = imageSpec.get_string_attribute("ResolutionUnit");
	const bool inches = unit == "in" || unit == "inch";
	if (inches || unit == "cm") {
		settings.densityUnit = inches ? 1 : 2;
		settings.xDensity = imageSpec.get_float_attribute("XResolution");
		settings.yDensity = imageSpec.get_float_attribute("YResolution", settings.xDensity);
	}
	settings.markers = jpegMarkers(imageSpec);
	return settings;
}

std::optional<std::vector<unsigned char>> encodeWithWriter(const ImagePlugin::EncodeRequest &request,
							   const OIIO::ImageSpec &imageSpec)
{
	std::vector<unsigned char> buffer;
	buffer.reserve(request.reserve);
	OIIO::Filesystem::IOVecOutput target(buffer);
	// The 2.4 TIFF writer makes an unreadable file when it writes EXIF data through an I/O proxy,
	// so TIFF goes by path into an anonymous memory file instead.
	const bool tiff = request.type == BitmapFileType::tiff;
	const std::optional<MemoryFile> memoryFile = tiff ? MemoryFile::make() : std::nullopt;
	if (tiff && !memoryFile)
		return std::nullopt;
	const std::string name = memoryFile ? memoryFile->path() : request.memoryName;
	auto output = memoryFile ? OIIO::ImageOutput::create("tiff") : OIIO::ImageOutput::create(name, &target);
	if (!output) {
		Log::error(logCategory, "no writer for ", name, ": ", OIIO::geterror());
		return std::nullopt;
	}

	const bool written = output->open(name, imageSpec) && writePixels(*output, request.rows, request.channels) &&
			     output->close();
	if (written && memoryFile)
		buffer = memoryFile->contents();
	if (!written || buffer.empty()) {
		Log::error(logCategory, "encoding ", name, " failed: ", output->geterror());
		return std::nullopt;
	}
	return buffer;
}

} // namespace

/// Any thread.
std::optional<std::vector<unsigned char>> encode(const ImagePlugin::EncodeRequest &request)
{
	prepareImageIO();
	OIIO::ImageSpec imageSpec(request.rows.width, request.rows.height, request.channels, OIIO::TypeDesc::UINT8);
	if (request.channels == 4)
		imageSpec.alpha_channel = 3;
	for (const auto &[name, value] : request.attributes)
		std::visit([&, &name = name](const auto &v) { imageSpec.attribute(name, v); }, value);

	// JPEG reads the stored rows, a camera's BGRA frame as it is; the media library hands over
	// only the JPEG saves whose metadata its own writer has no place for. (PNG never comes here:
	// its writer needs nothing of the image library.)
	if (request.type == BitmapFileType::jpeg)
		return encodeJpeg(request.rows, jpegSettings(imageSpec), request.reserve);
	return encodeWithWriter(request, imageSpec);
}

} // namespace KXMediaKit
