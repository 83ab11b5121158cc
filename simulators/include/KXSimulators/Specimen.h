#pragma once

#include <KXSimulators/Export.h>

#include <cstdint>
#include <memory>
#include <span>

namespace KXSimulators {

/// A large synthetic specimen, the same for the same seed on every machine: a stain whose
/// density has detail at every scale from 2 µm to about 65 mm (value noise, equal amplitude per
/// octave), blank areas where it has none at all (about a quarter of the plane, in patches of a
/// few millimetres), and a height map (smooth, within ±heightAmplitude µm of its mean plane).
/// It covers the whole plane; coordinates are micrometres on the specimen.
///
/// Immutable after construction: every method may be called from any thread.
class KXSIMULATORS_EXPORT Specimen
{
public:
	/// The largest height above (or depth below) the mean plane, in µm.
	static constexpr double heightAmplitude = 40;
	/// The wavelength of the finest detail, in µm.
	static constexpr double finestWavelength = 2;
	static constexpr int octaves = 16;

	/// What render() shows: a rectangle of pixels on the specimen and the blur of each pixel.
	struct View {
		/// The specimen coordinates (µm) of the top-left pixel's centre; x grows to the right,
		/// y downwards.
		double left = 0, top = 0;
		/// The size of a pixel on the specimen, in µm (square pixels).
		double pixelSize = 1;
		int width = 0, height = 0;
		/// The blur of a pixel is a Gaussian of standard deviation sqrt(sharpSigma² +
		/// (blurPerDefocus × |height − focus|)²) µm, on top of the pixel's own footprint; a
		/// blurPerDefocus of 0 shows every point in focus.
		double focus = 0;
		double blurPerDefocus = 0;
		double sharpSigma = 0;
	};

	explicit Specimen(std::uint64_t seed = 1);
	~Specimen();
	Specimen(const Specimen &) = delete;
	Specimen &operator=(const Specimen &) = delete;

	std::uint64_t seed() const;

	/// The height at a point, in µm above the mean plane.
	double heightAt(double x, double y) const;
	/// Whether the specimen is blank at a point (no stain at all).
	bool isBlankAt(double x, double y) const;

	/// The stain density (0 nothing, 1 most) of every pixel of the view, row by row, into
	/// `density` (width × height values), and when `heights` is not empty the height (µm) of
	/// every pixel's centre into it. Renders in bands on up to `threads` threads.
	void render(const View &view, std::span<float> density, std::span<float> heights = {}, int threads = 1) const;

private:
	class Private;
	std::unique_ptr<Private> d_;
};

} // namespace KXSimulators
