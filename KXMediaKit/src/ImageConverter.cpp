#include <KXMediaKit/ImageConverter.h>

#include "DirectEncoding.h"
#include "FilePlacement.h"
#include "ImageEncoding.h"
#include "Log.h"
#include "OIIOSetup.h"
#include "ScaleInFile.h"

#include <KXBase/DispatchQueue.h>
#include <KXBase/MainQueue.h>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KXMediaKit {

namespace {

constexpr std::string_view logCategory = "ImageConverter";

using KXBase::Failure;
using KXBase::URL;

/// The writer's name for the in-memory target. Lower case: the 2.4 JPEG 2000 writer picks its
/// codec from a ".jp2" or ".j2k" name and writes nothing for ".JP2". A file named .j2k gets the
/// bare codestream its name promises, every other JPEG 2000 the JP2 file format.
const char *memoryName(BitmapFileType type, JPEG2000Form form)
{
	if (type == BitmapFileType::jpeg2000 && form == JPEG2000Form::codestream)
		return "snapshot.j2k";
	switch (type) {
	case BitmapFileType::tiff:
		return "snapshot.tif";
	case BitmapFileType::bmp:
		return "snapshot.bmp";
	case BitmapFileType::gif:
		return "snapshot.gif";
	case BitmapFileType::jpeg:
		return "snapshot.jpg";
	case BitmapFileType::png:
		return "snapshot.png";
	case BitmapFileType::jpeg2000:
		return "snapshot.jp2";
	}
	return "";
}

/// Settings for a snapshot: fast first, lossless where the format allows it.
void applySnapshotSettings(OIIO::ImageSpec &imageSpec, BitmapFileType type)
{
	switch (type) {
	case BitmapFileType::tiff:
		// Zip at its default level 6 takes seconds on a noisy 4K frame; level 1 is about as
		// small on camera noise at a fraction of the time, and stays lossless.
		imageSpec.attribute("Compression", "zip:1");
		break;
	case BitmapFileType::png:
		// Level 6 with adaptive filtering took up to 4 s on a noisy 4K frame; level 1 with the
		// single "up" filter (0x20) is twice as fast again and under 5 % larger.
		imageSpec.attribute("png:compressionLevel", 1);
		imageSpec.attribute("png:filter", 0x20);
		break;
	case BitmapFileType::jpeg:
		// The writer's default quality 98 makes files three times the size of 90 with no
		// visible gain on camera frames.
		imageSpec.attribute("CompressionQuality", 90);
		imageSpec.attribute("jpeg:subsampling", "4:2:0");
		break;
	case BitmapFileType::jpeg2000:
	case BitmapFileType::bmp:
	case BitmapFileType::gif:
		// JPEG 2000 is reversible (lossless) by default, BMP has no compression, and GIF's
		// palette dithering cannot be turned off.
		break;
	}
}

void applyMetadata(OIIO::ImageSpec &imageSpec, const ImageConverter::Metadata &metadata)
{
	for (const auto &[name, value] : metadata) {
		if (const auto *text = std::get_if<std::string>(&value))
			imageSpec.attribute(name, *text);
		else if (const auto *integer = std::get_if<std::int64_t>(&value))
			imageSpec.attribute(name, int(std::clamp<std::int64_t>(*integer, INT_MIN, INT_MAX)));
		else
			imageSpec.attribute(name, float(std::get<double>(value)));
	}
}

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

bool writeFile(const URL &url, std::span<const unsigned char> bytes, ImageConverter::WriteOptions options)
{
	if (options == ImageConverter::WriteOptions::withoutOverwriting)
		return bool(placeData(url.path(), bytes, NameConflict::fail));
	const int fd = ::open(url.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
	if (fd < 0)
		return false;
	const bool written = !writeFully(fd, bytes);
	return ::close(fd) == 0 && written;
}

ImageConverter::WriteResult writeImage(const Image &image, const std::optional<ImageConverter::Metadata> &metadata,
				       const URL &url, ImageConverter::WriteOptions options)
{
	const auto type = bitmapFileTypeForExtension(url.pathExtension());
	if (!type)
		return Failure(ImageConverterError::invalidOutputFormat);
	std::string extension = url.pathExtension();
	std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return std::tolower(c); });
	const auto encoded = encodeImage(image, metadata, *type,
					 extension == "j2k" ? JPEG2000Form::codestream : JPEG2000Form::file);
	if (!encoded || !writeFile(url, *encoded, options))
		return Failure(ImageConverterError::unableToWriteFile);
	return url;
}

/// Hands the pixels to the image library's writer packed as RGB(A).
bool writePixels(OIIO::ImageOutput &output, const Image &image)
{
	const ImageRows rows = ImageRows::of(image);
	if (rows.order == PixelOrder::rgb || rows.order == PixelOrder::rgba) {
		// One call for the whole image: the TIFF writer compresses strips in parallel only then.
		return output.write_image(OIIO::TypeDesc::UINT8, rows.data);
	}
	// Four-byte rows are packed a band at a time, so the save never holds a packed copy of the
	// whole frame beside it; a band spans enough strips for the TIFF writer's threads.
	constexpr int bandRows = 512;
	const std::size_t packedRow = std::size_t(image.width()) * std::size_t(image.channelCount());
	std::vector<std::uint8_t> band(packedRow * std::size_t(std::min(bandRows, image.height())));
	for (int first = 0; first < image.height(); first += bandRows) {
		const int count = std::min(bandRows, image.height() - first);
		rows.pack(first, count, band.data());
		if (!output.write_scanlines(first, first + count, 0, OIIO::TypeDesc::UINT8, band.data()))
			return false;
	}
	return true;
}

} // namespace

/// Any thread.
KXBase::Result<std::vector<unsigned char>, ImageConverterError>
encodeImage(const Image &image, const std::optional<ImageConverter::Metadata> &metadata, BitmapFileType type,
	    JPEG2000Form form)
{
	if (image.isEmpty())
		return Failure(ImageConverterError::invalidInput);
	// The 2.4 JPEG 2000 writer always uses six resolution levels, which need 32 pixels each way;
	// below that it reports success and leaves a header without an image.
	if (type == BitmapFileType::jpeg2000 && (image.width() < 32 || image.height() < 32))
		return Failure(ImageConverterError::unableToCreateData);
	prepareImageIO();

	// Room for the uncompressed pixels up front: growing the buffer while the encoder writes
	// copies it again and again. Reserved pages that are never written cost no memory.
	const std::size_t room = std::size_t(image.width()) * std::size_t(image.height()) * std::size_t(image.channelCount()) + 65536;
	// JPEG writes only the first three channels: alpha is dropped, never mistaken for colour.
	const int channels = type == BitmapFileType::jpeg ? 3 : image.channelCount();
	OIIO::ImageSpec imageSpec(image.width(), image.height(), channels, OIIO::TypeDesc::UINT8);
	if (channels == 4) {
		imageSpec.alpha_channel = 3;
		// PNG and JPEG 2000 otherwise divide the colour by alpha before writing.
		imageSpec.attribute("oiio:UnassociatedAlpha", 1);
	}
	applySnapshotSettings(imageSpec, type);
	if (metadata)
		applyMetadata(imageSpec, *metadata);
	if (image.scale())
		applyScale(imageSpec, *image.scale(), type);

	// JPEG and PNG read the stored rows, a camera's BGRA frame as it is.
	if (type == BitmapFileType::jpeg || type == BitmapFileType::png) {
		auto encoded = type == BitmapFileType::jpeg ? encodeJpeg(ImageRows::of(image), imageSpec, room)
							    : encodePng(ImageRows::of(image), imageSpec, room);
		if (!encoded)
			return Failure(ImageConverterError::unableToCreateData);
		return std::move(*encoded);
	}

	std::vector<unsigned char> buffer;
	buffer.reserve(room);
	OIIO::Filesystem::IOVecOutput target(buffer);
	// The 2.4 TIFF writer makes an unreadable file when it writes EXIF data through an I/O proxy,
	// so TIFF goes by path into an anonymous memory file instead.
	const std::optional<MemoryFile> memoryFile = type == BitmapFileType::tiff ? MemoryFile::make() : std::nullopt;
	if (type == BitmapFileType::tiff && !memoryFile)
		return Failure(ImageConverterError::unableToCreateData);
	const std::string name = memoryFile ? memoryFile->path() : memoryName(type, form);
	auto output = memoryFile ? OIIO::ImageOutput::create("tiff") : OIIO::ImageOutput::create(name, &target);
	if (!output) {
		Log::error(logCategory, "no writer for ", name, ": ", OIIO::geterror());
		return Failure(ImageConverterError::unableToCreateData);
	}

	const bool written = output->open(name, imageSpec) && writePixels(*output, image) && output->close();
	if (written && memoryFile)
		buffer = memoryFile->contents();
	if (!written || buffer.empty()) {
		Log::error(logCategory, "encoding ", name, " failed: ", output->geterror());
		return Failure(ImageConverterError::unableToCreateData);
	}
	// A bare codestream has no box to keep the resolution in.
	if (image.scale() && !(type == BitmapFileType::jpeg2000 && form == JPEG2000Form::codestream))
		patchScale(buffer, *image.scale(), type);
	return buffer;
}

int errorCode(ImageConverterError error)
{
	return int(error);
}

std::string_view describe(ImageConverterError error)
{
	switch (error) {
	case ImageConverterError::invalidInput:
		return "the input is not a readable still image";
	case ImageConverterError::invalidOutputFormat:
		return "the file name extension names no supported image format";
	case ImageConverterError::unableToCreateData:
		return "the image could not be encoded";
	case ImageConverterError::unableToWriteFile:
		return "the image file could not be written";
	}
	return "unknown image converter error";
}

/// Any thread.
KXBase::Result<KXBase::Data, ImageConverterError>
ImageConverter::createFileData(const Image &image, const std::optional<Metadata> &metadata, BitmapFileType fileType) const
{
	auto encoded = encodeImage(image, metadata, fileType);
	if (!encoded)
		return Failure(encoded.error());
	return KXBase::Data(std::span<const std::uint8_t>(*encoded));
}

/// Any thread.
ImageConverter::WriteResult ImageConverter::write(const Image &image, const std::optional<Metadata> &metadata,
						  const URL &url, WriteOptions options) const
{
	return writeImage(image, metadata, url, options);
}

/// Any thread.
ImageConverter::WriteResult ImageConverter::convert(const URL &source, const URL &destination) const
{
	const auto image = Image::load(source);
	if (!image)
		return Failure(ImageConverterError::invalidInput);
	return write(*image, std::nullopt, destination);
}

/// Any thread; the completion runs on the main queue.
void ImageConverter::writeAsync(Image image, std::optional<Metadata> metadata, URL url, WriteOptions options,
				WriteCompletion completion)
{
	KXBase::DispatchQueue::global().async([image = std::move(image), metadata = std::move(metadata),
					       url = std::move(url), options, completion = std::move(completion)]() mutable {
		auto result = writeImage(image, metadata, url, options);
		KXBase::MainQueue::async([result = std::move(result), completion = std::move(completion)]() mutable {
			if (completion)
				completion(std::move(result));
		});
	});
}

} // namespace KXMediaKit
