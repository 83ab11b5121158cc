#include <KXProcessingKit/DatasetReader.h>

#include "TiffFile.h"

#include <algorithm>
#include <cstring>

namespace KXProcessingKit {

class DatasetReader::Private
{
public:
	std::unique_ptr<TiffFile> file;
	DatasetDescription description;
	std::filesystem::path path;
};

DatasetReader::DatasetReader(std::unique_ptr<Private> d) : d_(std::move(d)) {}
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

/// Any thread, one call at a time.
KXBase::Result<Picture, std::string> DatasetReader::readPlane(std::size_t imageIndex, std::size_t planeIndex) const
{
	const auto &images = d_->description.images;
	if (imageIndex >= images.size() || planeIndex >= images[imageIndex].planes.size())
		return KXBase::Failure("no plane " + std::to_string(planeIndex + 1) + " of image " + std::to_string(imageIndex + 1));
	const auto &image = images[imageIndex];
	const auto &plane = image.planes[planeIndex];
	const std::string where = "image " + std::to_string(imageIndex + 1) + ", plane " + std::to_string(planeIndex + 1);
	TIFF *tiff = d_->file->get();
	if (!TIFFSetDirectory(tiff, plane.page))
		return KXBase::Failure(where + ": page " + std::to_string(plane.page) + " is missing");
	std::uint32_t width = 0, height = 0;
	std::uint16_t bits = 8, samples = 1, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
	TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
	TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
	TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
	TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
	TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
	TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
	if (width != static_cast<std::uint32_t>(image.width) || height != static_cast<std::uint32_t>(image.height))
		return KXBase::Failure(where + ": page " + std::to_string(plane.page) + " is " + std::to_string(width) + "x" +
				       std::to_string(height) + ", the metadata says " + std::to_string(image.width) + "x" +
				       std::to_string(image.height));
	if ((bits != 8 && bits != 16) || (samples != 1 && samples != 3 && samples != 4) || format != SAMPLEFORMAT_UINT ||
	    (samples > 1 && planar != PLANARCONFIG_CONTIG))
		return KXBase::Failure(where + ": " + std::to_string(samples) + " samples of " + std::to_string(bits) +
				       " bits are not read (8 or 16 bits unsigned, grey or interleaved RGB)");
	const std::size_t pixelBytes = static_cast<std::size_t>(samples) * bits / 8;
	const std::size_t rowBytes = pixelBytes * width;
	std::vector<std::uint8_t> raw(rowBytes * height);
	if (TIFFIsTiled(tiff)) {
		std::uint32_t tileWidth = 0, tileHeight = 0;
		TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth);
		TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileHeight);
		const tmsize_t tileBytes = TIFFTileSize(tiff);
		if (!tileWidth || !tileHeight || tileBytes <= 0 || static_cast<std::uint64_t>(tileWidth) * tileHeight * pixelBytes > static_cast<std::uint64_t>(tileBytes))
			return KXBase::Failure(where + ": its tiles are malformed");
		std::vector<std::uint8_t> tile(static_cast<std::size_t>(tileBytes));
		for (std::uint32_t ty = 0; ty < height; ty += tileHeight)
			for (std::uint32_t tx = 0; tx < width; tx += tileWidth) {
				if (TIFFReadTile(tiff, tile.data(), tx, ty, 0, 0) < 0)
					return KXBase::Failure(where + ": " + d_->file->error("a tile cannot be read"));
				const std::size_t columns = std::min(tileWidth, width - tx);
				for (std::uint32_t y = 0; y < tileHeight && ty + y < height; ++y)
					std::memcpy(raw.data() + (ty + y) * rowBytes + tx * pixelBytes, tile.data() + y * tileWidth * pixelBytes,
						    columns * pixelBytes);
			}
	} else {
		if (static_cast<std::size_t>(TIFFScanlineSize(tiff)) < rowBytes)
			return KXBase::Failure(where + ": its rows are malformed");
		std::vector<std::uint8_t> line(static_cast<std::size_t>(TIFFScanlineSize(tiff)));
		for (std::uint32_t y = 0; y < height; ++y) {
			if (TIFFReadScanline(tiff, line.data(), y, 0) < 0)
				return KXBase::Failure(where + ": " + d_->file->error("a row cannot be read"));
			std::memcpy(raw.data() + y * rowBytes, line.data(), rowBytes);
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
	if (bits == 16) {
		std::uint16_t largest = 0;
		for (std::size_t i = 0; i < count * samples; ++i) {
			std::uint16_t v;
			std::memcpy(&v, raw.data() + 2 * i, 2);
			largest = std::max(largest, v);
		}
		while (shift < 8 && (largest >> shift) > 255)
			++shift;
	}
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
		picture.pixels[4 * i] = sample(i * samples + 2);
		picture.pixels[4 * i + 1] = sample(i * samples + 1);
		picture.pixels[4 * i + 2] = sample(i * samples);
		picture.pixels[4 * i + 3] = 255;
	}
	return picture;
}

} // namespace KXProcessingKit
