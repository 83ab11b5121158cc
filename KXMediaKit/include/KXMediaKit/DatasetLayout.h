#pragma once

#include <KXMediaKit/Export.h>
#include <KXMediaKit/ImageScale.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace KXMediaKit {

/// How the samples of a dataset's planes are stored.
enum class DatasetPixelType {
	/// One 8-bit sample per pixel.
	grey8,
	/// One 16-bit sample per pixel (a camera's 10, 12 or 14 bits, say; see significantBits).
	grey16,
	/// Three 8-bit samples per pixel, interleaved red, green, blue.
	rgb8,
};

/// How each tile or strip of a plane is compressed in the file. Lossless only, and only what
/// every reader decodes without extra codecs (tifffile alone has no LZW, say).
enum class DatasetCompression {
	none,
	/// zlib's deflate ("Adobe deflate", TIFF compression 8) after horizontal differencing.
	deflate,
};

/// The order in which a reader takes the planes of one position, fastest first after X and Y,
/// as the dataset's metadata names it.
enum class DatasetDimensionOrder {
	XYZCT,
	XYZTC,
	XYCTZ,
	XYCZT,
	XYTCZ,
	XYTZC
};

/// The shape of a dataset, known before its first plane: the size of every plane, how many focus
/// steps, channels, time points and stage positions it is planned to have, and what the planes
/// show of the specimen. A value type; any thread.
///
/// Each stage position is one image of the dataset (its own series for a reader); each of its
/// planes is one focus step (z), channel (c) and time point (t).
struct KXMEDIAKIT_EXPORT DatasetLayout {
	int width = 0;
	int height = 0;
	DatasetPixelType pixelType = DatasetPixelType::grey8;
	int sizeZ = 1;
	int sizeC = 1;
	/// The time points planned. A run that ends early (cancelled, killed) describes only those it
	/// reached; see DatasetWriter.
	int sizeT = 1;
	int positionCount = 1;
	DatasetDimensionOrder dimensionOrder = DatasetDimensionOrder::XYZCT;
	/// The size of a pixel on the specimen at capture; written as the physical pixel size.
	std::optional<ImageScale> scale;
	/// The distance between two focus steps, in micrometres; written as the physical size in z.
	std::optional<double> focusStepMicrometres;
	/// How many bits of a 16-bit sample the camera fills; nothing when all of them.
	std::optional<int> significantBits;
	DatasetCompression compression = DatasetCompression::none;
	/// Tiles of this many pixels square (a multiple of 16); strips when nothing.
	std::optional<int> tileSize;
	/// Written as each position's image name, "<name> #<position>" when there are several.
	std::string name;
	/// One name per channel, or none.
	std::vector<std::string> channelNames;
	/// When the acquisition began; written as each image's acquisition date.
	std::optional<std::chrono::system_clock::time_point> acquisitionDate;

	/// Why the layout cannot be written (a size that is not positive, a tile size that is no
	/// multiple of 16, a scale out of range, …); nothing when it can.
	std::optional<std::string> invalidity() const;
	/// The bytes of every planned plane, uncompressed.
	std::uint64_t pixelBytes() const;
	/// Whether the file is BigTIFF: when the planned planes, with what compression may add and
	/// the metadata, could pass 4 GB.
	bool needsBigTiff() const;
	/// The planes planned: sizeZ × sizeC × sizeT × positionCount.
	std::uint64_t planeCount() const;

	bool operator==(const DatasetLayout &) const = default;
};

/// Where one plane belongs in its dataset and what is known of how it was taken. Any thread.
struct KXMEDIAKIT_EXPORT DatasetPlane {
	int z = 0;
	int c = 0;
	int t = 0;
	int position = 0;
	/// Seconds since the acquisition began.
	std::optional<double> deltaTSeconds;
	std::optional<double> exposureSeconds;
	/// The stage's position at capture, in micrometres.
	std::optional<double> positionXMicrometres;
	std::optional<double> positionYMicrometres;
	std::optional<double> positionZMicrometres;
};

} // namespace KXMediaKit
