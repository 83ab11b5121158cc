#pragma once

#include <KXAcquisitionKit/AcquisitionPlan.h>
#include <KXAcquisitionKit/Export.h>

#include <KXDeviceKit/QD640Values.h>
#include <KXDeviceKit/RZDevice.h>

#include <cstdint>
#include <map>
#include <optional>

namespace KXAcquisitionKit {

/// What the validator knows of the station a plan is to run on: the devices' limits, speeds and
/// settle times, the camera's frames, and where everything stands before the start. The
/// application fills it from the devices, the stage calibration and the camera's format; the
/// figures are plain values, usable on any thread. Lengths in micrometres, times in seconds.
struct KXACQUISITIONKIT_EXPORT StationFigures {
	/// One motor drive of the stage.
	struct Drive {
		/// Its travel, in µm of stage position (the controller's min and max steps, calibrated).
		double minimum = 0;
		double maximum = 0;
		/// µm per second while it moves.
		double speed = 1000;
		/// From the end of a move to the controller's settled report.
		double settleTime = 0;
		/// Where it stands before the start.
		double current = 0;

		bool operator==(const Drive &) const = default;
	};

	KXDeviceKit::RZDevice::Model model = KXDeviceKit::RZDevice::Model::RZ47;
	KXDeviceKit::RZDevice::LensType lensType = KXDeviceKit::RZDevice::LensType::x4;
	/// The zoom position before the start: the plan's zoom when it lists none.
	std::int64_t zoomPosition = 0;
	/// Zoom positions per second, and the time from the end of a zoom move to its settled report.
	double zoomSpeed = 1500;
	double zoomSettleTime = 0.6;
	/// The camera's width over the optics table's (see docs/calibration.md).
	double fieldOfViewFactor = 1;
	/// How long one autofocus takes: the microscope's own, or the application's step per position.
	double autofocusTime = 2;

	Drive x;
	Drive y;
	/// The z drives the station has figures for (sens, lens, tune).
	std::map<KXDeviceKit::QD640Axis, Drive> focusDrives;

	/// The camera's frame in pixels, and the time between its frames.
	std::int64_t frameWidth = 1920;
	std::int64_t frameHeight = 1080;
	double frameInterval = 1.0 / 30;
	/// Bytes of one pixel as saved (3 for 8-bit RGB).
	double bytesPerPixel = 3;
	/// The frame's width runs along the stage's y axis (the camera is turned a quarter).
	bool cameraQuarterTurned = false;

	/// The width of the specimen that one frame shows along the stage's x and y at a zoom
	/// position, in µm; nothing when the model has no optics table for the lens.
	std::optional<StagePoint> fieldOfView(std::int64_t zoomPosition) const;
};

} // namespace KXAcquisitionKit
