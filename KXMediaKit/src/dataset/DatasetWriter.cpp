#include <KXMediaKit/DatasetWriter.h>

#include "Log.h"
#include "OmeDescription.h"

#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace KXMediaKit {

namespace {

constexpr std::string_view logCategory = "DatasetWriter";

// The file is little-endian ("wl") and 16-bit samples are copied as they lie in memory.
static_assert(std::endian::native == std::endian::little, "datasets are written on little-endian hosts");

using Code = DatasetWriter::Error::Code;
using KXBase::URL;

/// Strips of about this many bytes when the layout asks for no tiles.
constexpr std::size_t stripBytes = std::size_t(1) << 20;
constexpr std::uint16_t imageDescriptionTag = 270;
/// The most room the first page keeps for the description at first: some 200 planes' worth.
/// Each update writes a room whole, so it is no larger than needed for small datasets.
constexpr std::uint64_t initialDescriptionRoom = 64 * 1024;

DatasetWriter::Error failure(Code code, std::string message)
{
	return { code, std::move(message) };
}

int samplesPerPixel(DatasetPixelType type)
{
	return type == DatasetPixelType::rgb8 ? 3 : 1;
}

int bytesPerSample(DatasetPixelType type)
{
	return type == DatasetPixelType::grey16 ? 2 : 1;
}

bool suits(DatasetWriter::PlaneFormat format, DatasetPixelType type)
{
	using Format = DatasetWriter::PlaneFormat;
	switch (type) {
	case DatasetPixelType::grey8: return format == Format::grey8;
	case DatasetPixelType::grey16: return format == Format::grey16;
	case DatasetPixelType::rgb8: return format == Format::rgb8 || format == Format::bgra8;
	}
	return false;
}

std::size_t memoryBytesPerPixel(DatasetWriter::PlaneFormat format)
{
	using Format = DatasetWriter::PlaneFormat;
	switch (format) {
	case Format::grey8: return 1;
	case Format::grey16: return 2;
	case Format::rgb8: return 3;
	case Format::bgra8: return 4;
	}
	return 1;
}

/// Copies `count` pixels of one row from memory into the file's sample layout.
void convertRow(const std::uint8_t *from, std::uint8_t *to, std::size_t count, DatasetWriter::PlaneFormat format)
{
	if (format != DatasetWriter::PlaneFormat::bgra8) {
		std::memcpy(to, from, count * memoryBytesPerPixel(format));
		return;
	}
	for (std::size_t i = 0; i < count; ++i, from += 4, to += 3) {
		to[0] = from[2];
		to[1] = from[1];
		to[2] = from[0];
	}
}

std::uint16_t compressionTag(DatasetCompression compression)
{
	return compression == DatasetCompression::deflate ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE;
}

std::error_code writeAt(int descriptor, std::span<const std::uint8_t> bytes, std::uint64_t offset)
{
	while (!bytes.empty()) {
		const ssize_t written = ::pwrite(descriptor, bytes.data(), bytes.size(), off_t(offset));
		if (written < 0) {
			if (errno == EINTR)
				continue;
			return { errno, std::generic_category() };
		}
		bytes = bytes.subspan(std::size_t(written));
		offset += std::uint64_t(written);
	}
	return {};
}

bool readAt(int descriptor, std::span<std::uint8_t> bytes, std::uint64_t offset)
{
	while (!bytes.empty()) {
		const ssize_t got = ::pread(descriptor, bytes.data(), bytes.size(), off_t(offset));
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			return false;
		bytes = bytes.subspan(std::size_t(got));
		offset += std::uint64_t(got);
	}
	return true;
}

std::uint64_t littleEndian(std::span<const std::uint8_t> bytes)
{
	std::uint64_t value = 0;
	for (std::size_t i = bytes.size(); i-- > 0;)
		value = (value << 8) | bytes[i];
	return value;
}

void putLittleEndian(std::span<std::uint8_t> bytes, std::uint64_t value)
{
	for (std::uint8_t &byte : bytes) {
		byte = std::uint8_t(value);
		value >>= 8;
	}
}

std::uint64_t memoryPageBytes()
{
	static const auto bytes = std::uint64_t(::sysconf(_SC_PAGESIZE));
	return bytes;
}

/// Whether the bytes lie in one memory page of the file: a write the kernel copies at once.
bool withinOneMemoryPage(std::uint64_t offset, std::uint64_t count)
{
	return offset / memoryPageBytes() == (offset + count - 1) / memoryPageBytes();
}

/// Where the first page keeps its description: the directory entry's place and the text's.
struct DescriptionEntry {
	std::uint64_t entryOffset = 0;
	std::uint64_t textOffset = 0;
	std::uint64_t capacity = 0;
};

/// Finds the description's entry in the first directory of the file we wrote, little-endian.
std::optional<DescriptionEntry> findDescriptionEntry(int descriptor, bool bigTiff)
{
	std::uint8_t header[16];
	if (!readAt(descriptor, header, 0))
		return std::nullopt;
	const std::uint64_t directory = bigTiff ? littleEndian(std::span(header).subspan(8, 8))
						: littleEndian(std::span(header).subspan(4, 4));
	const std::size_t countBytes = bigTiff ? 8 : 2;
	const std::size_t entryBytes = bigTiff ? 20 : 12;
	const std::size_t fieldBytes = bigTiff ? 8 : 4;
	std::uint8_t countField[8];
	if (!readAt(descriptor, std::span(countField, countBytes), directory))
		return std::nullopt;
	const std::uint64_t entries = littleEndian(std::span(countField, countBytes));
	if (entries > 4096)
		return std::nullopt;
	std::vector<std::uint8_t> table(entries * entryBytes);
	if (!readAt(descriptor, table, directory + countBytes))
		return std::nullopt;
	for (std::uint64_t i = 0; i < entries; ++i) {
		const std::span<const std::uint8_t> entry = std::span(table).subspan(i * entryBytes, entryBytes);
		if (littleEndian(entry.subspan(0, 2)) != imageDescriptionTag)
			continue;
		DescriptionEntry found;
		found.entryOffset = directory + countBytes + i * entryBytes;
		found.capacity = littleEndian(entry.subspan(4, fieldBytes));
		found.textOffset = littleEndian(entry.subspan(4 + fieldBytes, fieldBytes));
		// Texts this small sit in the entry itself; ours never are.
		if (found.capacity <= fieldBytes)
			return std::nullopt;
		return found;
	}
	return std::nullopt;
}

/// libtiff's messages for this file, kept as the reason of the failure they explain.
int keepMessage(TIFF *, void *userData, const char *module, const char *format, va_list arguments)
{
	char text[512];
	std::vsnprintf(text, sizeof text, format, arguments);
	auto *message = static_cast<std::string *>(userData);
	*message = (module ? std::string(module) + ": " : std::string()) + text;
	return 1;
}

int dropWarning(TIFF *, void *, const char *, const char *, va_list)
{
	return 1;
}

} // namespace

class DatasetWriter::Private
{
public:
	Private(const URL &url, const DatasetLayout &layout) : url(url), layout(layout) {}
	~Private() { close(); }
	Private(const Private &) = delete;
	Private &operator=(const Private &) = delete;

	/// Closes the file; the description is up to date after every plane, so nothing is lost.
	/// A file that got no plane has no page and is no TIFF a reader opens: it goes.
	void close()
	{
		if (!tiff)
			return;
		TIFFClose(tiff);
		tiff = nullptr;
		if (pages == 0)
			::unlink(url.path().c_str());
	}

	/// The description padded with spaces to fill a room of `capacity` bytes but the last, its NUL.
	std::string paddedDocument(std::uint64_t capacity) const
	{
		std::string text = description->document();
		text.resize(std::size_t(capacity - 1), ' ');
		return text;
	}
	/// Writes the description, padded with spaces and ended by a NUL, into the room at `offset`
	/// of `capacity` bytes, through one small buffer: a long run's description is never copied
	/// whole, which would leave the allocator holding its copies.
	std::error_code writeDescription(std::uint64_t offset, std::uint64_t capacity);

	std::optional<Error> fail(Code code, std::string message)
	{
		Log::error(logCategory, url.path().string(), ": ", message);
		failed = true;
		return failure(code, std::move(message));
	}

	std::optional<Error> setPageFields(bool first);
	std::optional<Error> writePixels(std::span<const std::uint8_t> memory, std::size_t bytesPerRow, PlaneFormat format);
	std::optional<Error> updateDescription();
	std::optional<Error> startPageAtMemoryPage();

	URL url;
	DatasetLayout layout;
	TIFF *tiff = nullptr;
	int descriptor = -1;
	bool bigTiff = false;
	bool failed = false;
	bool finished = false;
	/// Notes added since the description was last written.
	bool notesPending = false;
	std::string libraryMessage;
	std::unique_ptr<OmeDescription> description;
	/// Gathers the description's pieces for writeDescription().
	std::vector<std::uint8_t> descriptionBuffer;
	DescriptionEntry entry;
	/// Where a description can be written that nothing points at: the room used before.
	struct Room {
		std::uint64_t offset;
		std::uint64_t capacity;
	};
	std::optional<Room> spare;
	std::vector<bool> written;
	std::uint64_t pages = 0;
	std::vector<std::uint8_t> buffer;
};

std::optional<DatasetWriter::Error> DatasetWriter::Private::setPageFields(bool first)
{
	const int spp = samplesPerPixel(layout.pixelType);
	bool ok = TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, std::uint32_t(layout.width)) &&
		  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, std::uint32_t(layout.height)) &&
		  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, std::uint16_t(8 * bytesPerSample(layout.pixelType))) &&
		  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(spp)) &&
		  TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) &&
		  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) &&
		  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
		  TIFFSetField(tiff, TIFFTAG_COMPRESSION, compressionTag(layout.compression));
	if (ok && layout.compression != DatasetCompression::none)
		ok = TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
	if (ok && layout.tileSize) {
		ok = TIFFSetField(tiff, TIFFTAG_TILEWIDTH, std::uint32_t(*layout.tileSize)) &&
		     TIFFSetField(tiff, TIFFTAG_TILELENGTH, std::uint32_t(*layout.tileSize));
	} else if (ok) {
		const std::size_t rowBytes = std::size_t(layout.width) * std::size_t(spp * bytesPerSample(layout.pixelType));
		const std::size_t rows = std::clamp<std::size_t>(stripBytes / rowBytes, 1, std::size_t(layout.height));
		ok = TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, std::uint32_t(rows));
	}
	if (ok && layout.scale) {
		// Ordinary readers see the scale too, as a resolution in centimetres.
		ok = TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER) &&
		     TIFFSetField(tiff, TIFFTAG_XRESOLUTION, float(layout.scale->pixelsPerCentimetreAcross())) &&
		     TIFFSetField(tiff, TIFFTAG_YRESOLUTION, float(layout.scale->pixelsPerCentimetreDown()));
	}
	if (ok)
		ok = TIFFSetField(tiff, TIFFTAG_SOFTWARE, "KXMediaKit");
	if (ok && first)
		ok = TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, paddedDocument(entry.capacity).c_str());
	if (!ok)
		return fail(Code::writingFailed, "cannot describe the page: " + libraryMessage);
	return std::nullopt;
}

std::optional<DatasetWriter::Error> DatasetWriter::Private::writePixels(std::span<const std::uint8_t> memory,
									std::size_t bytesPerRow, PlaneFormat format)
{
	const std::size_t fileBytesPerPixel = std::size_t(samplesPerPixel(layout.pixelType) * bytesPerSample(layout.pixelType));
	const std::size_t memoryPixel = memoryBytesPerPixel(format);
	const auto width = std::size_t(layout.width);
	const auto height = std::size_t(layout.height);
	if (layout.tileSize) {
		const auto side = std::size_t(*layout.tileSize);
		buffer.assign(side * side * fileBytesPerPixel, 0);
		tmsize_t tile = 0;
		for (std::size_t top = 0; top < height; top += side) {
			for (std::size_t left = 0; left < width; left += side, ++tile) {
				const std::size_t rows = std::min(side, height - top);
				const std::size_t columns = std::min(side, width - left);
				// Edge tiles are padded with zeros, as readers expect.
				if (rows < side || columns < side)
					std::fill(buffer.begin(), buffer.end(), 0);
				for (std::size_t row = 0; row < rows; ++row)
					convertRow(memory.data() + (top + row) * bytesPerRow + left * memoryPixel,
						   buffer.data() + row * side * fileBytesPerPixel, columns, format);
				if (TIFFWriteEncodedTile(tiff, std::uint32_t(tile), buffer.data(), tmsize_t(buffer.size())) < 0)
					return fail(Code::writingFailed, "cannot write tile " + std::to_string(tile) + ": " + libraryMessage);
			}
		}
		return std::nullopt;
	}
	std::uint32_t rowsPerStrip = 0;
	TIFFGetField(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
	const std::size_t stripRows = std::max<std::size_t>(rowsPerStrip, 1);
	buffer.resize(stripRows * width * fileBytesPerPixel);
	std::uint32_t strip = 0;
	for (std::size_t top = 0; top < height; top += stripRows, ++strip) {
		const std::size_t rows = std::min(stripRows, height - top);
		const std::uint8_t *source = memory.data() + top * bytesPerRow;
		const std::size_t bytes = rows * width * fileBytesPerPixel;
		if (format == PlaneFormat::bgra8 || bytesPerRow != width * fileBytesPerPixel) {
			for (std::size_t row = 0; row < rows; ++row)
				convertRow(source + row * bytesPerRow, buffer.data() + row * width * fileBytesPerPixel, width, format);
			source = buffer.data();
		} else if (layout.compression != DatasetCompression::none) {
			// The predictor works in place on what it is given; the caller's pixels stay as they are.
			std::memcpy(buffer.data(), source, bytes);
			source = buffer.data();
		}
		if (TIFFWriteEncodedStrip(tiff, strip, const_cast<std::uint8_t *>(source), tmsize_t(bytes)) < 0)
			return fail(Code::writingFailed, "cannot write strip " + std::to_string(strip) + ": " + libraryMessage);
	}
	return std::nullopt;
}

std::optional<DatasetWriter::Error> DatasetWriter::Private::startPageAtMemoryPage()
{
	// The first directory goes where the file ends, so it begins a memory page here and its
	// description entry, among its first few, lies within that page: the one write that repoints
	// it is never cut in two by a kill.
	struct stat status {};
	if (::fstat(descriptor, &status) != 0)
		return fail(Code::writingFailed, std::string("cannot write the page: ") + std::strerror(errno));
	const auto size = std::uint64_t(status.st_size);
	const std::uint64_t padding = (memoryPageBytes() - size % memoryPageBytes()) % memoryPageBytes();
	const std::vector<std::uint8_t> zeros(padding, 0);
	if (auto error = writeAt(descriptor, zeros, size))
		return fail(Code::writingFailed, "cannot write the page: " + error.message());
	return std::nullopt;
}

std::error_code DatasetWriter::Private::writeDescription(std::uint64_t offset, std::uint64_t capacity)
{
	constexpr std::size_t bufferBytes = 64 * 1024;
	descriptionBuffer.clear();
	descriptionBuffer.reserve(bufferBytes);
	std::uint64_t next = offset; // where the buffer's first byte goes
	std::error_code error;
	auto put = [&](std::string_view text) {
		if (descriptionBuffer.size() + text.size() > bufferBytes) {
			if (!error)
				error = writeAt(descriptor, descriptionBuffer, next);
			next += descriptionBuffer.size();
			descriptionBuffer.clear();
		}
		if (text.size() >= bufferBytes) {
			if (!error)
				error = writeAt(descriptor, std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()), next);
			next += text.size();
		} else {
			descriptionBuffer.insert(descriptionBuffer.end(), text.begin(), text.end());
		}
	};
	description->write(put);
	// The rest of the room is spaces but its last byte, the NUL, as in the first page's text.
	static constexpr std::string_view spaces = "                                                                ";
	for (std::uint64_t left = offset + capacity - 1 - (next + descriptionBuffer.size()); left > 0;) {
		const std::size_t count = std::size_t(std::min<std::uint64_t>(left, spaces.size()));
		put(spaces.substr(0, count));
		left -= count;
	}
	put(std::string_view("\0", 1));
	if (!error)
		error = writeAt(descriptor, descriptionBuffer, next);
	return error;
}

std::optional<DatasetWriter::Error> DatasetWriter::Private::updateDescription()
{
	// A kill can cut a write short between two memory pages, so the text the entry points at is
	// never written over: the new text goes into the other of two rooms, then the entry is
	// pointed at it with one write of its count and offset.
	const std::uint64_t needed = description->size() + 1;
	if (!spare || spare->capacity < needed) {
		// A new room at the end of the file, as large as the one in use, or twice the text.
		struct stat status {};
		if (::fstat(descriptor, &status) != 0)
			return fail(Code::writingFailed, std::string("cannot update the description: ") + std::strerror(errno));
		const std::uint64_t capacity = std::max<std::uint64_t>(entry.capacity, 2 * needed);
		spare = Room{ (std::uint64_t(status.st_size) + 1) & ~std::uint64_t(1), capacity };
		if (!bigTiff && spare->offset + capacity >= (std::uint64_t(1) << 32))
			return fail(Code::writingFailed, "the description does not fit a classic TIFF");
	}
	if (auto error = writeDescription(spare->offset, spare->capacity))
		return fail(Code::writingFailed, "cannot update the description: " + error.message());
	const std::size_t fieldBytes = bigTiff ? 8 : 4;
	std::uint8_t fields[16];
	putLittleEndian(std::span(fields, fieldBytes), spare->capacity);
	putLittleEndian(std::span(fields + fieldBytes, fieldBytes), spare->offset);
	if (auto error = writeAt(descriptor, std::span(fields, 2 * fieldBytes), entry.entryOffset + 4))
		return fail(Code::writingFailed, "cannot point at the description: " + error.message());
	const Room used{ entry.textOffset, entry.capacity };
	entry.textOffset = spare->offset;
	entry.capacity = spare->capacity;
	spare = used;
	return std::nullopt;
}

DatasetWriter::DatasetWriter(const URL &url, const DatasetLayout &layout) : d_(std::make_unique<Private>(url, layout)) {}

DatasetWriter::DatasetWriter(DatasetWriter &&) noexcept = default;

DatasetWriter &DatasetWriter::operator=(DatasetWriter &&) noexcept = default;

DatasetWriter::~DatasetWriter() = default;

/// Any thread.
KXBase::Result<DatasetWriter, DatasetWriter::Error> DatasetWriter::create(const URL &url, const DatasetLayout &layout)
{
	if (auto reason = layout.invalidity())
		return KXBase::Failure(failure(Code::invalidLayout, *reason));
	const int descriptor = ::open(url.path().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
	if (descriptor < 0) {
		const int error = errno;
		return KXBase::Failure(failure(error == EEXIST ? Code::fileExists : Code::writingFailed,
					       "cannot create " + url.path().string() + ": " + std::strerror(error)));
	}
	DatasetWriter writer(url, layout);
	Private &d = *writer.d_;
	d.bigTiff = layout.needsBigTiff();
	d.description = std::make_unique<OmeDescription>(layout);
	d.written.assign(std::size_t(layout.planeCount()), false);

	TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
	TIFFOpenOptionsSetErrorHandlerExtR(options, keepMessage, &d.libraryMessage);
	TIFFOpenOptionsSetWarningHandlerExtR(options, dropWarning, nullptr);
	d.tiff = TIFFFdOpenExt(descriptor, url.path().c_str(), d.bigTiff ? "w8l" : "wl", options);
	TIFFOpenOptionsFree(options);
	if (!d.tiff) {
		::close(descriptor);
		::unlink(url.path().c_str());
		return KXBase::Failure(failure(Code::writingFailed, "cannot start " + url.path().string() + ": " + d.libraryMessage));
	}
	// libtiff owns the descriptor from here and closes it with the file.
	d.descriptor = TIFFFileno(d.tiff);
	return writer;
}

/// Any one thread at a time.
KXBase::Result<void, DatasetWriter::Error> DatasetWriter::writePlane(std::span<const std::uint8_t> memory,
								     std::size_t bytesPerRow, PlaneFormat format,
								     const DatasetPlane &plane)
{
	Private &d = *d_;
	if (d.finished || d.failed || !d.tiff)
		return KXBase::Failure(failure(Code::closed, "the dataset " + d.url.path().string() + " is closed"));
	const DatasetLayout &layout = d.layout;
	if (!suits(format, layout.pixelType))
		return KXBase::Failure(failure(Code::invalidPlane, "the plane's pixels do not suit the dataset's pixel type"));
	const std::size_t rowBytes = std::size_t(layout.width) * memoryBytesPerPixel(format);
	if (bytesPerRow < rowBytes || memory.size() < bytesPerRow * std::size_t(layout.height - 1) + rowBytes)
		return KXBase::Failure(failure(Code::invalidPlane, "the plane's memory is too short for " +
									   std::to_string(layout.width) + " × " +
									   std::to_string(layout.height) + " pixels"));
	const auto outside = [](int index, int size) { return index < 0 || index >= size; };
	if (outside(plane.z, layout.sizeZ) || outside(plane.c, layout.sizeC) || outside(plane.t, layout.sizeT) ||
	    outside(plane.position, layout.positionCount))
		return KXBase::Failure(failure(Code::invalidPlane, "the plane (z " + std::to_string(plane.z) + ", c " +
									   std::to_string(plane.c) + ", t " + std::to_string(plane.t) +
									   ", position " + std::to_string(plane.position) +
									   ") lies outside the dataset"));
	const std::size_t index =
		((std::size_t(plane.position) * std::size_t(layout.sizeT) + std::size_t(plane.t)) * std::size_t(layout.sizeC) +
		 std::size_t(plane.c)) *
			std::size_t(layout.sizeZ) +
		std::size_t(plane.z);
	if (d.written[index])
		return KXBase::Failure(failure(Code::invalidPlane, "the plane was written already"));

	const bool first = d.pages == 0;
	if (first) {
		// The first page's description holds its own plane from the start.
		d.description->addPlane(plane, 0);
		// Room for the planned planes, up to a bound: a long run's description moves to the
		// end of the file as it grows, rather than a large first page waiting half empty.
		d.entry.capacity = std::max<std::uint64_t>(std::min<std::uint64_t>(d.description->plannedSize(), initialDescriptionRoom),
							   2 * d.description->size()) +
				   1;
	}
	if (auto error = d.setPageFields(first))
		return KXBase::Failure(*error);
	if (auto error = d.writePixels(memory, bytesPerRow, format))
		return KXBase::Failure(*error);
	if (first) {
		if (auto error = d.startPageAtMemoryPage())
			return KXBase::Failure(*error);
	}
	if (!TIFFWriteDirectory(d.tiff))
		return KXBase::Failure(*d.fail(Code::writingFailed, "cannot write the page: " + d.libraryMessage));
	d.written[index] = true;
	const std::uint64_t page = d.pages++;
	if (first) {
		auto found = findDescriptionEntry(d.descriptor, d.bigTiff);
		if (!found || found->capacity != d.entry.capacity || !withinOneMemoryPage(found->entryOffset + 4, d.bigTiff ? 16 : 8))
			return KXBase::Failure(*d.fail(Code::writingFailed, "cannot find the description in the first page"));
		d.entry = *found;
		return {};
	}
	d.description->addPlane(plane, page);
	d.notesPending = false;
	if (auto error = d.updateDescription())
		return KXBase::Failure(*error);
	// A long run frees a frame's worth of memory per plane, on the threads that captured,
	// converted and wrote it; glibc keeps such blocks resident in its arenas, and they add up
	// over a run. Handing back the free pages once a plane is down keeps the run flat.
	::malloc_trim(0);
	return {};
}

/// Any one thread at a time.
KXBase::Result<void, DatasetWriter::Error> DatasetWriter::addNote(const std::string &key, const std::string &value)
{
	Private &d = *d_;
	if (d.finished || d.failed || !d.tiff)
		return KXBase::Failure(failure(Code::closed, "the dataset " + d.url.path().string() + " is closed"));
	d.description->addNote(key, value);
	d.notesPending = true;
	return {};
}

/// Any one thread at a time.
KXBase::Result<void, DatasetWriter::Error> DatasetWriter::finish()
{
	Private &d = *d_;
	if (d.finished || !d.tiff)
		return KXBase::Failure(failure(Code::closed, "the dataset " + d.url.path().string() + " is closed"));
	// Notes since the last plane; the first page's entry is known once a plane is written.
	if (d.notesPending && !d.failed && d.pages > 0)
		d.updateDescription();
	d.finished = true;
	d.close();
	if (d.failed)
		return KXBase::Failure(failure(Code::closed, "the dataset " + d.url.path().string() + " failed earlier"));
	return {};
}

/// Any thread.
const URL &DatasetWriter::url() const
{
	return d_->url;
}

/// Any thread.
const DatasetLayout &DatasetWriter::layout() const
{
	return d_->layout;
}

/// Any one thread at a time.
std::uint64_t DatasetWriter::planeCount() const
{
	return d_->pages;
}

/// Any thread.
bool DatasetWriter::isBigTiff() const
{
	return d_->bigTiff;
}

} // namespace KXMediaKit
