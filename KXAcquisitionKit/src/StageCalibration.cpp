/*
 * Converts between a stage axis's motor steps and micrometres, and turns a drive's limits, speed
 * and place from steps into the lengths that StationFigures uses. The conversions look the axis up
 * through micrometresPerStep(), so an axis without a calibration gives an empty optional instead
 * of a zero length. isValid() is the check a calibration must pass before it is stored.
 */
#include <KXAcquisitionKit/StageCalibration.h>

#include <cmath>

namespace KXAcquisitionKit {

namespace {

using KXDeviceKit::QD640Axis;

// The isfinite test also refuses NaN; zero is refused because steps() divides by this value.
bool isStepLength(double micrometres)
{
	return std::isfinite(micrometres) && micrometres > 0;
}

} // namespace

/// Any thread.
std::optional<double> StageCalibration::micrometresPerStep(QD640Axis axis) const
{
	if (axis == QD640Axis::x)
		return xMicrometresPerStep;
	if (axis == QD640Axis::y)
		return yMicrometresPerStep;
	auto found = zMicrometresPerStep.find(axis);
	return found == zMicrometresPerStep.end() ? std::nullopt : std::optional(found->second);
}

/// Any thread.
std::optional<double> StageCalibration::micrometres(QD640Axis axis, std::int64_t steps) const
{
	auto perStep = micrometresPerStep(axis);
	return perStep ? std::optional(static_cast<double>(steps) * *perStep) : std::nullopt;
}

/// Any thread.
std::optional<std::int64_t> StageCalibration::steps(QD640Axis axis, double micrometres) const
{
	auto perStep = micrometresPerStep(axis);
	// The fields can be set without isValid() having run, so the divisor is checked here again.
	if (!perStep || !isStepLength(*perStep))
		return std::nullopt;
	// Nearest whole step: at 0.1 micrometres a step, 12.34 micrometres is 123.4 steps and gives
	// 123.
	const double steps = std::round(micrometres / *perStep);
	// Beyond any controller's 32-bit registers, and beyond what converts without overflow.
	if (!std::isfinite(steps) || std::fabs(steps) > 9.0e15)
		return std::nullopt;
	return static_cast<std::int64_t>(steps);
}

/// Any thread.
std::optional<StationFigures::Drive> StageCalibration::drive(QD640Axis axis, std::int64_t minimumSteps,
							     std::int64_t maximumSteps, std::int64_t currentSteps,
							     double stepsPerSecond, double settleTime) const
{
	auto perStep = micrometresPerStep(axis);
	if (!perStep)
		return std::nullopt;
	auto length = [&](std::int64_t steps) { return static_cast<double>(steps) * *perStep; };
	return StationFigures::Drive{ length(minimumSteps), length(maximumSteps), stepsPerSecond * *perStep, settleTime,
				      length(currentSteps) };
}

/// Any thread.
bool StageCalibration::isValid() const
{
	if (!isStepLength(xMicrometresPerStep) || !isStepLength(yMicrometresPerStep))
		return false;
	if (orientation.quarterTurns < 0 || orientation.quarterTurns > 3)
		return false;
	// Only the three focus drives belong in this map; x and y have fields of their own.
	for (const auto &[axis, perStep] : zMicrometresPerStep)
		if ((axis != QD640Axis::sens && axis != QD640Axis::lens && axis != QD640Axis::tune) ||
		    !isStepLength(perStep))
			return false;
	return true;
}

} // namespace KXAcquisitionKit
