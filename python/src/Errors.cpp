/*
 * Gives C++ failures their Python form. registerErrors builds the exception classes once and keeps
 * their handles in a process-wide table; the translator it installs reads that table whenever a
 * C++ exception leaves a bound call. The translator picks a class, by ErrorKind for Error, and
 * raise sets an instance of it as the pending Python error. Registration has to come first, since
 * the handles are null until then.
 */
#include "Errors.h"

#include "LibraryThread.h"

#include <KXVocabulary/WordError.h>

#include <cerrno>

namespace py = pybind11;

namespace kxpy {

namespace {

/// Live for the whole process, never released: the interpreter owns them until it ends.
struct Classes {
	py::handle error, timeout, usage, device, camera, media, portNotFound, mediaFileNotFound, mediaFileExists;
};

Classes &classes()
{
	static Classes instance;
	return instance;
}

py::handle makeClass(py::module_ &module, const char *name, py::tuple bases, const char *doc)
{
	const std::string qualified = "kx." + std::string(name);
	// The call returns a new reference, so it is stolen rather than borrowed; on failure it
	// returns null with a Python error set, which error_already_set carries on.
	py::object type = py::reinterpret_steal<py::object>(
		PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases.ptr(), nullptr));
	if (!type)
		throw py::error_already_set();
	module.attr(name) = type;
	// Kept for the process: the translator may run until the interpreter ends.
	return type.release();
}

// An empty reason becomes None, so Python code can read `reason` on whatever is raised here.
void raise(py::handle type, const std::string &message, const std::string &reason = {}, const std::string &filename = {})
{
	py::object error = type(message);
	error.attr("reason") = reason.empty() ? py::object(py::none()) : py::object(py::str(reason));
	// Called with the message alone, an OSError leaves errno and filename unset, so they are
	// filled in here. Timeout's class is an OSError too, but it comes without a filename and is
	// skipped.
	if (PyObject_IsSubclass(type.ptr(), PyExc_OSError) == 1 && !filename.empty()) {
		error.attr("errno") = PyObject_IsSubclass(type.ptr(), PyExc_FileExistsError) == 1 ? EEXIST : ENOENT;
		error.attr("filename") = filename;
	}
	PyErr_SetObject(type.ptr(), error.ptr());
}

py::handle classOf(ErrorKind kind)
{
	auto &c = classes();
	switch (kind) {
	case ErrorKind::general:
		return c.error;
	case ErrorKind::usage:
		return c.usage;
	case ErrorKind::device:
		return c.device;
	case ErrorKind::camera:
		return c.camera;
	case ErrorKind::media:
		return c.media;
	case ErrorKind::portNotFound:
		return c.portNotFound;
	case ErrorKind::mediaFileNotFound:
		return c.mediaFileNotFound;
	case ErrorKind::mediaFileExists:
		return c.mediaFileExists;
	}
	// Reached only by a value without a case: a new ErrorKind needs one above and a class in
	// registerErrors, or it surfaces as plain kx.Error.
	return c.error;
}

} // namespace

void registerErrors(py::module_ &module)
{
	auto &c = classes();
	// Order matters from here on: a class must exist before it serves as a base, so error comes
	// first, and device and media precede their subclasses.
	c.error = makeClass(module, "Error", py::make_tuple(py::handle(PyExc_Exception)),
			    "A failure of the devices, cameras or media; `reason` holds the library's cause.");
	c.timeout = makeClass(module, "TimeoutError", py::make_tuple(c.error, py::handle(PyExc_TimeoutError)),
			      "A wait that ran out of its timeout.");
	c.usage = makeClass(module, "UsageError", py::make_tuple(c.error, py::handle(PyExc_ValueError)),
			    "An action, argument or name that the library does not take.");
	c.device = makeClass(module, "DeviceError", py::make_tuple(c.error), "A microscope or stage failed.");
	c.camera = makeClass(module, "CameraError", py::make_tuple(c.error), "A camera failed.");
	c.media = makeClass(module, "MediaError", py::make_tuple(c.error), "Saving, listing or converting failed.");
	// Two bases let scripts catch it either way: `except kx.DeviceError` and `except
	// FileNotFoundError` both match.
	c.portNotFound = makeClass(module, "PortNotFoundError", py::make_tuple(c.device, py::handle(PyExc_FileNotFoundError)),
				   "A serial port's path names nothing.");
	c.mediaFileNotFound =
		makeClass(module, "MediaFileNotFoundError", py::make_tuple(c.media, py::handle(PyExc_FileNotFoundError)),
			  "A file or folder to read or write into does not exist.");
	c.mediaFileExists = makeClass(module, "MediaFileExistsError",
				      py::make_tuple(c.media, py::handle(PyExc_FileExistsError)),
				      "A file to write exists already: nothing is ever replaced.");
	// An exception that no clause catches leaves the lambda again, and pybind11 offers it to the
	// next translator.
	py::register_exception_translator([](std::exception_ptr pointer) {
		auto &c = classes();
		try {
			std::rethrow_exception(pointer);
		} catch (const Timeout &timeout) {
			raise(c.timeout, timeout.what());
		} catch (const Error &error) {
			raise(classOf(error.kind()), error.what(), error.reason(), error.filename());
		} catch (const KXVocabulary::WordError &error) {
			raise(c.usage, error.what());
		}
	});
}

} // namespace kxpy
