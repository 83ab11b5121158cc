// kx.cameras(), the Camera class and its snapshots, whose pixels NumPy reads in place.
#include "Bindings.h"
#include "Errors.h"
#include "LibraryThread.h"

#include <CameraCommand.h>
#include <JsonOutput.h>
#include <RecordingObserver.h>

#include <KXCameraKit/CameraUtil.h>
#include <KXCameraKit/CaptureDevice.h>
#include <KXCameraKit/PixelBuffer.h>

#include <pybind11/stl.h>

#include <algorithm>
#include <optional>

namespace py = pybind11;

namespace kxpy {

using KXCameraKit::CameraUtil;
using KXCameraKit::CaptureDevice;
using KXCameraKit::PixelBufferPtr;

namespace {

/// One picture of a camera: 32-bit BGRA rows, read through the buffer protocol without a copy.
/// Immutable, so any thread may read it.
class Snapshot
{
public:
	explicit Snapshot(PixelBufferPtr picture) : picture_(std::move(picture)) {}

	int width() const { return picture_->width(); }
	int height() const { return picture_->height(); }
	std::size_t bytesPerRow() const { return picture_->bytesPerRow(); }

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
};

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

	Camera &open(const std::optional<std::string> &flip)
	{
		if (util_)
			return *this;
		const auto flips = kxscope::parseFlip(flip.value_or("normal"));
		util_.reset(LibraryThread::shared().call([device = device_.get(), flips] {
			auto util = CameraUtil::make();
			if (!util->open(device))
				throw Error(ErrorKind::camera, "cannot open the camera " + device->localizedName(), "openFailed");
			util->flip(flips);
			util->startSession();
			return util;
		}));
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
	Snapshot snapshot(const std::optional<std::string> &flip, double timeout)
	{
		const auto &util = session();
		if (flip) {
			const auto flips = kxscope::parseFlip(*flip);
			LibraryThread::shared().call([util, flips] { util->flip(flips); });
		}
		auto result = LibraryThread::shared().await<KXCameraKit::CaptureResult>(
			[util](std::function<void(KXCameraKit::CaptureResult)> done) { util->captureSnapshot(std::move(done)); },
			timeout, "the snapshot");
		if (!result)
			throw Error(ErrorKind::camera, "the snapshot failed: " + result.error().description(),
				    result.error().description());
		return Snapshot(*result);
	}

	/// Records a movie of that many seconds (H.264 in QuickTime) into the file; returns its path.
	std::string record(double seconds, const std::string &path, double timeout)
	{
		const auto &util = session();
		const std::string file = kxscope::JsonOutput::path(path);
		kxscope::checkNewFile(file);
		auto observer = std::make_shared<kxscope::RecordingObserver>(file);
		auto &thread = LibraryThread::shared();
		thread.call([util, observer] {
			util->setDelegate(observer);
			if (const auto started = util->startRecordingWithReason(); !started)
				throw Error(ErrorKind::camera, "cannot start recording: " + started.error().description(),
					    started.error().description());
		});
		auto finish = [&] {
			thread.call([util] { util->finishRecording(); });
			thread.waitUntil([observer] { return observer->finished(); }, timeout, "the recording's end");
			thread.call([util] { util->setDelegate({}); });
		};
		try {
			thread.waitUntil([observer] { return observer->started() || observer->finished(); }, timeout,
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
		if (const auto failure = observer->failure(); !failure.empty())
			throw Error(ErrorKind::camera, failure);
		return file;
	}

private:
	const std::shared_ptr<CameraUtil> &session() const
	{
		if (!util_)
			throw Error(ErrorKind::camera, "the camera " + name_ + " is not open (Camera.open())", "notOpen");
		return util_.get();
	}

	LibraryObject<CaptureDevice> device_;
	LibraryObject<CameraUtil> util_;
	std::string uniqueID_;
	std::string name_;
	bool isVirtual_;
	int width_ = 0;
	int height_ = 0;
};

std::vector<Camera> listCameras(bool withVirtual)
{
	return LibraryThread::shared().call([withVirtual] {
		// One virtual camera for the process, however often the script asks for the list.
		static bool virtualAdded = false;
		if (withVirtual && !virtualAdded) {
			CaptureDevice::addVirtualCamera();
			virtualAdded = true;
		}
		auto cameras = CameraUtil::make()->cameras();
		std::vector<Camera> listed;
		for (const auto &device : cameras)
			if (withVirtual || !device->isVirtual())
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
		.def_property_readonly("bytes_per_row", &Snapshot::bytesPerRow);

	py::class_<Camera>(module, "Camera", "A camera: open() it, then take snapshots or record.")
		.def_property_readonly("unique_id", &Camera::uniqueID)
		.def_property_readonly("name", &Camera::name)
		.def_property_readonly("virtual", &Camera::isVirtual)
		.def_property_readonly("width", &Camera::width, "The width of the active format.")
		.def_property_readonly("height", &Camera::height, "The height of the active format.")
		.def_property_readonly("is_open", &Camera::isOpen)
		.def("open", &Camera::open, py::arg("flip") = py::none(), py::return_value_policy::reference_internal,
		     "Opens the camera and starts its session; flip is \"normal\", \"mirrored\", \"upsideDown\" or "
		     "\"mirrored,upsideDown\". Returns the camera, for `with camera.open():`.")
		.def("close", &Camera::close, "Stops the session and closes the camera.")
		.def("__enter__", [](Camera &camera) -> Camera & { return camera; }, py::return_value_policy::reference_internal)
		.def("__exit__", [](Camera &camera, const py::args &) { camera.close(); })
		.def("snapshot", &Camera::snapshot, py::arg("flip") = py::none(), py::arg("timeout") = defaultTimeout,
		     "The next picture. Raises CameraError, TimeoutError.")
		.def("record", &Camera::record, py::arg("seconds"), py::arg("path"), py::arg("timeout") = defaultTimeout,
		     "Records that many seconds into a new file (H.264 in QuickTime); returns its absolute path.")
		.def("__repr__", [](const Camera &camera) { return "<kx.Camera " + camera.name() + ">"; });

	module.def("cameras", &listCameras, py::arg("virtual") = false,
		   "The cameras; virtual=True adds the virtual camera, a test picture that shows every flip.");
}

} // namespace kxpy
