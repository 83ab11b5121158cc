#include <KXAcquisitionKit/StationFigures.h>

namespace KXAcquisitionKit {

/// The table's width is along the frame's width; the height follows the frame's aspect, the
/// pixels being square. Any thread.
std::optional<StagePoint> StationFigures::fieldOfView(std::int64_t position) const
{
	auto table = KXDeviceKit::RZDevice::fovTable(model, lensType);
	if (!table || frameWidth <= 0 || frameHeight <= 0)
		return std::nullopt;
	auto row = KXDeviceKit::RZDevice::fov(*table, position);
	if (!row)
		return std::nullopt;
	const double across = row->value * 1000 * fieldOfViewFactor;
	const double down = across * static_cast<double>(frameHeight) / static_cast<double>(frameWidth);
	return cameraQuarterTurned ? StagePoint{ down, across } : StagePoint{ across, down };
}

} // namespace KXAcquisitionKit
