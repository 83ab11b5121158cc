/*
 * Lists cameras, takes snapshots and records movies from the command line, and holds the helpers
 * these commands share. Each run function checks the file name and destination first, then opens
 * the camera through openCamera, and waits for asynchronous results by turning the main thread's
 * run loop with a time limit. A snapshot can also take its scale from a microscope, whose session
 * is opened before the camera and read before the picture. Output files are new ones: the
 * destination is checked early, and the snapshot writers refuse again to overwrite when they
 * create the file.
 */
#include "CameraCommand.h"

#include "CameraSettingWords.h"

#include "DeviceSession.h"
#include "Failure.h"
#include "Interruption.h"
#include "MicroscopeScale.h"
#include "Options.h"
#include "RecordingObserver.h"

#include <KXBase/RunLoop.h>
#include <KXCameraKit/CameraUtil.h>
#include <KXMediaKit/ImageConverter.h>
#include <KXMediaKit/ImageLimits.h>
#include <KXVocabulary/WordError.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kxscope {

using KXCameraKit::CameraUtil;
using KXCameraKit::CaptureDevice;
using KXCameraKit::CaptureDevicePtr;
using KXCameraKit::FlipOptions;

namespace {

/// Time for the session to deliver a picture or finalize a recording.
constexpr double captureTimeLimit = 20;
/// How long the camera runs before a snapshot, in seconds.
constexpr double snapshotWarmUp = 0.5;

// The buffer bounds the text, and one decimal is kept: 90 becomes "90.0 s".
std::string secondsText(double seconds)
{
	char text[32];
	std::snprintf(text, sizeof text, "%.1f s", seconds);
	return text;
}

// A missing value becomes null instead of a dropped key, so the event keeps the same keys for
// cameras that don't report a setting.
Json optionalJson(const std::optional<double> &value)
{
	return value ? Json(*value) : Json(nullptr);
}

Json formatJson(const KXCameraKit::CaptureDeviceFormat &format)
{
	return { { "width", format.videoDimensions().width },
		 { "height", format.videoDimensions().height },
		 { "encoding", format.encoding() },
		 { "maxFrameRate", format.maxFrameRate() } };
}

} // namespace

/// Main thread.
CaptureDevicePtr chooseCamera(const CameraOptions &options, const CameraUtil &util)
{
	// The virtual camera wins over an identifier; on the command line the two options exclude each
	// other.
	if (options.virtualCamera)
		return CaptureDevice::addVirtualCamera();
	if (!options.camera.empty()) {
		// An unknown identifier fails instead of falling back to the first camera, so the picture
		// can't come from a different one unnoticed.
		if (auto device = CaptureDevice::device(options.camera))
			return device;
		throw runFailure("no camera " + options.camera + " (see kxscope camera list)");
	}
	const auto cameras = util.cameras();
	if (cameras.empty())
		throw runFailure("no camera found (--virtual uses a virtual camera)");
	return cameras.front();
}

/// Main thread.
CaptureDevicePtr openCamera(const CameraOptions &options, CameraUtil &util)
{
	// Flip and format are parsed before a camera is looked for, so a misspelt option ends as a
	// usage failure without touching any device.
	const FlipOptions flips = parseFlip(options.flip);
	const auto wanted = options.format ? std::optional(parseFormatWanted(*options.format)) : std::nullopt;
	auto device = chooseCamera(options, util);
	// With neither option given, the device isn't locked and keeps its active format.
	if (wanted || options.frameRate) {
		const auto format = chooseFormat(device->formats(), device->activeFormat(), wanted, options.frameRate);
		// The lock returns an error when it fails, so a true value here is the failing case.
		if (device->lockForConfiguration())
			throw runFailure("the camera " + device->localizedName() + " is gone");
		// The format is set before the rate, since the rate must be one that this format offers.
		device->setActiveFormat(format);
		if (options.frameRate)
			device->setActiveFrameRate(*options.frameRate);
		device->unlockForConfiguration();
	}
	if (const auto opened = util.openWithReason(device); !opened)
		throw runFailure("cannot open the camera " + device->localizedName() + ": " + opened.error().description());
	// The flip is set before the session starts, so frames are streamed with the wanted
	// orientation from the start.
	util.flip(flips);
	util.startSession();
	return device;
}

FlipOptions parseFlip(std::string_view text)
{
	try {
		// The vocabulary's error doesn't know where the text came from, so it is reworded here
		// with the option's name in front.
		return KXVocabulary::parseFlip(text);
	} catch (const KXVocabulary::WordError &error) {
		throw usageError("--flip: " + std::string(error.what()));
	}
}

Json cameraEvent(const CaptureDevice &device)
{
	// Shared by the listing and any other caller that describes a camera: all formats go into an
	// array, and the active one is repeated under its own key.
	Json formats = Json::array();
	for (const auto &format : device.formats())
		formats.push_back(formatJson(format));
	return { { "event", "camera" },
		 { "camera", device.uniqueID() },
		 { "name", device.localizedName() },
		 { "virtual", device.isVirtual() },
		 { "activeFormat", formatJson(device.activeFormat()) },
		 { "formats", formats } };
}

// Netpbm's binary RGB form is written here; the six bitmap types (tiff, bmp, gif, jpeg, png,
// jp2 and their aliases) go through the media library's ImageConverter.
bool isNetpbm(const std::filesystem::path &file) { return file.extension() == ".ppm"; }

// Works on the name alone, so it can run before any device is opened. The scale flag must be true
// when a scale is requested by either option, even though its value isn't known yet.
void checkSnapshotFileType(const std::filesystem::path &file, bool withScale)
{
	const std::string extension = KXBase::URL::fileURL(file).pathExtension();
	const auto type = KXMediaKit::bitmapFileTypeForExtension(extension);
	if (!isNetpbm(file) && !type)
		throw usageError("snapshot: " + file.string() +
				 ": the extension names no picture type (ppm, tiff, bmp, gif, jpeg, png, jp2)");
	// Asked for a scale, the user must get a file that keeps it, not a silent loss.
	const bool bareCodestream = extension == "j2k" || extension == "J2K";
	// An extension without a bitmap type leaves the optional empty, which never equals gif.
	// "a.gif" passes without a scale but is refused with --pixel-size 2.
	if (withScale && (isNetpbm(file) || type == KXMediaKit::BitmapFileType::gif || bareCodestream))
		throw usageError("snapshot: " + file.string() +
				 ": Netpbm, GIF and bare JPEG 2000 codestreams have no place for a scale (use tiff, png, "
				 "jpeg, bmp or jp2)");
}

void checkMovieFileType(const std::filesystem::path &file)
{
	// The recording is H.264 in QuickTime, whatever the name says.
	const std::string extension = KXBase::URL::fileURL(file).pathExtension();
	// Just the two spellings "mov" and "MOV" are accepted; "Mov" is refused.
	if (extension != "mov" && extension != "MOV")
		throw usageError("record: " + file.string() +
				 ": the camera records H.264 in a QuickTime movie: name the file .mov (kxscope media "
				 "convert then re-wraps it as .mp4 or .mkv)");
}

void writeNetpbm(const std::filesystem::path &file, const KXCameraKit::PixelBuffer &picture)
{
	// O_EXCL: a file that appeared since the check is not replaced either.
	const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
	if (descriptor < 0)
		throw runFailure("cannot write " + file.string() + ": " + std::strerror(errno));
	// The whole file is built in memory, header then three bytes per pixel. At 640x480 the header
	// takes 15 bytes and the pixels 921600, so the string grows to 921615 bytes.
	std::string bytes = "P6\n" + std::to_string(picture.width()) + ' ' + std::to_string(picture.height()) + "\n255\n";
	const std::size_t header = bytes.size();
	bytes.resize(header + std::size_t(picture.width()) * std::size_t(picture.height()) * 3);
	char *out = bytes.data() + header;
	for (int y = 0; y < picture.height(); ++y) {
		// Rows are fetched one by one because the buffer may have padding after each row. Within a
		// pixel the bytes lie as blue, green, red and a fourth one, so indices 2, 1, 0 give
		// Netpbm's red, green, blue, and the fourth is dropped.
		const auto bgra = picture.row(y);
		for (int x = 0; x < picture.width(); ++x) {
			*out++ = char(bgra[x * 4 + 2]);
			*out++ = char(bgra[x * 4 + 1]);
			*out++ = char(bgra[x * 4]);
		}
	}
	std::size_t written = 0;
	// write() may take fewer bytes than asked, so the loop continues from the count reached. A
	// call interrupted by a signal is repeated.
	while (written < bytes.size()) {
		const ssize_t count = ::write(descriptor, bytes.data() + written, bytes.size() - written);
		if (count < 0 && errno == EINTR)
			continue;
		if (count <= 0) {
			// The reason is saved before close and unlink, which may change errno. A count of 0
			// sets no errno, so it is reported as a full disk. The partial file is removed; it is
			// this call's own, because O_EXCL created it.
			const std::string reason = std::strerror(count < 0 ? errno : ENOSPC);
			::close(descriptor);
			::unlink(file.c_str());
			throw runFailure("cannot write " + file.string() + ": " + reason);
		}
		written += std::size_t(count);
	}
	// Some file systems report a failed write only at close, so its result counts too. The
	// descriptor isn't closed again after an error, since its number may already be reused.
	if (::close(descriptor) != 0) {
		const std::string reason = std::strerror(errno);
		::unlink(file.c_str());
		throw runFailure("cannot write " + file.string() + ": " + reason);
	}
}

void writeSnapshot(const std::filesystem::path &file, const KXCameraKit::PixelBuffer &picture,
		   const std::optional<KXMediaKit::ImageScale> &scale)
{
	if (isNetpbm(file))
		return writeNetpbm(file, picture);
	// The camera's BGRA frames carry padding in the fourth byte, not alpha.
	auto image = KXMediaKit::Image::fromPixels(picture.bytes(), picture.width(), picture.height(),
						   picture.bytesPerRow(), KXMediaKit::Image::PixelFormat::bgra8,
						   KXMediaKit::Image::Alpha::ignored);
	if (!image)
		throw runFailure("the camera's picture has no pixels");
	// An empty scale is passed on as it is, meaning the picture carries none.
	image->setScale(scale);
	// Refusing to overwrite here covers a file that appeared after checkNewFile looked.
	const auto written = KXMediaKit::ImageConverter().write(*image, std::nullopt, KXBase::URL::fileURL(file),
								KXMediaKit::ImageConverter::WriteOptions::withoutOverwriting);
	if (!written)
		throw runFailure("cannot write " + file.string() + ": " + std::string(KXMediaKit::describe(written.error())));
}

void checkNewFile(const std::filesystem::path &file)
{
	std::error_code error;
	// symlink_status doesn't follow a link, so a dangling link at this name counts as an existing
	// file too.
	const auto status = std::filesystem::symlink_status(file, error);
	// The type none means that the status couldn't be read. It is let through so that the folder
	// checks below can give a more precise reason.
	if (status.type() != std::filesystem::file_type::not_found && status.type() != std::filesystem::file_type::none)
		throw runFailure(file.string() + ": exists; an existing file is never replaced");
	// A bare name such as "a.png" has an empty parent path. Made absolute first, in /data/run it
	// gives the folder /data/run.
	const std::filesystem::path folder = std::filesystem::absolute(file, error).parent_path();
	// Unlike the check of the file, this follows links, so a link to a folder is accepted as the
	// folder.
	const auto folderStatus = std::filesystem::status(folder, error);
	if (folderStatus.type() == std::filesystem::file_type::not_found)
		throw runFailure("cannot write " + file.string() + ": the folder " + folder.string() + " does not exist");
	if (!std::filesystem::is_directory(folderStatus))
		throw runFailure("cannot write " + file.string() + ": " + folder.string() + " is not a folder");
	// Creating an entry in a folder needs both write and search permission, hence the two flags.
	if (::access(folder.c_str(), W_OK | X_OK) != 0)
		throw runFailure("cannot write " + file.string() + ": " + std::strerror(errno) + " in " + folder.string() +
				 "; choose another folder, or one you may write to (ls -ld " + folder.string() + ")");
}

// The subcommands store into the same options object, which must outlive the parsing. Sharing is
// harmless because a command line runs one of them, but it means that a field such as seconds or
// file serves several commands.
CameraCommands addCameraCommands(CLI::App &camera, CameraOptions &options)
{
	camera.require_subcommand(1);
	auto addDeviceChoice = [&](CLI::App &command) {
		auto *id = command.add_option("--camera", options.camera, "the camera's uniqueID (see kxscope camera list)")
				   ->type_name("ID");
		command.add_flag("--virtual", options.virtualCamera, "a virtual camera with a test picture")->excludes(id);
		command.add_flag("--json", options.json, "print one JSON object per line");
	};
	// For commands that stream pictures: the device choice plus flip, format and rate. The
	// controls command takes just the device choice.
	auto addCameraChoice = [&](CLI::App &command) {
		addDeviceChoice(command);
		command.add_option("--flip", options.flip, "normal, mirrored, upsideDown or mirrored,upsideDown")
			->type_name("FLIP");
		command.add_option("--format", options.format,
				   "stream in this format of the camera's (see kxscope camera list)")
			->type_name("WxH[:ENCODING]");
		command.add_option("--frame-rate", options.frameRate, "stream at this rate, one the format offers")
			->type_name("FPS")
			->check(CLI::PositiveNumber);
	};
	auto *list = camera.add_subcommand("list", "every camera with its formats");
	list->add_flag("--json", options.json, "print one JSON object per line");
	list->add_flag("--virtual", options.virtualCamera, "add a virtual camera to the list");

	auto *snapshot = camera.add_subcommand("snapshot", "take one picture into a file of the type its extension names");
	snapshot->add_option("FILE", options.file, "the picture's file")->required();
	addCameraChoice(*snapshot);
	// This flag is kept in a variable because other options refer to it: the port and the lens
	// factors need it, and the pixel size excludes it, so a picture's scale has a single source.
	auto *fromMicroscope = snapshot->add_flag("--scale-from-microscope", options.scaleFromMicroscope,
						  "write the scale of the first microscope found, once its zoom rests");
	snapshot->add_option("--port", options.ports, "look for the microscope on this serial port (PATH[:VVVV:PPPP])")
		->type_name("PORT")
		->needs(fromMicroscope);
	snapshot->add_option("--fov-factor", options.fovFactors,
			     "correct the field-of-view table of a lens: the camera sees FACTOR times its width")
		->type_name("LENS=FACTOR")
		->needs(fromMicroscope);
	snapshot->add_flag("--verbose", options.verbose, "print the log texts and the bytes on the serial link");
	snapshot->add_option("--pixel-size", options.pixelSize, "write this pixel size, in micrometres")
		->type_name("UM")
		->check(micrometresWithin(KXMediaKit::ImageLimits::minimumPixelSizeMicrometres,
					  KXMediaKit::ImageLimits::maximumPixelSizeMicrometres))
		->excludes(fromMicroscope);

	auto *record = camera.add_subcommand("record", "record a movie (H.264 in QuickTime, FILE.mov) of that many seconds");
	record->add_option("SECONDS", options.seconds, "the length")->required()->check(positiveSeconds());
	record->add_option("FILE", options.file, "the movie's file")->required();
	addCameraChoice(*record);

	auto *watch = camera.add_subcommand("watch", "run the camera without a window: frames per second and events");
	// The length is optional here but required for record, where it is positional; both fill the
	// same field.
	watch->add_option("--seconds", options.seconds, "stop after that many seconds (else at ^C)")
		->type_name("S")
		->check(positiveSeconds());
	addCameraChoice(*watch);

	auto *controls = camera.add_subcommand("controls", "the camera's controls, read back from it; --set changes them");
	controls->add_option("--set", options.settings,
			     "set a control, kept in the camera's profile; may be given several times, applied in order")
		->type_name("NAME=VALUE");
	addDeviceChoice(*controls);
	// The order must match the members of CameraCommands, because the initialisation goes by
	// position.
	return { list, snapshot, record, watch, controls };
}

/// Main thread.
void runCameraList(const CameraOptions &options, const JsonOutput &output)
{
	auto util = CameraUtil::make();
	// The virtual camera is added before the cameras are read, otherwise it would be absent from
	// the list.
	if (options.virtualCamera)
		CaptureDevice::addVirtualCamera();
	const auto cameras = util->cameras();
	for (const auto &device : cameras) {
		std::string text = device->uniqueID() + "  " + device->localizedName() + (device->isVirtual() ? " (virtual)" : "");
		const auto active = device->activeFormat();
		// In plain text each format takes an indented line below its camera, and the active one is
		// marked by comparing it with the device's active format.
		for (const auto &format : device->formats())
			text += "\n  " + format.description() + (format == active ? "  (active)" : "");
		output.emit(cameraEvent(*device), text);
	}
	// Having no camera is a note and not a failure, so the list command still succeeds.
	if (cameras.empty())
		output.note("no camera found");
}

/// Main thread.
void runCameraSnapshot(const CameraOptions &options, const JsonOutput &output)
{
	const std::filesystem::path file = options.file;
	// A requested scale counts from either source, so an unsuitable file type is refused before
	// the microscope or camera is started.
	checkSnapshotFileType(file, options.scaleFromMicroscope || options.pixelSize);
	checkNewFile(file);
	// Parsed before any device starts, so a malformed factor fails at once.
	const auto factors = FieldOfViewFactors::parse(options.fovFactors);
	Interruption interruption;
	// The microscope first: its discovery and activation take longer than the camera's start.
	std::unique_ptr<DeviceSession> session;
	// Optional, because a discovery is needed only for the microscope's scale. Declared after the
	// session, it is destroyed before it.
	std::optional<DeviceDiscovery> discovery;
	if (options.scaleFromMicroscope) {
		prepareDevices(DeviceOptions{ options.ports, options.json, options.verbose, {}, {} }, parsePorts(options.ports));
		discovery.emplace();
		discovery->start();
		session = std::make_unique<DeviceSession>(discovery->waitForDevice(KXDeviceKit::DeviceType::RZDevice, interruption),
							  output, interruption);
		session->activate();
	}
	auto util = CameraUtil::make();
	const auto device = openCamera(options, *util);
	// A real camera's first frames are dark until its exposure settles.
	KXBase::RunLoop::runFor(snapshotWarmUp);
	std::optional<MicroscopeReading> reading;
	if (session) {
		// The scale is read before the picture is taken, once the zoom rests. The cast relies on
		// the discovery having been asked for this device type.
		reading = settledReading(static_cast<KXDeviceKit::RZDevice &>(*session->device()));
		if (!reading)
			throw runFailure("the microscope's zoom did not rest within " + std::to_string(int(zoomSettleTimeLimit)) +
					 " s, or its lens has no field-of-view table: no picture taken");
	}
	// Two layers: the outer optional tells whether the callback has run, the inner result whether
	// the capture succeeded. They are tested in that order below.
	std::optional<KXBase::Result<KXCameraKit::Snapshot, KXCameraKit::CaptureError>> result;
	util->captureSnapshotWithSettings([&](auto captured) { result = std::move(captured); });
	if (!KXBase::RunLoop::runUntil([&] { return result.has_value(); }, captureTimeLimit))
		throw runFailure("the camera delivered no picture");
	if (!result->has_value())
		throw runFailure("the snapshot failed: " + result->error().description());
	const auto &picture = (*result)->picture;
	const auto &settings = (*result)->settings;
	// The microscope's reading comes first, scaled with the picture's actual width and the lens
	// factors. A given pixel size is used otherwise, and with neither the scale stays empty.
	const auto scale = reading	       ? frameScale(*reading, picture->width(), factors)
			   : options.pixelSize ? KXMediaKit::ImageScale::square(*options.pixelSize)
					       : std::nullopt;
	writeSnapshot(file, *picture, scale);
	// Emitted after the file has been written, so a snapshot event means that the picture is
	// there. Exposure, gain and white balance are those delivered with this picture.
	output.emit({ { "event", "snapshot" },
		      { "path", JsonOutput::path(file) },
		      { "camera", device->uniqueID() },
		      { "flip", flipName(util->flipOptions()) },
		      { "width", picture->width() },
		      { "height", picture->height() },
		      { "pixelSizeMicrometres", pixelSizeJson(scale) },
		      { "exposureTime", optionalJson(settings.exposureTime) },
		      { "gain", optionalJson(settings.gain) },
		      { "whiteBalanceTemperature", optionalJson(settings.whiteBalanceTemperature) } },
		    "snapshot " + std::to_string(picture->width()) + "x" + std::to_string(picture->height()) + " (" +
			    flipName(util->flipOptions()) + ", " + pixelSizeText(scale) + ") from " + device->localizedName() +
			    " in " + file.string());
	if (session)
		session->deactivate();
}

/// Main thread.
void runCameraRecord(const CameraOptions &options, const JsonOutput &output)
{
	const std::filesystem::path file = JsonOutput::path(options.file);
	// Before the camera opens: a recording is never made only to be thrown away.
	checkMovieFileType(file);
	checkNewFile(file);
	auto util = CameraUtil::make();
	// Beside the destination: the movie is moved there without a copy, and one left by a killed
	// tool is where the user looks (a temporary one would be swept).
	util->setRecordingDirectory(file.parent_path());
	auto observer = std::make_shared<RecordingObserver>(file);
	// The observer is set before the camera opens and recording starts, so it can't miss the start
	// or an early end.
	util->setDelegate(observer);
	const auto device = openCamera(options, *util);
	Interruption interruption;
	const auto started = util->startRecordingWithReason();
	if (!started)
		throw runFailure("cannot start recording: " + started.error().description());
	// Finishing also ends this wait: a recording that fails at once would otherwise hold it for
	// the full time limit. The loop below is then skipped and the observer's failure is reported.
	if (!KXBase::RunLoop::runUntil([&] { return observer->started() || observer->finished(); }, captureTimeLimit))
		throw runFailure("the recording did not start");
	const std::string recordingPath = JsonOutput::path(started->path());
	output.emit({ { "event", "recording" }, { "path", file.string() }, { "recordingPath", recordingPath }, { "camera", device->uniqueID() }, { "flip", flipName(util->flipOptions()) }, { "seconds", options.seconds } },
		    "recording " + secondsText(options.seconds) + " from " + device->localizedName() + " (" +
			    flipName(util->flipOptions()) + ") into " + recordingPath + ", moved to " + file.string() +
			    " at the end");
	const bool progress = !output.isJson() && isatty(STDOUT_FILENO);
	// The clock starts after the recording has begun, so the time to open the camera isn't taken
	// off the requested length. It is a steady clock, so setting the system time doesn't shorten
	// or lengthen the movie.
	const auto start = std::chrono::steady_clock::now();
	auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
	while (elapsed() < options.seconds && !observer->finished() && !interruption.requested()) {
		// Sleeps in steps of at most 0.1 s, so an interruption or early end is noticed quickly.
		// With 0.04 s left it waits just that long and doesn't overrun.
		KXBase::RunLoop::runFor(std::min(0.1, options.seconds - elapsed()));
		if (progress) {
			std::printf("\r%6.1f s of %.1f s", std::min(elapsed(), options.seconds), options.seconds);
			std::fflush(stdout);
		}
	}
	if (progress)
		std::printf("\n");
	// Reached after ^C as well, so an interrupted recording is finalized and kept, not dropped.
	util->finishRecording();
	// Finishing is asynchronous: the run loop must keep turning until the observer hears of the
	// end. Only then is its failure text meaningful, and an empty one means success.
	if (!KXBase::RunLoop::runUntil([&] { return observer->finished(); }, captureTimeLimit))
		throw runFailure("the recording was not finalized");
	if (const auto failure = observer->failure(); !failure.empty())
		throw runFailure(failure);
	// Capped at the requested length, since the clock also ran while the movie was finalized: 10.4
	// s elapsed for a requested 10 is reported as 10.
	const double seconds = std::min(elapsed(), options.seconds);
	output.emit({ { "event", "recorded" }, { "path", file.string() }, { "seconds", seconds } },
		    "recorded " + secondsText(seconds) + " in " + file.string());
}

} // namespace kxscope
