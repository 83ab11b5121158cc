#pragma once

#include <KXSimulators/Export.h>
#include <KXSimulators/MicroscopeSimulator.h>

#include <cstdint>

namespace KXSimulators {

/// The optics of the simulated station: what the camera sees at each zoom position of the
/// microscope. The field of view is the row of the microscope's field-of-view table for the
/// model and lens type (the row's value read as the frame's width in millimetres). The numerical
/// aperture follows from a fixed entrance pupil over the row's working distance; the depth of
/// field is λ/NA² + p/NA (λ = 0.55 µm, p the pixel size on the specimen at the camera's width),
/// and a point `defocus` µm from the focal plane is seen through a Gaussian of
/// sqrt(sharpSigma² + (blurPerDefocus × defocus)²) µm. The focal plane is the same at every
/// zoom position (parfocal optics).
///
/// A value type; every method may be called from any thread.
class KXSIMULATORS_EXPORT StationOptics
{
public:
	static constexpr double wavelength = 0.55; // µm
	static constexpr double entrancePupil = 4; // mm

	/// Throws std::invalid_argument when the model has no table for the lens type (RZ33, or a
	/// fluorescence lens on the RZ31, RZ31A and RZ45) or the width is not positive.
	StationOptics(MicroscopeSimulator::Model model, int lensType, int frameWidth);

	MicroscopeSimulator::Model model() const { return model_; }
	int lensType() const { return lensType_; }
	int frameWidth() const { return frameWidth_; }

	/// The width of the specimen that the whole frame shows, in µm.
	double fieldOfViewWidth(int zoomPosition) const;
	/// The size of one pixel on the specimen, in µm.
	double pixelSize(int zoomPosition) const;
	double workingDistance(int zoomPosition) const; // mm
	double numericalAperture(int zoomPosition) const;
	/// The depth of field in µm: the focus range within which the picture looks sharp.
	double depthOfField(int zoomPosition) const;
	/// How many µm of blur (Gaussian σ) each µm of defocus adds.
	double blurPerDefocus(int zoomPosition) const;
	/// The blur (Gaussian σ, µm) of a point in focus: diffraction.
	double sharpSigma(int zoomPosition) const;

private:
	MicroscopeSimulator::Model model_;
	int lensType_;
	int frameWidth_;
};

} // namespace KXSimulators
