/*
 * Reads pictures out of an OME-TIFF: the XML in the first page's description says which page holds
 * which plane, and libtiff supplies the samples. Opening parses that XML once; later reads look
 * their page up in the stored description. The libtiff handle has one current page, which every
 * read moves, so calls on one reader must not overlap. Each read therefore starts by selecting its
 * plane's page, may step to a reduced sub-image, and then copies a rectangle out as 8-bit grey or
 * BGRA.
 */
#include <KXProcessingKit/DatasetReader.h>

#include "TiffFile.h"

#include <algorithm>
#include <cstring>

namespace KXProcessingKit {

// Keeps libtiff's types out of the public header; the reader reaches its state through d_ alone.
class DatasetReader::Private
{
public:
	std::unique_ptr<TiffFile> file;
	DatasetDescription description;
	std::filesystem::path path;
};

DatasetReader::DatasetReader(std::unique_ptr<Private> d) : d_(std::move(d)) {}
// Defaulted here, where Private is complete: a unique_ptr cannot delete a type that is only
// declared.
DatasetReader::~DatasetReader() = default;
DatasetReader::DatasetReader(DatasetReader &&) noexcept = default;
DatasetReader &DatasetReader::operator=(DatasetReader &&) noexcept = default;

/// Any thread.
KXBase::Result<DatasetReader, std::string> DatasetReader::open(const std::filesystem::path &path)
{
	auto d = std::make_unique<Private>();
	d->path = path;
	// Read-only, never memory-mapped: a file that shrinks under the reader is an error, not a crash.
	d->file = TiffFile::openPath(path.string(), "rm");
	if (!d->file)
		return KXBase::Failure(path.string() + ": " + TiffFile::lastOpenError());
	// The text belongs to libtiff and lasts no longer than the current page's fields, so it is
	// parsed at once and not kept.
	char *text = nullptr;
	if (!TIFFGetField(d->file->get(), TIFFTAG_IMAGEDESCRIPTION, &text) || !text)
		return KXBase::Failure(path.string() + " has no OME-XML: its first page has no description");
	auto description = parseOmeXml(text);
	if (!description)
		return KXBase::Failure(path.string() + ": " + description.error());
	d->description = std::move(*description);
	return DatasetReader(std::move(d));
}

/// Any thread, one call at a time.
const DatasetDescription &DatasetReader::description() const
{
	return d_->description;
}

namespace {

/// The most one TIFF tile may take: far above any mosaic's or camera's tiles.
constexpr std::uint64_t largestTileBytes = std::uint64_t(256) << 20;

// Width and height stay 0 when the page lacks their tags.
struct PageFormat {
	std::uint32_t width = 0, height = 0;
	std::uint16_t bits = 8, samples = 1;
};

/// The current page's size and samples; an error when they are not read.
KXBase::Result<PageFormat, std::string> pageFormat(TIFF *tiff, const std::string &where)
{
	PageFormat page;
	std::uint16_t planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
	TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &page.width);
	TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &page.height);
	// The defaulted calls fill in the TIFF standard's values for absent tags: a page without a bit
	// depth counts as 1 bit per sample and is refused below.
	TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &page.bits);
	TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &page.samples);
	TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
	TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
	// The planar setting matters only with several samples per pixel, since one sample has nothing
	// to interleave.
	if ((page.bits != 8 && page.bits != 16) || (page.samples != 1 && page.samples != 3 && page.samples != 4) ||
	    format != SAMPLEFORMAT_UINT || (page.samples > 1 && planar != PLANARCONFIG_CONTIG))
		return KXBase::Failure(where + ": " + std::to_string(page.samples) + " samples of " + std::to_string(page.bits) +
				       " bits are not read (8 or 16 bits unsigned, grey or interleaved RGB)");
	return page;
}

/// A rectangle of the current page, inside it, as grey or BGRA of 8 bits.
KXBase::Result<Picture, std::string> readArea(const TiffFile &file, const PageFormat &page, const std::string &where,
					      std::uint32_t left, std::uint32_t top, std::uint32_t width, std::uint32_t height)
{
	// Works on whatever page or sub-image is current, so the caller selects it first and passes
	// the format read from that same page. The rectangle must already be checked to lie inside the
	// page.
	TIFF *tiff = file.get();
	const std::uint16_t bits = page.bits, samples = page.samples;
	// Bytes of one interleaved pixel: three samples of 16 bits make 6.
	const std::size_t pixelBytes = static_cast<std::size_t>(samples) * bits / 8;
	const std::size_t rowBytes = pixelBytes * width;
	// Holds just the rectangle, tightly packed, in the file's own sample order and depth;
	// conversion follows once the whole area is in.
	std::vector<std::uint8_t> raw(rowBytes * height);
	if (TIFFIsTiled(tiff)) {
		std::uint32_t tileWidth = 0, tileHeight = 0;
		TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth);
		TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileHeight);
		const tmsize_t tileBytes = TIFFTileSize(tiff);
		// The buffer must hold a full tile of pixels, or the row copies below would read past its
		// end.
		if (!tileWidth || !tileHeight || tileBytes <= 0 || static_cast<std::uint64_t>(tileWidth) * tileHeight * pixelBytes > static_cast<std::uint64_t>(tileBytes))
			return KXBase::Failure(where + ": its tiles are malformed");
		// A tile's size comes from the file: a claimed one of gigabytes is refused, not allocated.
		if (static_cast<std::uint64_t>(tileBytes) > largestTileBytes)
			return KXBase::Failure(where + ": its tiles of " + std::to_string(tileWidth) + "x" + std::to_string(tileHeight) +
					       " are larger than the " + std::to_string(largestTileBytes >> 20) + " MiB read at once");
		std::vector<std::uint8_t> tile(static_cast<std::size_t>(tileBytes));
		const std::uint32_t right = left + width, bottom = top + height;
		// Starts at the tile edge at or before the rectangle. With tiles 512 wide, left 700 and
		// width 600, the tiles at 512 and 1024 are read, giving columns 700 to 1023 and 1024 to
		// 1299.
		for (std::uint32_t ty = top / tileHeight * tileHeight; ty < bottom; ty += tileHeight)
			for (std::uint32_t tx = left / tileWidth * tileWidth; tx < right; tx += tileWidth) {
				if (TIFFReadTile(tiff, tile.data(), tx, ty, 0, 0) < 0)
					return KXBase::Failure(where + ": " + file.error("a tile cannot be read"));
				// The part of the tile inside the rectangle.
				const std::uint32_t fromX = std::max(tx, left), toX = std::min(tx + tileWidth, right);
				// The clipping also drops the padding of tiles that reach beyond the page, as the
				// rectangle ends inside it.
				const std::uint32_t fromY = std::max(ty, top), toY = std::min(ty + tileHeight, bottom);
				// Rows step by the tile's width in the source and by the rectangle's width in the
				// target.
				for (std::uint32_t y = fromY; y < toY; ++y)
					std::memcpy(raw.data() + (y - top) * rowBytes + (fromX - left) * pixelBytes,
						    tile.data() + ((y - ty) * std::size_t(tileWidth) + (fromX - tx)) * pixelBytes,
						    (toX - fromX) * pixelBytes);
			}
	} else {
		const std::size_t pageRowBytes = pixelBytes * page.width;
		// Each row is copied out of a buffer of this size, so a shorter one would be read past its
		// end.
		if (static_cast<std::size_t>(TIFFScanlineSize(tiff)) < pageRowBytes)
			return KXBase::Failure(where + ": its rows are malformed");
		std::vector<std::uint8_t> line(static_cast<std::size_t>(TIFFScanlineSize(tiff)));
		// From the start of the strip that holds the first row: a compressed strip is read in order.
		std::uint32_t rowsPerStrip = page.height;
		TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
		// An absent tag comes back as a huge number, meaning a single strip; the clamp turns it
		// into the page's height and keeps the division below from meeting a zero.
		rowsPerStrip = std::clamp(rowsPerStrip, std::uint32_t(1), page.height);
		for (std::uint32_t y = top / rowsPerStrip * rowsPerStrip; y < top + height; ++y) {
			if (TIFFReadScanline(tiff, line.data(), y, 0) < 0)
				return KXBase::Failure(where + ": " + file.error("a row cannot be read"));
			// Rows before the rectangle are decoded and dropped: with 64 rows per strip and top
			// 100, reading starts at row 64 and copying at row 100.
			if (y >= top)
				std::memcpy(raw.data() + (y - top) * rowBytes, line.data() + left * pixelBytes, rowBytes);
		}
	}
	Picture picture;
	picture.width = static_cast<int>(width);
	picture.height = static_cast<int>(height);
	picture.format = samples == 1 ? ImageView::PixelFormat::grey8 : ImageView::PixelFormat::bgra8;
	const std::size_t count = static_cast<std::size_t>(width) * height;
	picture.pixels.resize(count * (samples == 1 ? 1 : 4));
	// 16 bits scaled by the largest value present, so a camera's 12 bits fill the 8.
	int shift = 0;
	// The largest value is that of the area read, over all its samples, so colours keep their
	// balance, but a region of a plane may get another shift than the whole plane.
	if (bits == 16) {
		std::uint16_t largest = 0;
		for (std::size_t i = 0; i < count * samples; ++i) {
			std::uint16_t v;
			std::memcpy(&v, raw.data() + 2 * i, 2);
			largest = std::max(largest, v);
		}
		// A largest value of 4095 gives a shift of 4, as 4095 >> 4 is 255; 200 gives none. Eight
		// is enough for 65535.
		while (shift < 8 && (largest >> shift) > 255)
			++shift;
	}
	// The index counts samples, not bytes; 16-bit values are copied out, which needs no alignment
	// of the buffer.
	auto sample = [&](std::size_t i) -> std::uint8_t {
		if (bits == 8)
			return raw[i];
		std::uint16_t v;
		std::memcpy(&v, raw.data() + 2 * i, 2);
		return static_cast<std::uint8_t>(std::min(255, v >> shift));
	};
	for (std::size_t i = 0; i < count; ++i) {
		if (samples == 1) {
			picture.pixels[i] = sample(i);
			continue;
		}
		// Swaps the file's red, green, blue to blue, green, red. A fourth sample is not used:
		// alpha is set to opaque.
		picture.pixels[4 * i] = sample(i * samples + 2);
		picture.pixels[4 * i + 1] = sample(i * samples + 1);
		picture.pixels[4 * i + 2] = sample(i * samples);
		picture.pixels[4 * i + 3] = 255;
	}
	return picture;
}

// Numbers count from 1 for the reader of a message, while the code's indices count from 0.
std::string planeName(std::size_t image, std::size_t plane)
{
	return "image " + std::to_string(image + 1) + ", plane " + std::to_string(plane + 1);
}

/// Goes to the plane's page, checked against the metadata's size.
KXBase::Result<PageFormat, std::string> selectPlane(const TiffFile &file, const DatasetDescription &description,
						    std::size_t imageIndex, std::size_t planeIndex)
{
	// Leaves the handle on the plane's page, which the callers rely on when they go on to read
	// samples or sub-images.
	const auto &images = description.images;
	if (imageIndex >= images.size() || planeIndex >= images[imageIndex].planes.size())
		return KXBase::Failure("no plane " + std::to_string(planeIndex + 1) + " of image " + std::to_string(imageIndex + 1));
	const auto &image = images[imageIndex];
	const auto &plane = image.planes[planeIndex];
	const std::string where = planeName(imageIndex, planeIndex);
	if (!TIFFSetDirectory(file.get(), plane.page))
		return KXBase::Failure(where + ": page " + std::to_string(plane.page) + " is missing");
	auto page = pageFormat(file.get(), where);
	// A format that failed to read skips the comparison and is returned with its own error.
	if (page && (page->width != static_cast<std::uint32_t>(image.width) || page->height != static_cast<std::uint32_t>(image.height)))
		return KXBase::Failure(where + ": page " + std::to_string(plane.page) + " is " + std::to_string(page->width) + "x" +
				       std::to_string(page->height) + ", the metadata says " + std::to_string(image.width) + "x" +
				       std::to_string(image.height));
	return page;
}

/// The offsets of the current page's sub-images, copied: libtiff's array goes with the page.
std::vector<toff_t> subImageOffsets(TIFF *tiff)
{
	// A page without sub-images gives an empty list, not an error: it simply has one level.
	std::uint16_t count = 0;
	toff_t *offsets = nullptr;
	if (!TIFFGetField(tiff, TIFFTAG_SUBIFD, &count, &offsets) || !offsets)
		return {};
	return std::vector<toff_t>(offsets, offsets + count);
}

} // namespace

/// Any thread, one call at a time.
KXBase::Result<Picture, std::string> DatasetReader::readPlane(std::size_t imageIndex, std::size_t planeIndex) const
{
	auto page = selectPlane(*d_->file, d_->description, imageIndex, planeIndex);
	if (!page)
		return KXBase::Failure(page.error());
	return readArea(*d_->file, *page, planeName(imageIndex, planeIndex), 0, 0, page->width, page->height);
}

/// Any thread, one call at a time.
KXBase::Result<std::vector<DatasetReader::Level>, std::string> DatasetReader::levels(std::size_t imageIndex,
										     std::size_t planeIndex) const
{
	auto page = selectPlane(*d_->file, d_->description, imageIndex, planeIndex);
	if (!page)
		return KXBase::Failure(page.error());
	// Level 0 is the plane itself, so while the first sub-image is checked the list's size is 1,
	// which is the number the messages show.
	std::vector<Level> levels{ { int(page->width), int(page->height) } };
	TIFF *tiff = d_->file->get();
	// The loop leaves the plane's page, which is why it runs over a copy of the offsets. The next
	// read selects its own page again.
	for (const toff_t offset : subImageOffsets(tiff)) {
		if (!TIFFSetSubDirectory(tiff, offset))
			return KXBase::Failure(planeName(imageIndex, planeIndex) + ": level " + std::to_string(levels.size()) + " is missing");
		std::uint32_t width = 0, height = 0;
		TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
		TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
		// Catches absent size tags, which leave 0, and anything wider or higher than the plane; an
		// equal size passes.
		if (width == 0 || height == 0 || width > page->width || height > page->height)
			return KXBase::Failure(planeName(imageIndex, planeIndex) + ": level " + std::to_string(levels.size()) + " is " +
					       std::to_string(width) + "x" + std::to_string(height) + ", no reduction of the plane");
		levels.push_back({ int(width), int(height) });
	}
	return levels;
}

/// Any thread, one call at a time.
KXBase::Result<Picture, std::string> DatasetReader::readRegion(std::size_t imageIndex, std::size_t planeIndex,
							       std::size_t level, int x, int y, int width, int height) const
{
	auto page = selectPlane(*d_->file, d_->description, imageIndex, planeIndex);
	if (!page)
		return KXBase::Failure(page.error());
	const std::string where = planeName(imageIndex, planeIndex) + ", level " + std::to_string(level);
	TIFF *tiff = d_->file->get();
	if (level > 0) {
		const auto offsets = subImageOffsets(tiff);
		// Sub-images are numbered from 1 here: with two offsets, levels 0 to 2 exist, and level 2
		// is offsets[1].
		if (level > offsets.size())
			return KXBase::Failure(where + ": the plane has " + std::to_string(offsets.size() + 1) + " level(s)");
		if (!TIFFSetSubDirectory(tiff, offsets[level - 1]))
			return KXBase::Failure(where + " is missing");
		// Read anew, since a sub-image has its own size and may have its own sample format; the
		// bounds below are those of this level.
		page = pageFormat(tiff, where);
		if (!page)
			return KXBase::Failure(page.error());
	}
	// In 64 bits, so that no sum wraps.
	if (width <= 0 || height <= 0 || x < 0 || y < 0 || std::int64_t(x) + width > std::int64_t(page->width) ||
	    std::int64_t(y) + height > std::int64_t(page->height))
		return KXBase::Failure(where + ": " + std::to_string(width) + "x" + std::to_string(height) + " at " +
				       std::to_string(x) + "," + std::to_string(y) + " is not inside its " +
				       std::to_string(page->width) + "x" + std::to_string(page->height));
	// The coordinates are pixels of the chosen level, not of the full plane. The check above has
	// ruled out negative values, so the casts keep them unchanged.
	return readArea(*d_->file, *page, where, std::uint32_t(x), std::uint32_t(y), std::uint32_t(width), std::uint32_t(height));
}

} // namespace KXProcessingKit
