#include <KXSimulators/StationOptics.h>

#include <KXDeviceKit/RZDevice.h>

#include <stdexcept>

namespace KXSimulators {

namespace {

KXDeviceKit::RZDevice::Fov row(MicroscopeSimulator::Model model, int lensType, int zoomPosition)
{
	using KXDeviceKit::RZDevice;
	// The simulator and the library name the models alike.
	const auto table = RZDevice::fovTable(static_cast<RZDevice::Model>(model), *RZDevice::lensTypeFromRawValue(lensType));
	return *RZDevice::fov(*table, zoomPosition);
}

} // namespace

StationOptics::StationOptics(MicroscopeSimulator::Model model, int lensType, int frameWidth)
	: model_(model), lensType_(lensType), frameWidth_(frameWidth)
{
	using KXDeviceKit::RZDevice;
	static_assert(static_cast<int>(RZDevice::Model::RZ47) == static_cast<int>(MicroscopeSimulator::Model::RZ47) &&
		      static_cast<int>(RZDevice::Model::RZ31) == static_cast<int>(MicroscopeSimulator::Model::RZ31));
	const auto lens = RZDevice::lensTypeFromRawValue(lensType);
	if (!lens || !RZDevice::fovTable(static_cast<RZDevice::Model>(model), *lens))
		throw std::invalid_argument("the microscope has no field-of-view table for this lens");
	if (frameWidth <= 0)
		throw std::invalid_argument("the frame needs a width");
}

double StationOptics::fieldOfViewWidth(int zoomPosition) const
{
	return row(model_, lensType_, zoomPosition).value * 1000;
}

double StationOptics::pixelSize(int zoomPosition) const { return fieldOfViewWidth(zoomPosition) / frameWidth_; }

double StationOptics::workingDistance(int zoomPosition) const
{
	return row(model_, lensType_, zoomPosition).workingDistance;
}

double StationOptics::numericalAperture(int zoomPosition) const
{
	return entrancePupil / (2 * workingDistance(zoomPosition));
}

double StationOptics::depthOfField(int zoomPosition) const
{
	const double na = numericalAperture(zoomPosition);
	return wavelength / (na * na) + pixelSize(zoomPosition) / na;
}

double StationOptics::blurPerDefocus(int zoomPosition) const
{
	// The cone of light at this aperture spreads by NA per unit of defocus; half of that radius
	// is the σ of a Gaussian of about the same spread. At half the depth of field this is about
	// the sharp spot, so the picture looks sharp within the depth of field.
	return numericalAperture(zoomPosition) / 2;
}

double StationOptics::sharpSigma(int zoomPosition) const
{
	// The Gaussian closest to the diffraction spot.
	return 0.21 * wavelength / numericalAperture(zoomPosition);
}

} // namespace KXSimulators
