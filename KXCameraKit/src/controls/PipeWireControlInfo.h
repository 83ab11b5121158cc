#pragma once

#include <KXCameraKit/CameraControl.h>

#include <spa/pod/pod.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace KXCameraKit::Controls {

/// The parameters of a PipeWire camera node as its controls: read from what another process
/// sent, so every size and type is checked. The pods themselves must be whole (libpipewire
/// hands over complete ones). Any thread.

/// The number a value pod holds (Int, Long, Float, Double or Bool, also as a choice's default).
std::optional<double> numberOf(const spa_pod *pod);
/// The control a PropInfo object describes, with its property id; nothing for one that names
/// no property or holds no number.
std::optional<std::pair<std::uint32_t, CameraControl>> controlOf(const spa_pod *info);

/// One value of a Props object: the property id, its number and the pod type it came as.
struct PropValue {
	std::uint32_t id;
	double value;
	std::uint32_t type;
};
/// The numbers of a Props object; nothing for anything else.
std::vector<PropValue> propValuesOf(const spa_pod *props);

} // namespace KXCameraKit::Controls
