#pragma once

#include <KXProcessingKit/Export.h>
#include <KXProcessingKit/GridStitcher.h>

#include <KXBase/Result.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KXProcessingKit {

/// What an OME-TIFF's metadata says of its pictures: one Image per stage position (the media
/// library's datasets, and other acquisition software's), each with its planes' focus steps,
/// channels, time points, stage positions and the TIFF page of each. Lengths are in µm.
struct KXPROCESSINGKIT_EXPORT DatasetDescription {
	struct Plane {
		int z = 0, c = 0, t = 0;
		/// The TIFF page (image file directory) that holds it.
		std::uint32_t page = 0;
		std::optional<double> positionX, positionY, positionZ;
	};
	struct Image {
		std::string name;
		int width = 0, height = 0;
		int sizeZ = 1, sizeC = 1, sizeT = 1;
		/// Samples of one TIFF page: 3 for RGB, which counts as 3 channels in sizeC.
		int samplesPerPixel = 1;
		std::optional<double> physicalSizeX, physicalSizeY, physicalSizeZ;
		/// Every plane stored, ordered by t, c, z.
		std::vector<Plane> planes;
	};
	std::vector<Image> images;
};

/// The description in an OME-XML document (namespaces and prefixes as any writer puts them;
/// units of µm, nm, mm, m, cm and Å). An error says what is missing or out of range: no Image,
/// a size that is not positive or is too large, a plane beyond the sizes, planes in other files.
/// Any thread.
KXPROCESSINGKIT_EXPORT KXBase::Result<DatasetDescription, std::string> parseOmeXml(std::string_view document);

/// A grid scan found in a description, for GridStitcher: one tile per Image (its first plane),
/// placed by its stage position over its pixel size, rows and columns found by clustering.
struct KXPROCESSINGKIT_EXPORT DatasetGrid {
	std::vector<GridStitcher::Tile> tiles;
	/// Per tile, the Image and its plane's index there.
	std::vector<std::pair<std::size_t, std::size_t>> planes;
	int tileWidth = 0, tileHeight = 0;
	double pixelSize = 0;
};

/// The grid of a description's Images. An error says why it is none: fewer than two Images,
/// Images of different sizes, a missing or different pixel size, a tile without a stage
/// position. Any thread.
KXPROCESSINGKIT_EXPORT KXBase::Result<DatasetGrid, std::string> datasetGrid(const DatasetDescription &description);

/// A focus stack found in a description: the planes of an Image's (the first's, or that stage
/// position's) first channel and time point, in order of z. An error when there is no such Image
/// or it has fewer than two focus steps. Any thread.
KXPROCESSINGKIT_EXPORT KXBase::Result<std::vector<std::size_t>, std::string> datasetFocusStack(const DatasetDescription &description,
											       std::size_t image = 0);

/// Reads an OME-TIFF's description and planes, leaving the file as it is. Planes of 8 or 16
/// bits, grey or RGB, in strips or tiles, in any compression libtiff reads, come out as grey or
/// BGRA pictures of 8 bits (16 bits scaled down by its significant bits).
///
/// Any thread, one call at a time.
class KXPROCESSINGKIT_EXPORT DatasetReader
{
public:
	/// Opens a file read-only; an error says why it is no OME-TIFF that can be read.
	static KXBase::Result<DatasetReader, std::string> open(const std::filesystem::path &path);
	~DatasetReader();
	DatasetReader(DatasetReader &&) noexcept;
	DatasetReader &operator=(DatasetReader &&) noexcept;

	const DatasetDescription &description() const;
	/// One plane of one Image; an error says why it cannot be read.
	KXBase::Result<Picture, std::string> readPlane(std::size_t image, std::size_t plane) const;

	/// One level of a plane's pyramid: the plane itself first, then its reduced-resolution
	/// sub-images (SubIFDs) as stored, each usually half the one before.
	struct Level {
		int width = 0, height = 0;
	};
	/// The plane's levels (one when it has no pyramid); an error says why the page cannot be read.
	KXBase::Result<std::vector<Level>, std::string> levels(std::size_t image, std::size_t plane) const;
	/// A rectangle of one level of a plane, in that level's pixels, reading only the tiles (or
	/// rows) it crosses, so that a view of a large mosaic costs what it shows. 16 bits are
	/// scaled by the largest value in the rectangle. An error when the rectangle is empty or
	/// not inside the level, or the level cannot be read.
	KXBase::Result<Picture, std::string> readRegion(std::size_t image, std::size_t plane, std::size_t level, int x, int y,
							int width, int height) const;

private:
	class Private;
	explicit DatasetReader(std::unique_ptr<Private> d);
	std::unique_ptr<Private> d_;
};

} // namespace KXProcessingKit
