#pragma once

#include <KXSimulators/Export.h>
#include <KXSimulators/Specimen.h>
#include <KXSimulators/StationOptics.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace KXSimulators {

/// Where the station truly was when a frame was taken.
struct StationTruth {
	/// The specimen point under the frame's centre (the stage's true x and y), in µm.
	double x = 0, y = 0;
	/// The focal plane, in µm above the specimen's mean plane (the stage's true z).
	double focus = 0;
	int zoomPosition = 0;
	/// What the stage's firmware counts for x, y, lens and sens.
	std::int64_t xSteps = 0, ySteps = 0, lensSteps = 0, sensSteps = 0;
};

/// One picture of the station's camera: BGRA rows of width × 4 bytes.
struct StationFrame {
	int width = 0, height = 0;
	std::vector<std::uint8_t> pixels;
	/// Counted from 1 by the station.
	std::uint64_t sequence = 0;
	/// When rendering began: the moment the truth stands for.
	std::chrono::steady_clock::time_point time{};
	StationTruth truth;
	/// The size of one pixel on the specimen, in µm.
	double pixelSize = 0;
};

/// The station's camera: renders the part of the specimen under the stage, at the field of view
/// of the zoom position, each pixel blurred by its distance from the focal plane, in the colours
/// of a stain seen in transmitted light, with the sensor's noise. The image's x runs with the
/// stage's x and its y with the stage's y (no flip, no turn).
///
/// Exposure and gain: a clear point gives `illumination` × fullWell electrons in
/// referenceExposure, proportionally more or less in other exposures, up to the full well; the
/// value is electrons × gain × 255 / fullWell, with shot noise (√electrons) and read noise
/// (readNoise electrons) scaled alike. The same settings therefore give the same brightness
/// with more noise at a higher gain and a shorter exposure.
///
/// Thread-safe: the settings are guarded, rendering reads only immutable state.
class KXSIMULATORS_EXPORT StationCamera
{
public:
	static constexpr double fullWell = 10000; // electrons
	static constexpr double readNoise = 5; // electrons
	static constexpr double referenceExposure = 0.010; // seconds
	static constexpr double illumination = 0.9;

	struct Settings {
		double exposure = referenceExposure; // seconds
		double gain = 1; // factor
		bool noise = true;
	};

	/// The specimen must outlive the camera. `threads` renders in that many bands at once.
	StationCamera(const Specimen &specimen, StationOptics optics, int width, int height, int threads = 2);
	~StationCamera();
	StationCamera(const StationCamera &) = delete;
	StationCamera &operator=(const StationCamera &) = delete;

	int width() const;
	int height() const;
	const StationOptics &optics() const;
	Settings settings() const;
	/// Exposure and gain must be positive; others are ignored.
	void setSettings(Settings settings);

	/// The frame at a position, numbered `sequence` (which also seeds its noise).
	StationFrame render(const StationTruth &truth, std::uint64_t sequence) const;
	/// The same view with every point in focus and without noise (BGRA).
	std::vector<std::uint8_t> allInFocus(const StationTruth &truth) const;
	/// The specimen's height (µm) under every pixel of the view, row by row.
	std::vector<float> heightMap(const StationTruth &truth) const;
	/// The view of a position: what part of the specimen each pixel shows.
	Specimen::View view(const StationTruth &truth, bool allInFocus) const;

private:
	class Private;
	std::unique_ptr<Private> d_;
};

} // namespace KXSimulators
