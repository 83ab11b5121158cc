#pragma once

#include <KXBase/CxxStandard.h>

#include <cstdint>

namespace KXDeviceKit {

/// The microscope models (RZDevice::Model); RZDevice names them and gives their features and
/// tables.
enum class RZDeviceModel {
	RZ31,
	RZ31A,
	RZ33,
	RZ45,
	RZ47
};

/// The lens types (RZDevice::LensType); raw value = the lenstyp register's value.
enum class RZDeviceLensType : std::int64_t {
	x4 = 0,
	x10 = 1,
	fl = 2,
	flc = 3
};

/// The LED modes (RZDevice::LedMode); automatic stands for the mode named "auto", a reserved
/// word here.
enum class RZDeviceLedMode : std::int64_t {
	all = 0,
	mode1,
	mode2,
	mode3,
	mode4,
	mode5,
	automatic
};

/// The focus modes (RZDevice::FocusMode); automatic stands for the mode named "auto", a reserved
/// word here.
enum class RZDeviceFocusMode : std::int64_t {
	none = 0,
	once = 1,
	automatic = 2
};

/// The menu keys (RZDevice::MenuAction); their key numbers are up 1, down 2, left 3, right 4
/// (not the case order).
enum class RZDeviceMenuAction : std::int64_t {
	enter = 0,
	up = 1,
	left = 2,
	right = 3,
	down = 4
};

/// One row of a field-of-view table (RZDevice::Fov).
struct RZDeviceFov {
	double value;
	double workingDistance;
	/// The zoom position (the position attribute's scale) at which the row applies.
	std::int64_t position;

	bool operator==(const RZDeviceFov &) const = default;
};

} // namespace KXDeviceKit
