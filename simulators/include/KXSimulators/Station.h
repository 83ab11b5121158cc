#pragma once

#include <KXSimulators/Export.h>
#include <KXSimulators/MicroscopeSimulator.h>
#include <KXSimulators/Specimen.h>
#include <KXSimulators/StageSimulator.h>
#include <KXSimulators/StationCamera.h>
#include <KXSimulators/StationOptics.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace KXSimulators {

/// A simulated microscope station: the zoom microscope and the stage controller simulators on
/// their pseudo-terminals, a specimen on the stage and a camera that shows it (StationCamera).
///
/// Coordinates: the stage's true x and y (steps × xyStepSize, µm) are the specimen point under
/// the frame's centre. The focal plane is (lens × lensStepSize + sens × sensStepSize) µm above
/// the specimen's mean plane, less focusLensSteps × lensStepSize: the mean plane is in focus
/// with lens at focusLensSteps and sens at 0. The station starts there, with x and y in the
/// middle of their travel.
///
/// Thread-safe.
class KXSIMULATORS_EXPORT Station
{
public:
	struct Options {
		std::uint64_t seed = 1;
		MicroscopeSimulator::Model model = MicroscopeSimulator::Model::RZ47;
		/// The microscope's lens type register: 0 x4, 1 x10, 2 fl, 3 flc.
		int lensType = 0;
		int width = 1280, height = 720;
		double frameRate = 30;
		/// Micrometres per step of the x and y drives, the lens (coarse z) and sens (fine z) drives.
		double xyStepSize = 1, lensStepSize = 1, sensStepSize = 0.1;
		std::int64_t focusLensSteps = 5000;
		/// The speed of the x, y, lens and sens drives (their ConstSpeed), in steps per second.
		std::int64_t stageSpeed = 2000;
		/// The stage's error model on x, y, lens and sens; off unless set.
		int backlashSteps = 0;
		double repeatabilitySigma = 0; // µm
		/// Frames are rendered in this many bands at once: four keep 1920x1080 above 30 frames a
		/// second (docs/benchmarks.md).
		int renderThreads = 4;
	};

	/// How many frames' truth frameTruth() remembers.
	static constexpr std::size_t truthHistory = 4096;

	/// Throws std::invalid_argument for options without a field-of-view table or a size, and
	/// std::system_error when no pty can be opened.
	explicit Station(Options options);
	Station();
	~Station();
	Station(const Station &) = delete;
	Station &operator=(const Station &) = delete;

	const Options &options() const;
	MicroscopeSimulator &microscope();
	StageSimulator &stage();
	const Specimen &specimen() const;
	const StationOptics &optics() const;
	StationCamera &camera();

	/// Where the station truly is now.
	StationTruth truth() const;
	/// Takes a frame now, numbered after the last one, and remembers its truth.
	StationFrame captureFrame();
	/// The truth of a frame taken by captureFrame() or sent to the feed's clients.
	std::optional<StationTruth> frameTruth(std::uint64_t sequence) const;
	/// Ground truth of the view at the present truth: every point in focus, without noise (BGRA),
	/// and the specimen's height (µm) under every pixel.
	std::vector<std::uint8_t> allInFocusPicture() const;
	std::vector<float> heightMap() const;

	/// Serves the camera's frames, at the frame rate and only while someone listens, on a Unix
	/// socket in a new directory that only this user may enter (under $XDG_RUNTIME_DIR, else the
	/// temporary directory); returns the socket's path. The protocol is in docs/simulators.md.
	/// A client too slow for the rate misses frames instead of holding the others up.
	/// Idempotent. Throws std::system_error.
	std::filesystem::path startFeed();
	/// The socket's path while the feed runs.
	std::optional<std::filesystem::path> feedPath() const;
	/// How many clients the feed has now.
	int feedClients() const;
	/// Stops the feed's frames, its clients left connected, until unfrozen: a camera that stalls.
	void setFeedFrozen(bool frozen);

private:
	class Private;
	std::unique_ptr<Private> d_;
};

/// kxsim station [options]: runs a station, prints `KX_DEVICE_PORTS=...` and
/// `KX_STATION_CAMERA=...` and takes commands on stdin ("help" lists them).
KXSIMULATORS_EXPORT int runStationCommandLine(int argc, char **argv);

} // namespace KXSimulators
