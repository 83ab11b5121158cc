// Camera.controls: the open camera's controls as a mapping from name to Control, read back from
// the camera on every access and set live by assignment.
#include "Bindings.h"
#include "Errors.h"
#include "LibraryThread.h"

#include <KXCameraKit/CameraUtil.h>

#include <pybind11/stl.h>

namespace py = pybind11;

namespace kxpy {

namespace {

using KXCameraKit::CameraControl;
using KXCameraKit::CameraUtil;

const char *kindName(CameraControl::Kind kind)
{
	switch (kind) {
	case CameraControl::Kind::integer: return "integer";
	case CameraControl::Kind::real: return "real";
	case CameraControl::Kind::boolean: return "boolean";
	case CameraControl::Kind::menu: return "menu";
	}
	// Reached only by a value outside the four enumerators. The switch has no default, so a
	// compiler can warn when a new kind is not handled.
	return "integer";
}

// Joins the failed step and the library's description into one message, and passes the library's
// code name on separately so a caller need not parse the text.
Error cameraError(const std::string &what, const KXCameraKit::CaptureServiceError &error)
{
	return Error(ErrorKind::camera, what + ": " + error.description(), KXCameraKit::codeName(error.code()));
}

/// The controls of an open camera. Holds the session weakly: it goes with Camera.close(), and
/// is only ever touched (and let go) on the library thread.
class Controls
{
public:
	Controls(std::weak_ptr<CameraUtil> util, std::string cameraName)
		: util_(std::move(util)), cameraName_(std::move(cameraName))
	{
	}

	std::vector<CameraControl> list() const
	{
		// The closure copies the weak pointer and the name instead of capturing this, and locks
		// only inside the call. The strong reference thus lives on the library thread alone, and
		// if Camera.close() drops its own meanwhile, the last release still happens there.
		return LibraryThread::shared().call([util = util_, name = cameraName_] {
			auto session = util.lock();
			if (!session)
				throw Error(ErrorKind::camera, "the camera " + name + " is not open (Camera.open())", "notOpen");
			auto controls = session->controls();
			if (!controls)
				throw cameraError("cannot read the controls of " + name, controls.error());
			return *controls;
		});
	}

	// Reads the whole list for one name and returns a copy, which does not follow later changes. A
	// closed camera raises the camera error from list(), not KeyError.
	CameraControl get(const std::string &name) const
	{
		for (auto &control : list())
			if (control.name == name)
				return control;
		throw py::key_error(name);
	}

	// The name is not looked up first: whatever setControl() refuses surfaces as a camera Error,
	// not as the KeyError get() gives. It is const because nothing is cached here.
	double set(const std::string &name, double value) const
	{
		return LibraryThread::shared().call([util = util_, cameraName = cameraName_, name, value] {
			auto session = util.lock();
			if (!session)
				throw Error(ErrorKind::camera, "the camera " + cameraName + " is not open (Camera.open())",
					    "notOpen");
			auto result = session->setControl(name, value);
			if (!result)
				throw cameraError("cannot set " + name, result.error());
			return *result;
		});
	}

	// Keeps the order of list(); iteration, keys() and the membership test build on it.
	std::vector<std::string> names() const
	{
		std::vector<std::string> names;
		for (const auto &control : list())
			names.push_back(control.name);
		return names;
	}

private:
	std::weak_ptr<CameraUtil> util_;
	// Kept for the error messages, since a session that is gone cannot be asked for its name.
	std::string cameraName_;
};

} // namespace

// Does not check that the camera is open; that shows on the first access. The cast needs
// bindControls() to have registered the class.
py::object controlsOf(std::weak_ptr<CameraUtil> util, const std::string &cameraName)
{
	return py::cast(Controls(std::move(util), cameraName));
}

void bindControls(py::module_ &module)
{
	// Registered before Controls so that the signatures pybind11 writes for its methods name the
	// Python type.
	py::class_<CameraControl>(module, "Control", "One control of a camera, with the value read back from it.")
		.def_readonly("name", &CameraControl::name)
		.def_readonly("label", &CameraControl::label, "The camera's own name for it.")
		.def_property_readonly(
			"kind", [](const CameraControl &c) { return kindName(c.kind); },
			"integer, real, boolean or menu")
		.def_readonly("value", &CameraControl::value)
		.def_readonly("minimum", &CameraControl::minimum)
		.def_readonly("maximum", &CameraControl::maximum)
		.def_readonly("step", &CameraControl::step)
		.def_readonly("default", &CameraControl::defaultValue)
		.def_readonly("unit", &CameraControl::unit)
		.def_readonly("auto_control", &CameraControl::autoControl,
			      "The control that switches this one's automatic mode, or ''.")
		.def_readonly("active", &CameraControl::isActive, "False while the camera ignores the value.")
		.def_readonly("read_only", &CameraControl::isReadOnly)
		.def_readonly("menu", &CameraControl::menuItems, "A menu's (value, label) items.")
		.def("__repr__", [](const CameraControl &c) {
			// Python's own float repr keeps the text short and exact: a control "gain" at 50 gives
			// <kx.Control gain=50.0>, also for an integer kind.
			return "<kx.Control " + c.name + "=" + py::repr(py::float_(c.value)).cast<std::string>() + ">";
		});

	py::class_<Controls>(module, "Controls",
			     "The open camera's controls by name: read back from the camera on every access; "
			     "assigning sets one live and keeps it in the camera's profile.")
		.def("__getitem__", &Controls::get)
		.def("__setitem__", [](const Controls &c, const std::string &name, double value) { c.set(name, value); })
		.def("set", &Controls::set, py::arg("name"), py::arg("value"),
		     "Sets the control (moved into its range) and returns the value the camera reads back.")
		.def("__contains__",
		     [](const Controls &c, const std::string &name) {
			     // Held in a local so that begin and end belong to the same vector; each names()
			     // call returns a new one.
			     const auto names = c.names();
			     return std::find(names.begin(), names.end(), name) != names.end();
		     })
		.def("__iter__", [](const Controls &c) { return py::iter(py::cast(c.names())); })
		.def("__len__", [](const Controls &c) { return c.list().size(); })
		.def("keys", &Controls::names)
		.def("values", &Controls::list)
		.def("__repr__", [](const Controls &c) {
			std::string text = "<kx.Controls";
			// One list() call supplies every value, so the text shows a single read. Without
			// controls it is <kx.Controls>; on a closed camera repr() raises.
			for (const auto &control : c.list())
				text += " " + control.name + "=" + py::repr(py::float_(control.value)).cast<std::string>();
			return text + ">";
		});
}

} // namespace kxpy
