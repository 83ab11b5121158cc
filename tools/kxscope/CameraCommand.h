#pragma once

#include "JsonOutput.h"

#include <KXVocabulary/CameraSettingWords.h>

#include <KXCameraKit/CameraUtil.h>
#include <KXCameraKit/CaptureDevice.h>
#include <KXCameraKit/FlipOptions.h>
#include <KXCameraKit/PixelBuffer.h>
#include <KXMediaKit/ImageScale.h>

#include <CLI/CLI.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kxscope {

/// The options of the camera subcommands.
struct CameraOptions {
	bool json = false;
	std::string camera;
	bool virtualCamera = false;
	std::string flip = "normal";
	std::string file;
	double seconds = 0;
	/// snapshot: the scale from the first microscope found (on these ports, if given).
	bool scaleFromMicroscope = false;
	std::vector<std::string> ports;
	std::vector<std::string> fovFactors;
	bool verbose = false;
	/// snapshot: a pixel size in micrometres given by hand.
	std::optional<double> pixelSize;
	/// snapshot, record, watch: the format and frame rate to stream in.
	std::optional<std::string> format;
	std::optional<double> frameRate;
	/// controls: the NAME=VALUE words of --set.
	std::vector<std::string> settings;
};

/// Reads a --flip word: "normal", "mirrored", "upsideDown" or a comma-separated list of the last
/// two. Throws a usage Failure for anything else.
KXCameraKit::FlipOptions parseFlip(std::string_view text);
/// "normal", "mirrored", "upsideDown" or "mirrored,upsideDown", as --flip takes it.
using KXVocabulary::flipName;

/// A "camera" event: camera (its uniqueID), name, virtual, activeFormat and every format.
Json cameraEvent(const KXCameraKit::CaptureDevice &device);

/// Throws a usage Failure when the snapshot writer cannot write files of that name's type, or
/// when a scale is asked for and the type has no place for it (Netpbm, GIF, a bare .j2k).
void checkSnapshotFileType(const std::filesystem::path &file, bool withScale = false);
/// Throws a usage Failure unless the name is one of a QuickTime movie (.mov), the only container
/// a recording is written in.
void checkMovieFileType(const std::filesystem::path &file);
/// Writes the picture to the file in the type of its name, with the scale if there is one.
/// Throws a run Failure. Any thread.
void writeSnapshot(const std::filesystem::path &file, const KXCameraKit::PixelBuffer &picture,
		   const std::optional<KXMediaKit::ImageScale> &scale = std::nullopt);

/// Throws a run Failure, with the reason, when the file exists or its folder cannot take a new
/// file. Any thread.
void checkNewFile(const std::filesystem::path &file);

/// Adds the list, snapshot, record, watch and controls subcommands to the camera command.
struct CameraCommands {
	CLI::App *list;
	CLI::App *snapshot;
	CLI::App *record;
	CLI::App *watch;
	CLI::App *controls;
};
CameraCommands addCameraCommands(CLI::App &camera, CameraOptions &options);

/// The camera that --camera or --virtual names, else the first one. Throws a run Failure. Main
/// thread.
KXCameraKit::CaptureDevicePtr chooseCamera(const CameraOptions &options, const KXCameraKit::CameraUtil &util);
/// Opens the camera that --camera or --virtual names (else the first) with the flips, in the
/// format and frame rate of --format and --frame-rate, and starts the session. Throws a run
/// Failure. Main thread.
KXCameraKit::CaptureDevicePtr openCamera(const CameraOptions &options, KXCameraKit::CameraUtil &util);

/// kxscope camera list: every camera with its formats. Main thread.
void runCameraList(const CameraOptions &options, const JsonOutput &output);
/// kxscope camera snapshot FILE: one picture with the flips, and with --scale-from-microscope
/// the scale of the first microscope's resting zoom, or the --pixel-size given. Throws a
/// Failure. Main thread.
void runCameraSnapshot(const CameraOptions &options, const JsonOutput &output);
/// kxscope camera record SECONDS FILE: a movie of that length with the flips, with a progress
/// line on a terminal; ^C ends it early. Throws a Failure. Main thread.
void runCameraRecord(const CameraOptions &options, const JsonOutput &output);
/// kxscope camera watch: runs the camera without a window, printing the frames of every second
/// and the session's events (disconnected, reconnected, stalled, resumed) until --seconds or
/// ^C. Throws a Failure when the session fails. Main thread.
void runCameraWatch(const CameraOptions &options, const JsonOutput &output);
/// kxscope camera controls: sets the --set values in their order (each kept in the camera's
/// profile, which the camera library applies whenever it opens the camera), then prints every
/// control with the value read back from the camera. Throws a Failure. Main thread.
void runCameraControls(const CameraOptions &options, const JsonOutput &output);

} // namespace kxscope
