#include <KXMediaKit/DatasetLayout.h>

#include "OmeDescription.h"

#include <cmath>

namespace KXMediaKit {

namespace {

/// A classic TIFF addresses 4 GB; what compression may add to incompressible planes (deflate's
/// stored blocks) and the directories stay under this share of it.
constexpr double classicTiffShare = 0.75;
constexpr std::uint64_t classicTiffBytes = std::uint64_t(1) << 32;
/// The largest plane side; TIFF counts rows and columns in 32 bits, but no camera comes near this.
constexpr int maximumSide = 1 << 20;
/// The description lists every plane (a few hundred bytes each) and is rewritten as planes come
/// in; past these it would be larger than is reasonable to keep in one page's text.
constexpr std::uint64_t maximumPlaneCount = 1'000'000;
constexpr int maximumPositionCount = 100'000;

/// How much larger than the pixels a compressed plane can be: deflate falls back on stored
/// blocks of 64 KB, each with a few bytes of header.
double worstExpansion(DatasetCompression compression)
{
	return compression == DatasetCompression::none ? 1.0 : 1.01;
}

int bytesPerPixel(DatasetPixelType type)
{
	switch (type) {
	case DatasetPixelType::grey8: return 1;
	case DatasetPixelType::grey16: return 2;
	case DatasetPixelType::rgb8: return 3;
	}
	return 1;
}

} // namespace

std::optional<std::string> DatasetLayout::invalidity() const
{
	if (width <= 0 || height <= 0 || width > maximumSide || height > maximumSide)
		return "a plane of " + std::to_string(width) + " × " + std::to_string(height) +
		       " pixels; each side must be 1 to " + std::to_string(maximumSide);
	for (const auto &[size, what] : { std::pair{ sizeZ, "focus steps" }, std::pair{ sizeC, "channels" },
					  std::pair{ sizeT, "time points" }, std::pair{ positionCount, "positions" } }) {
		if (size <= 0)
			return std::to_string(size) + " " + what + "; there must be at least one";
	}
	if (positionCount > maximumPositionCount)
		return std::to_string(positionCount) + " positions; a dataset holds at most " + std::to_string(maximumPositionCount);
	if (planeCount() > maximumPlaneCount)
		return std::to_string(planeCount()) + " planes; a dataset holds at most " + std::to_string(maximumPlaneCount);
	if (tileSize && (*tileSize <= 0 || *tileSize % 16 != 0 || *tileSize > maximumSide))
		return "tiles of " + std::to_string(*tileSize) + " pixels; the size must be a positive multiple of 16";
	if (scale) {
		if (auto reason = scale->invalidity())
			return reason;
	}
	if (focusStepMicrometres && !(std::isfinite(*focusStepMicrometres) && *focusStepMicrometres > 0))
		return "a focus step of " + std::to_string(*focusStepMicrometres) + " µm; it must be positive";
	if (significantBits && (*significantBits < 1 || *significantBits > 8 * bytesPerPixel(pixelType) /
										   (pixelType == DatasetPixelType::rgb8 ? 3 : 1)))
		return std::to_string(*significantBits) + " significant bits do not fit the pixel type";
	if (channelNames.size() > std::size_t(sizeC))
		return std::to_string(channelNames.size()) + " channel names for " + std::to_string(sizeC) + " channels";
	return std::nullopt;
}

std::uint64_t DatasetLayout::planeCount() const
{
	if (sizeZ <= 0 || sizeC <= 0 || sizeT <= 0 || positionCount <= 0)
		return 0;
	return std::uint64_t(sizeZ) * std::uint64_t(sizeC) * std::uint64_t(sizeT) * std::uint64_t(positionCount);
}

std::uint64_t DatasetLayout::pixelBytes() const
{
	if (width <= 0 || height <= 0)
		return 0;
	return std::uint64_t(width) * std::uint64_t(height) * std::uint64_t(bytesPerPixel(pixelType)) * planeCount();
}

bool DatasetLayout::needsBigTiff() const
{
	const double bytes = double(pixelBytes()) * worstExpansion(compression) +
			     double(OmeDescription(*this).plannedSize()) + 1024.0 * double(planeCount());
	return bytes > classicTiffShare * double(classicTiffBytes);
}

} // namespace KXMediaKit
