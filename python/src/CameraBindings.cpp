// kx.cameras(), the Camera class and its snapshots, whose pixels NumPy reads in place.
#include "Bindings.h"
#include "Errors.h"
#include "LibraryThread.h"
#include "LoopChannel.h"
#include "Subscription.h"
#include "WaitTime.h"

#include <KXVocabulary/CameraSettingWords.h>
#include <KXVocabulary/RecordingDelivery.h>

#include <KXCameraKit/CameraUtil.h>
#include <KXCameraKit/CameraUtilDelegate.h>
#include <KXCameraKit/CaptureDevice.h>
#include <KXCameraKit/PixelBuffer.h>
#include <KXCameraKit/SampleBuffer.h>

#include <KXMediaKit/ImageScale.h>

#include <KXBase/SerialQueue.h>

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

namespace py = pybind11;

namespace kxpy {

using KXCameraKit::CameraUtil;
using KXCameraKit::CaptureDevice;
using KXCameraKit::PixelBufferPtr;

namespace {

/// Raises before anything records: UsageError unless the name is one of a QuickTime movie, the
/// only container a recording is written in, and Error when the file exists or its folder
/// cannot take a new file. GIL held.
void checkRecordingFile(const std::filesystem::path &file)
{
	const std::string extension = KXBase::URL::fileURL(file).pathExtension();
	if (extension != "mov" && extension != "MOV")
		throw Error(ErrorKind::usage, file.string() + ": the camera records H.264 in a QuickTime movie: name the "
							      "file .mov (kx.media.convert then re-wraps it as .mp4 or .mkv)");
	std::error_code error;
	const auto status = std::filesystem::symlink_status(file, error);
	if (status.type() != std::filesystem::file_type::not_found && status.type() != std::filesystem::file_type::none)
		throw Error(ErrorKind::mediaFileExists, file.string() + ": exists; an existing file is never replaced",
			    "fileExists", file.string());
	const std::filesystem::path folder = file.parent_path();
	const auto folderStatus = std::filesystem::status(folder, error);
	if (folderStatus.type() == std::filesystem::file_type::not_found)
		throw Error(ErrorKind::mediaFileNotFound,
			    "cannot write " + file.string() + ": the folder " + folder.string() + " does not exist",
			    "folderNotFound", folder.string());
	if (!std::filesystem::is_directory(folderStatus))
		throw Error(ErrorKind::media, "cannot write " + file.string() + ": " + folder.string() + " is not a folder",
			    "notAFolder");
	if (::access(folder.c_str(), W_OK | X_OK) != 0)
		throw Error(ErrorKind::media,
			    "cannot write " + file.string() + ": " + std::strerror(errno) + " in " + folder.string(),
			    "notWritable");
}

/// Raises UsageError unless a recording's length is a number of seconds above 0. Any thread.
void checkRecordingSeconds(double seconds)
{
	if (!(seconds > 0) || std::isinf(seconds))
		throw Error(ErrorKind::usage, "a recording lasts a finite number of seconds above 0, not " +
						      py::str(py::float_(seconds)).cast<std::string>());
}

/// What a recording's callbacks report: whether it started and finished, and why it failed. The
/// finished movie is moved to the destination. Thread-safe.
class RecordingObserver : public KXCameraKit::CameraUtilDelegate
{
public:
	explicit RecordingObserver(std::filesystem::path destination) : destination_(std::move(destination)) {}

	/// Library thread.
	void cameraUtilDidStartRecording(CameraUtil &, const KXBase::URL &) override
	{
		std::lock_guard lock(mutex_);
		started_ = true;
	}
	/// Library thread.
	void cameraUtilDidFinishRecording(CameraUtil &, const KXBase::URL &fileURL,
					  const std::optional<KXCameraKit::CaptureServiceError> &error) override
	{
		// The file is deleted when this returns, so it is moved out here.
		std::string failure = KXVocabulary::deliverRecording(fileURL, error, destination_);
		std::lock_guard lock(mutex_);
		finished_ = true;
		failure_ = std::move(failure);
	}

	bool started() const
	{
		std::lock_guard lock(mutex_);
		return started_;
	}
	bool finished() const
	{
		std::lock_guard lock(mutex_);
		return finished_;
	}
	/// Empty when the movie is at the destination.
	std::string failure() const
	{
		std::lock_guard lock(mutex_);
		return failure_;
	}

private:
	const std::filesystem::path destination_;
	mutable std::mutex mutex_;
	bool started_ = false;
	bool finished_ = false;
	std::string failure_;
};

/// One picture of a camera: 32-bit BGRA rows, read through the buffer protocol without a copy.
/// Immutable, so any thread may read it.
class Snapshot
{
public:
	explicit Snapshot(PixelBufferPtr picture, std::optional<double> timestamp = std::nullopt,
			  KXCameraKit::CaptureSettings settings = {})
		: picture_(std::move(picture)), timestamp_(timestamp), settings_(settings)
	{
	}

	/// Gives it the scale it was taken at. Before it is handed to Python.
	void setScale(std::optional<KXMediaKit::ImageScale> scale) { scale_ = std::move(scale); }
	/// The pixel size (µm) and where it came from, or None.
	py::object scale() const
	{
		if (!scale_)
			return py::none();
		py::dict scale;
		scale["pixel_width"] = scale_->pixelWidthMicrometres;
		scale["pixel_height"] = scale_->pixelHeightMicrometres;
		scale["zoom_position"] = py::cast(scale_->zoomPosition);
		scale["working_distance"] = py::cast(scale_->workingDistanceMillimetres);
		scale["label"] = scale_->label;
		return scale;
	}
	/// The scale as files keep it, for save_image(); None without one.
	py::object scaleRecord() const { return scale_ ? py::object(py::str(scale_->record())) : py::object(py::none()); }

	int width() const { return picture_->width(); }
	int height() const { return picture_->height(); }
	std::size_t bytesPerRow() const { return picture_->bytesPerRow(); }
	/// A frame's presentation time in seconds; none for a snapshot.
	std::optional<double> timestamp() const { return timestamp_; }
	/// The camera's settings when a snapshot was asked for; each None where the camera has no
	/// such control (always for a frame).
	py::dict settings() const
	{
		py::dict settings;
		settings["exposure_time"] = py::cast(settings_.exposureTime);
		settings["gain"] = py::cast(settings_.gain);
		settings["white_balance_temperature"] = py::cast(settings_.whiteBalanceTemperature);
		settings["auto_exposure"] = py::cast(settings_.autoExposure);
		settings["auto_white_balance"] = py::cast(settings_.autoWhiteBalance);
		return settings;
	}

	/// (height, width, 4) bytes over the picture's own memory, read-only.
	py::buffer_info buffer() const
	{
		const auto bytes = picture_->bytes();
		return py::buffer_info(const_cast<std::uint8_t *>(bytes.data()), sizeof(std::uint8_t),
				       py::format_descriptor<std::uint8_t>::format(), 3,
				       { py::ssize_t(height()), py::ssize_t(width()), py::ssize_t(4) },
				       { py::ssize_t(bytesPerRow()), py::ssize_t(4), py::ssize_t(1) }, true);
	}

private:
	PixelBufferPtr picture_;
	std::optional<double> timestamp_;
	KXCameraKit::CaptureSettings settings_;
	std::optional<KXMediaKit::ImageScale> scale_;
};

/// The latest frame that a stream has not taken yet: a later one replaces it, so a consumer
/// that falls behind gets the newest frame and the ones between are dropped. Thread-safe.
class FrameSlot
{
public:
	/// Stores the frame; true when the slot was empty, so that the loop has to be told. Frame
	/// queue.
	bool put(KXCameraKit::SampleBufferPtr frame)
	{
		std::lock_guard lock(mutex_);
		const bool wasEmpty = !frame_;
		frame_ = std::move(frame);
		return wasEmpty;
	}
	/// Loop thread.
	KXCameraKit::SampleBufferPtr take()
	{
		std::lock_guard lock(mutex_);
		return std::exchange(frame_, nullptr);
	}

private:
	std::mutex mutex_;
	KXCameraKit::SampleBufferPtr frame_;
};

/// The delegate of an open camera for its whole session: a recording's reports go to that
/// recording's observer, every frame to the streams subscribed. Thread-safe.
class SessionObserver : public KXCameraKit::CameraUtilDelegate
{
public:
	void setRecording(std::shared_ptr<RecordingObserver> recording)
	{
		std::lock_guard lock(mutex_);
		recording_ = std::move(recording);
	}
	/// Returns whether it is the first stream. Library thread.
	bool addStream(LoopChannelPtr channel, std::uint64_t token, std::shared_ptr<FrameSlot> slot)
	{
		std::lock_guard lock(mutex_);
		streams_.push_back({ std::move(channel), token, std::move(slot) });
		return streams_.size() == 1;
	}
	/// Returns whether no stream is left. Library thread.
	bool removeStream(const std::shared_ptr<FrameSlot> &slot)
	{
		std::lock_guard lock(mutex_);
		std::erase_if(streams_, [&](const Stream &stream) { return stream.slot == slot; });
		return streams_.empty();
	}

	void cameraUtilDidStartRecording(CameraUtil &util, const KXBase::URL &url) override
	{
		if (auto recording = this->recording())
			recording->cameraUtilDidStartRecording(util, url);
	}
	void cameraUtilDidFinishRecording(CameraUtil &util, const KXBase::URL &url,
					  const std::optional<KXCameraKit::CaptureServiceError> &error) override
	{
		if (auto recording = this->recording())
			recording->cameraUtilDidFinishRecording(util, url, error);
	}
	void cameraUtilDidOutput(CameraUtil &, const KXCameraKit::SampleBufferPtr &frame) override
	{
		std::lock_guard lock(mutex_);
		for (const auto &stream : streams_)
			if (stream.slot->put(frame))
				stream.channel->push(stream.token, [slot = stream.slot]() -> py::object {
					auto taken = slot->take();
					const double time = std::chrono::duration<double>(taken->presentationTimeStamp()).count();
					return py::cast(Snapshot(taken->imageBuffer(), time));
				});
	}

private:
	struct Stream {
		LoopChannelPtr channel;
		std::uint64_t token;
		std::shared_ptr<FrameSlot> slot;
	};
	std::shared_ptr<RecordingObserver> recording() const
	{
		std::lock_guard lock(mutex_);
		return recording_;
	}

	mutable std::mutex mutex_;
	std::shared_ptr<RecordingObserver> recording_;
	std::vector<Stream> streams_;
};

/// A recording's observer that also tells a loop when it started and when it finished, as
/// "started" and "finished" under a token of its own. Thread-safe.
class LoopRecordingObserver : public RecordingObserver
{
public:
	LoopRecordingObserver(std::filesystem::path destination, LoopChannelPtr channel, std::uint64_t token)
		: RecordingObserver(std::move(destination)), channel_(std::move(channel)), token_(token)
	{
	}

	void cameraUtilDidStartRecording(CameraUtil &util, const KXBase::URL &url) override
	{
		RecordingObserver::cameraUtilDidStartRecording(util, url);
		channel_->push(token_, [] { return py::str("started"); });
	}
	void cameraUtilDidFinishRecording(CameraUtil &util, const KXBase::URL &url,
					  const std::optional<KXCameraKit::CaptureServiceError> &error) override
	{
		RecordingObserver::cameraUtilDidFinishRecording(util, url, error);
		channel_->push(token_, [] { return py::str("finished"); });
	}

private:
	const LoopChannelPtr channel_;
	const std::uint64_t token_;
};

/// A recording under way for Python: its file and what its callbacks reported. Thread-safe.
struct Recording {
	std::string path;
	std::shared_ptr<RecordingObserver> observer;
};

using SnapshotResult = KXBase::Result<KXCameraKit::Snapshot, KXCameraKit::CaptureError>;

/// A camera of the list; open() gives it a session of its own.
class Camera
{
public:
	/// Library thread.
	explicit Camera(KXCameraKit::CaptureDevicePtr device)
		: device_(device), uniqueID_(device->uniqueID()), name_(device->localizedName()),
		  isVirtual_(device->isVirtual())
	{
		const auto dimensions = device->activeFormat().videoDimensions();
		width_ = dimensions.width;
		height_ = dimensions.height;
	}

	const std::string &uniqueID() const { return uniqueID_; }
	const std::string &name() const { return name_; }
	bool isVirtual() const { return isVirtual_; }
	int width() const { return width_; }
	int height() const { return height_; }
	bool isOpen() const { return bool(util_); }

	/// The (width, height) of every format of the camera.
	std::vector<std::pair<int, int>> formats() const
	{
		return LibraryThread::shared().call([device = device_.get()] {
			std::vector<std::pair<int, int>> sizes;
			for (const auto &format : device->formats())
				sizes.emplace_back(format.videoDimensions().width, format.videoDimensions().height);
			return sizes;
		});
	}

	Camera &open(const std::optional<std::string> &flip, const std::optional<std::pair<int, int>> &size)
	{
		if (util_)
			return *this;
		const auto flips = KXVocabulary::parseFlip(flip.value_or("normal"));
		observer_ = std::make_shared<SessionObserver>();
		util_.reset(LibraryThread::shared().call([device = device_.get(), flips, size, observer = observer_] {
			if (size)
				selectFormat(*device, *size);
			auto util = CameraUtil::make();
			util->setDelegate(observer);
			if (const auto opened = util->openWithReason(device); !opened)
				throw Error(ErrorKind::camera,
					    "cannot open the camera " + device->localizedName() + ": " +
						    opened.error().description(),
					    "openFailed");
			util->flip(flips);
			util->startSession();
			return util;
		}));
		const auto dimensions = LibraryThread::shared().call(
			[device = device_.get()] { return device->activeFormat().videoDimensions(); });
		width_ = dimensions.width;
		height_ = dimensions.height;
		return *this;
	}

	void close()
	{
		if (!util_)
			return;
		LibraryThread::shared().call([util = util_.get()] {
			util->stopSession();
			util->close();
		});
		util_.reset();
	}

	/// The next picture, with the flips given (else the camera's of the moment).
	Snapshot snapshot(const std::optional<std::string> &flip, WaitTime timeout, const py::object &scaleFrom,
			  const std::map<std::string, double> &fovFactors)
	{
		const auto &util = session();
		// The microscope's zoom settles first, so the picture is taken where the scale says.
		std::optional<KXMediaKit::ImageScale> scale;
		if (!scaleFrom.is_none()) {
			if (!py::hasattr(scaleFrom, "_frame_scale_record"))
				throw Error(ErrorKind::usage, "scale_from takes a kx.Microscope");
			const auto record = scaleFrom.attr("_frame_scale_record")(width_, fovFactors, py::float_(timeout.seconds));
			scale = KXMediaKit::ImageScale::fromRecord(record.cast<std::string>());
		} else if (!fovFactors.empty()) {
			throw Error(ErrorKind::usage, "fov_factors goes with scale_from");
		}
		setFlip(flip);
		auto result = LibraryThread::shared().await<SnapshotResult>(
			[util](std::function<void(SnapshotResult)> done) { util->captureSnapshotWithSettings(std::move(done)); },
			timeout.seconds, "the snapshot");
		auto snapshot = snapshotOf(result);
		snapshot.setScale(std::move(scale));
		return snapshot;
	}

	/// snapshot() for a loop. GIL held.
	void snapshotStart(LoopChannelPtr channel, std::uint64_t token, const std::optional<std::string> &flip)
	{
		const auto &util = session();
		const auto flips = flip ? std::optional(KXVocabulary::parseFlip(*flip)) : std::nullopt;
		LibraryThread::shared().awaitAsync<SnapshotResult>(
			std::move(channel), token,
			[util, flips](std::function<void(SnapshotResult)> done) {
				if (flips)
					util->flip(*flips);
				util->captureSnapshotWithSettings(std::move(done));
			},
			[](const SnapshotResult &result) { return py::cast(snapshotOf(result)); });
	}

	/// Records a movie of that many seconds (H.264 in QuickTime) into the file; returns its path.
	std::string record(double seconds, const std::filesystem::path &path, WaitTime timeout)
	{
		checkRecordingSeconds(seconds);
		const auto &util = session();
		auto &thread = LibraryThread::shared();
		const Recording recording = thread.call(beginBlock(path.string()));
		const auto observer = recording.observer;
		auto finish = [&] {
			thread.call([util] { util->finishRecording(); });
			thread.waitUntil([observer] { return observer->finished(); }, timeout.seconds, "the recording's end");
		};
		try {
			thread.waitUntil([observer] { return observer->started() || observer->finished(); }, timeout.seconds,
					 "the recording's start");
			LibraryThread::sleep(seconds);
		} catch (...) {
			// ^C or a camera that never started: the movie is ended all the same.
			try {
				finish();
			} catch (...) {
			}
			throw;
		}
		finish();
		checkRecording(recording);
		return recording.path;
	}

	/// The steps of record_async(): start the recording, its start and end told under
	/// progressToken, and end it. GIL held.
	void recordBeginStart(LoopChannelPtr channel, std::uint64_t token, const std::filesystem::path &path,
			      std::uint64_t progressToken)
	{
		session();
		auto block = beginBlock(path.string(), [channel, progressToken](const std::filesystem::path &file) {
			return std::make_shared<LoopRecordingObserver>(file, channel, progressToken);
		});
		LibraryThread::shared().callAsync(std::move(channel), token, std::move(block),
						  [](const Recording &recording) { return py::cast(recording); });
	}
	void recordFinishStart(LoopChannelPtr channel, std::uint64_t token)
	{
		LibraryThread::shared().callAsync(
			std::move(channel), token, [util = session()] { util->finishRecording(); }, [] { return py::none(); });
	}

	/// Starts handing the frames to the channel, the latest one not taken yet kept; the
	/// subscription ends them. GIL held.
	Subscription *subscribeFrames(LoopChannelPtr channel, std::uint64_t token)
	{
		const auto &util = session();
		auto slot = std::make_shared<FrameSlot>();
		LibraryThread::shared().call([util, observer = observer_, queue = frameQueue_, channel, token, slot] {
			if (observer->addStream(channel, token, slot))
				util->startOutputFrame(queue);
		});
		return new Subscription([weakUtil = std::weak_ptr<CameraUtil>(util), observer = observer_, slot] {
			if (observer->removeStream(slot))
				if (auto util = weakUtil.lock())
					util->stopOutputingFrame();
		});
	}

	/// The controls of the open session. GIL held.
	py::object controls() const { return controlsOf(session(), name_); }

	static void checkRecording(const Recording &recording)
	{
		if (const auto failure = recording.observer->failure(); !failure.empty())
			throw Error(ErrorKind::camera, failure);
	}

private:
	void setFlip(const std::optional<std::string> &flip)
	{
		if (flip) {
			const auto flips = KXVocabulary::parseFlip(*flip);
			LibraryThread::shared().call([util = session(), flips] { util->flip(flips); });
		}
	}

	/// Makes the format of that size the device's active one. Library thread.
	static void selectFormat(CaptureDevice &device, std::pair<int, int> size)
	{
		const auto formats = device.formats();
		const auto found = std::find_if(formats.begin(), formats.end(), [&](const auto &format) {
			return format.videoDimensions().width == size.first && format.videoDimensions().height == size.second;
		});
		if (found == formats.end())
			throw Error(ErrorKind::usage, "the camera " + device.localizedName() + " has no format of " +
							      std::to_string(size.first) + "x" + std::to_string(size.second));
		if (const auto error = device.lockForConfiguration())
			throw Error(ErrorKind::camera, "cannot configure the camera: " + error->description(),
				    error->description());
		device.setActiveFormat(*found);
		device.unlockForConfiguration();
	}

	static Snapshot snapshotOf(const SnapshotResult &result)
	{
		if (!result)
			throw Error(ErrorKind::camera, "the snapshot failed: " + result.error().description(),
				    result.error().description());
		return Snapshot(result->picture, std::nullopt, result->settings);
	}

	using RecordingFactory = std::function<std::shared_ptr<RecordingObserver>(const std::filesystem::path &)>;

	/// What starts a recording into the file, on the library thread, with the observer that
	/// makeObserver makes. GIL held.
	std::function<Recording()> beginBlock(const std::string &path, RecordingFactory makeObserver = plainObserver) const
	{
		const std::string file = std::filesystem::absolute(path).lexically_normal().string();
		checkRecordingFile(file);
		return [util = session(), observer = observer_, file, makeObserver = std::move(makeObserver)] {
			auto recording = makeObserver(file);
			observer->setRecording(recording);
			if (const auto started = util->startRecordingWithReason(); !started)
				throw Error(ErrorKind::camera, "cannot start recording: " + started.error().description(),
					    started.error().description());
			return Recording{ file, recording };
		};
	}

	static std::shared_ptr<RecordingObserver> plainObserver(const std::filesystem::path &file)
	{
		return std::make_shared<RecordingObserver>(file);
	}

	const std::shared_ptr<CameraUtil> &session() const
	{
		if (!util_)
			throw Error(ErrorKind::camera, "the camera " + name_ + " is not open (Camera.open())", "notOpen");
		return util_.get();
	}

	LibraryObject<CaptureDevice> device_;
	LibraryObject<CameraUtil> util_;
	std::shared_ptr<SessionObserver> observer_;
	/// Where the frames of frames() are handed over; one worker for the camera's life.
	std::shared_ptr<KXBase::SerialQueue> frameQueue_ = std::make_shared<KXBase::SerialQueue>("kx.frames");
	std::string uniqueID_;
	std::string name_;
	bool isVirtual_;
	int width_ = 0;
	int height_ = 0;
};

std::vector<Camera> listCameras(bool withVirtual)
{
	return LibraryThread::shared().call([withVirtual] {
		// The first listing adds the virtual camera that the environment asks for; virtual=True
		// adds one only where there is none, so the process never has two.
		auto cameras = CameraUtil::make()->cameras();
		const auto isVirtual = [](const KXCameraKit::CaptureDevicePtr &device) { return device->isVirtual(); };
		if (withVirtual && std::ranges::none_of(cameras, isVirtual)) {
			CaptureDevice::addVirtualCamera();
			cameras = CameraUtil::make()->cameras();
		}
		const bool listVirtual = withVirtual || std::getenv(CaptureDevice::virtualCameraVariable) != nullptr;
		std::vector<Camera> listed;
		for (const auto &device : cameras)
			if (listVirtual || !device->isVirtual())
				listed.emplace_back(device);
		return listed;
	});
}

} // namespace

void bindCameras(py::module_ &module)
{
	py::class_<Snapshot>(module, "Snapshot", py::buffer_protocol(),
			     "A camera's picture: numpy.asarray(snapshot) is a read-only (height, width, 4) uint8 "
			     "array of BGRA pixels over the picture's own memory, which it keeps alive.")
		.def_buffer(&Snapshot::buffer)
		.def_property_readonly("width", &Snapshot::width)
		.def_property_readonly("height", &Snapshot::height)
		.def_property_readonly("bytes_per_row", &Snapshot::bytesPerRow)
		.def_property_readonly("timestamp", &Snapshot::timestamp,
				       "A frame's presentation time in seconds; None for a snapshot.")
		.def_property_readonly("settings", &Snapshot::settings,
				       "The camera's exposure_time (s), gain, white_balance_temperature (K), auto_exposure and "
				       "auto_white_balance when the snapshot was asked for; None where unknown.")
		.def_property_readonly("scale", &Snapshot::scale,
				       "The pixel_width and pixel_height (µm), zoom_position, working_distance (mm) and "
				       "label of the microscope it was taken through (snapshot(scale_from=...)), or None.")
		.def("_scale_record", &Snapshot::scaleRecord)
		.def("__repr__", [](const Snapshot &snapshot) {
			std::string text = "<kx.Snapshot " + std::to_string(snapshot.width()) + "x" +
					   std::to_string(snapshot.height()) + " BGRA";
			if (snapshot.timestamp())
				text += " at " + py::str(py::float_(*snapshot.timestamp())).cast<std::string>() + " s";
			return text + ">";
		});

	py::class_<Recording>(module, "_Recording", "A recording under way.")
		.def_readonly("path", &Recording::path)
		.def("check", &Camera::checkRecording, "Raises CameraError when the recording failed.");

	py::class_<Camera>(module, "Camera", "A camera: open() it, then take snapshots or record.")
		.def_property_readonly("unique_id", &Camera::uniqueID)
		.def_property_readonly("name", &Camera::name)
		.def_property_readonly("virtual", &Camera::isVirtual)
		.def_property_readonly("width", &Camera::width, "The width of the active format.")
		.def_property_readonly("height", &Camera::height, "The height of the active format.")
		.def_property_readonly("is_open", &Camera::isOpen)
		.def_property_readonly("formats", &Camera::formats, "The (width, height) of every format.")
		.def_property_readonly("controls", &Camera::controls,
				       "The open camera's controls (kx.Controls); raises CameraError when it is not open.")
		.def("open", &Camera::open, py::arg("flip") = py::none(), py::arg("size") = py::none(),
		     py::return_value_policy::reference_internal,
		     "Opens the camera and starts its session; flip is \"normal\", \"mirrored\", \"upsideDown\" or "
		     "\"mirrored,upsideDown\", size the (width, height) of one of its formats (else the active one). "
		     "Returns the camera, for `with camera.open():`.")
		.def("close", &Camera::close, "Stops the session and closes the camera.")
		.def(
			"__enter__", [](Camera &camera) -> Camera & { return camera; }, py::return_value_policy::reference_internal)
		.def("__exit__", [](Camera &camera, const py::args &) { camera.close(); })
		.def("snapshot", &Camera::snapshot, py::arg("flip") = py::none(), py::arg("timeout") = defaultTimeout,
		     py::kw_only(), py::arg("scale_from") = py::none(),
		     py::arg("fov_factors") = std::map<std::string, double>(),
		     "The next picture. With scale_from (an active kx.Microscope), taken once its zoom has settled "
		     "and carrying its scale: the field of view across the picture, times fov_factors' factor of the "
		     "lens ({\"x10\": 1.04}). Raises CameraError, DeviceError, TimeoutError.")
		.def("record", &Camera::record, py::arg("seconds"), py::arg("path"), py::arg("timeout") = defaultTimeout,
		     "Records that many seconds into a new file (H.264 in QuickTime), named .mov; returns its "
		     "absolute path.")
		.def("_snapshot_start", &Camera::snapshotStart)
		.def("_record_begin_start", &Camera::recordBeginStart)
		.def("_record_finish_start", &Camera::recordFinishStart)
		.def("_subscribe_frames", &Camera::subscribeFrames, py::return_value_policy::take_ownership)
		.def("__repr__", [](const Camera &camera) { return "<kx.Camera " + camera.name() + ">"; });

	module.def("_check_recording_seconds", &checkRecordingSeconds);
	module.def("cameras", &listCameras, py::arg("virtual") = false,
		   "The cameras; virtual=True adds the virtual camera, a test picture that shows every flip.");
}

} // namespace kxpy
