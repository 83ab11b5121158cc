#pragma once

#include <KXAcquisitionKit/Export.h>
#include <KXAcquisitionKit/StationFigures.h>

#include <KXDeviceKit/QD640Values.h>

#include <cstdint>
#include <map>
#include <optional>

namespace KXAcquisitionKit {

/// How the camera's picture lies on the stage: mirrored left to right, then upside down, then
/// turned clockwise by quarter turns, the picture's x axis running along the stage's x when all
/// are off.
struct CameraOrientation {
	bool mirrored = false;
	bool upsideDown = false;
	/// 0 to 3.
	int quarterTurns = 0;

	/// Whether the picture's width runs along the stage's y axis.
	bool isQuarterTurned() const { return quarterTurns % 2 != 0; }

	bool operator==(const CameraOrientation &) const = default;
};

/// What turns one stage's step counts into micrometres: the travel of one step of each drive, and
/// the camera's orientation on it. Stored per stage identity by StageCalibrationStore. A plain
/// value, usable on any thread.
struct KXACQUISITIONKIT_EXPORT StageCalibration {
	/// µm of travel per step, above 0.
	double xMicrometresPerStep = 1;
	double yMicrometresPerStep = 1;
	/// The z drives that take a position (sens, lens, tune); a drive left out is uncalibrated.
	std::map<KXDeviceKit::QD640Axis, double> zMicrometresPerStep;
	CameraOrientation orientation;

	/// µm per step of a drive (x, y, sens, lens or tune), if calibrated.
	std::optional<double> micrometresPerStep(KXDeviceKit::QD640Axis axis) const;
	/// A position in steps in µm, and back (rounded to the nearest step), if the drive is
	/// calibrated.
	std::optional<double> micrometres(KXDeviceKit::QD640Axis axis, std::int64_t steps) const;
	std::optional<std::int64_t> steps(KXDeviceKit::QD640Axis axis, double micrometres) const;
	/// A drive's figures for the validator from the controller's counts: its travel and position
	/// in steps, its speed in steps per second and its settle time in seconds; nothing for a
	/// drive that is not calibrated.
	std::optional<StationFigures::Drive> drive(KXDeviceKit::QD640Axis axis, std::int64_t minimumSteps,
						   std::int64_t maximumSteps, std::int64_t currentSteps,
						   double stepsPerSecond, double settleTime) const;
	/// Every figure in its range: each µm per step finite and above 0, quarterTurns 0 to 3, z
	/// drives only sens, lens and tune.
	bool isValid() const;

	bool operator==(const StageCalibration &) const = default;
};

} // namespace KXAcquisitionKit
