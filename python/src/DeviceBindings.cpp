// kx.simulate(), kx.devices() and the Microscope and Stage classes over the device center.
#include "Bindings.h"
#include "Errors.h"
#include "LibraryThread.h"

#include <DeviceSession.h>
#include <Failure.h>
#include <MicroscopeActions.h>
#include <MicroscopeCommand.h>
#include <StageActions.h>
#include <StageCommand.h>

#include <KXDeviceKit/DeviceCenter.h>
#include <KXDeviceKit/QD640.h>
#include <KXDeviceKit/RZDevice.h>
#include <KXSimulators/MicroscopeSimulator.h>
#include <KXSimulators/StageSimulator.h>

#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <variant>

namespace py = pybind11;

namespace kxpy {

using KXDeviceKit::BaseDevice;
using KXDeviceKit::DeviceType;
using KXDeviceKit::QD640;
using KXDeviceKit::RZDevice;

namespace {

/// A firmware simulator on a pseudo-terminal of its own; runs on the pty's thread.
class Simulator
{
public:
	Simulator(const std::string &kind, const std::optional<std::string> &model)
	{
		if (kind == "microscope") {
			const auto named = model ? KXSimulators::MicroscopeSimulator::modelNamed(*model)
						 : KXSimulators::MicroscopeSimulator::Model::RZ47;
			if (!named)
				throw kxscope::usageError("no microscope model " + *model + " (RZ31, RZ31A, RZ33, RZ45, RZ47)");
			firmware_ = std::make_unique<KXSimulators::MicroscopeSimulator>(*named);
		} else if (kind == "stage") {
			firmware_ = model ? std::make_unique<KXSimulators::StageSimulator>(*model)
					  : std::make_unique<KXSimulators::StageSimulator>();
		} else {
			throw kxscope::usageError("no simulator '" + kind + "' (microscope or stage)");
		}
	}

	std::string path() const
	{
		return std::visit([](const auto &firmware) { return firmware ? firmware->slavePath().string() : std::string(); },
				  firmware_);
	}
	/// Ends the firmware: the device on its port goes away.
	void close()
	{
		std::visit([](auto &firmware) { firmware.reset(); }, firmware_);
	}

private:
	std::variant<std::unique_ptr<KXSimulators::MicroscopeSimulator>, std::unique_ptr<KXSimulators::StageSimulator>>
		firmware_;
};

/// What the script activated and has not deactivated, for ^C. GIL held.
std::vector<std::weak_ptr<BaseDevice>> &activatedDevices()
{
	static std::vector<std::weak_ptr<BaseDevice>> devices;
	return devices;
}

/// Time that deactivation gets when ^C ends a script.
constexpr double interruptDeactivationTimeout = 5;

/// A microscope or a stage that the device center found.
class Device
{
public:
	explicit Device(std::shared_ptr<BaseDevice> device) : device_(std::move(device)) {}

	std::string name() const
	{
		return LibraryThread::shared().call([device = device_.get()] { return device->name(); });
	}
	std::string model() const
	{
		return LibraryThread::shared().call([device = device_.get()] {
			if (auto microscope = std::dynamic_pointer_cast<RZDevice>(device))
				return std::string(RZDevice::name(microscope->model()));
			return std::string(KXDeviceKit::toString(device->deviceType()));
		});
	}

	/// The path of the port it is on (a simulator's path, as kx.simulate gives it).
	std::string port() const
	{
		return LibraryThread::shared().call(
			[device = device_.get()] { return device->connection()->serialPort()->path().string(); });
	}
	bool isActive() const
	{
		return LibraryThread::shared().call([device = device_.get()] { return device->isActive(); });
	}

	void activate(double timeout)
	{
		const bool success = LibraryThread::shared().await<bool>(
			[device = device_.get()](std::function<void(bool)> done) { device->activate(std::move(done)); },
			timeout, "the activation");
		if (!success)
			throw Error(ErrorKind::device, "the device refused activation or did not answer every read",
				    "activationFailed");
		auto &activated = activatedDevices();
		std::erase_if(activated, [](const auto &weak) { return weak.expired(); });
		activated.push_back(device_.get());
	}

	void deactivate(double timeout)
	{
		deactivateDevice(device_.get(), timeout);
		std::erase_if(activatedDevices(), [this](const auto &weak) {
			return weak.expired() || weak.lock() == device_.get();
		});
	}

	/// Deactivates the device. GIL held.
	static void deactivateDevice(const std::shared_ptr<BaseDevice> &device, double timeout)
	{
		const bool success = LibraryThread::shared().await<bool>(
			[device](std::function<void(bool)> done) { device->deactivate(std::move(done)); }, timeout,
			"the deactivation");
		if (!success)
			throw Error(ErrorKind::device, "the deactivation failed", "deactivationFailed");
	}

	/// The action words of kxscope, checked and performed in order.
	void act(const std::string &name, const py::args &arguments)
	{
		std::vector<std::string> words{ name };
		for (const py::handle argument : arguments)
			words.push_back(py::isinstance<py::bool_>(argument) ? (argument.cast<bool>() ? "true" : "false")
									    : py::str(argument).cast<std::string>());
		LibraryThread::shared().call([device = device_.get(), words] {
			if (auto microscope = std::dynamic_pointer_cast<RZDevice>(device)) {
				const auto actions = kxscope::parseMicroscopeActions(words);
				kxscope::checkCapabilities(*microscope, actions);
				for (const auto &action : actions)
					microscope->performAction(action.action);
			} else if (auto stage = std::dynamic_pointer_cast<QD640>(device)) {
				for (const auto &action : kxscope::parseStageActions(words))
					stage->performAction(action.action);
			}
		});
	}

	/// The identity and the attributes by name, as kxscope's "info" event has them.
	py::object values() const
	{
		const std::string text = LibraryThread::shared().call([device = device_.get()] {
			kxscope::Json info;
			if (auto microscope = std::dynamic_pointer_cast<RZDevice>(device))
				info = kxscope::microscopeInfo(*microscope);
			else if (auto stage = std::dynamic_pointer_cast<QD640>(device))
				info = kxscope::stageInfo(*stage);
			info.erase("event");
			return info.dump();
		});
		return py::module_::import("json").attr("loads")(text);
	}

	std::string repr() const { return "<kx." + kindName() + " " + name() + ">"; }
	std::string kindName() const
	{
		return std::dynamic_pointer_cast<RZDevice>(device_.get()) ? "Microscope" : "Stage";
	}

protected:
	const std::shared_ptr<BaseDevice> &device() const { return device_.get(); }

private:
	LibraryObject<BaseDevice> device_;
};

class Microscope : public Device
{
public:
	using Device::Device;

	/// The field of view of the zoom of the moment, or None.
	py::object fov() const
	{
		const auto fov = LibraryThread::shared().call(
			[device = device()] { return std::static_pointer_cast<RZDevice>(device)->currentFov(); });
		if (!fov)
			return py::none();
		py::dict result;
		result["value"] = fov->value;
		result["working_distance"] = fov->workingDistance;
		result["position"] = fov->position;
		return result;
	}
};

class Stage : public Device
{
public:
	using Device::Device;
};

struct Devices {
	std::vector<Microscope> microscopes;
	std::vector<Stage> stages;
};

/// Starts the device center once, with the tool's reports of ports that cannot be opened.
/// Library thread.
void startDiscovery()
{
	static std::optional<kxscope::DeviceDiscovery> discovery;
	if (discovery)
		return;
	discovery.emplace();
	discovery->start();
	LibraryThread::atStop([] { discovery.reset(); });
}

/// Whether a device of the center is on the port. Library thread.
bool hasDevice(const std::filesystem::path &port)
{
	const auto &devices = KXDeviceKit::DeviceCenter::shared().devices();
	return std::any_of(devices.begin(), devices.end(),
			   [&](const auto &device) { return device->connection()->serialPort()->path() == port; });
}

/// Whether the center is identifying the port or waiting to retry it. Library thread.
bool isIdentifying(const std::filesystem::path &port)
{
	const auto ports = KXDeviceKit::DeviceCenter::shared().identifyingPorts();
	return std::any_of(ports.begin(), ports.end(), [&](const auto &candidate) { return candidate->path() == port; });
}

/// How long a port just added may take to be taken up by the center: until then it is neither
/// identifying nor holding a device, which is also what a port given up looks like.
constexpr std::chrono::seconds portPickUpTime{ 2 };

Devices findDevices(const std::optional<std::vector<std::string>> &ports, double timeout)
{
	auto &thread = LibraryThread::shared();
	const auto added = thread.call([ports = ports.value_or(std::vector<std::string>())] {
		// A port already holding a device or being identified is left alone; any other one is
		// registered (again: a simulator's pty path comes back after the simulator ended).
		std::vector<std::string> words;
		std::vector<std::filesystem::path> paths;
		for (const std::string &port : ports) {
			const auto path = kxscope::parsePortOption(port).path;
			if (!hasDevice(path) && !isIdentifying(path)) {
				words.push_back(port);
				paths.push_back(path);
			}
		}
		kxscope::registerPorts(kxscope::parsePorts(words));
		startDiscovery();
		return paths;
	});
	// Settled: every candidate port holds a device or was given up, and every port added now was
	// taken up (seen identifying or with its device) or had its time for that.
	auto pending = std::make_shared<std::vector<std::filesystem::path>>(added);
	const auto pickUpEnd = std::chrono::steady_clock::now() + portPickUpTime;
	thread.waitUntil(
		[pending, pickUpEnd] {
			std::erase_if(*pending, [](const auto &port) { return hasDevice(port) || isIdentifying(port); });
			return (pending->empty() || std::chrono::steady_clock::now() >= pickUpEnd) &&
			       KXDeviceKit::DeviceCenter::shared().identifyingPorts().empty();
		},
		timeout, "the device search");
	const auto found = thread.call([] { return KXDeviceKit::DeviceCenter::shared().devices(); });
	Devices devices;
	for (const auto &device : found)
		if (device->deviceType() == DeviceType::RZDevice)
			devices.microscopes.emplace_back(device);
		else
			devices.stages.emplace_back(device);
	return devices;
}

} // namespace

void bindDevices(py::module_ &module)
{
	LibraryThread::setInterruptHandler([] {
		auto activated = std::move(activatedDevices());
		for (const auto &weak : activated)
			if (auto device = weak.lock())
				Device::deactivateDevice(device, interruptDeactivationTimeout);
	});

	py::class_<Simulator>(module, "Simulator", "A firmware simulator on a pseudo-terminal.")
		.def(py::init<const std::string &, const std::optional<std::string> &>(), py::arg("kind"),
		     py::arg("model") = py::none())
		.def_property_readonly("path", &Simulator::path, "The pseudo-terminal's path, to pass as a port.")
		.def("close", &Simulator::close, "Ends the firmware.");

	py::class_<Device>(module, "Device", "A microscope or a stage.")
		.def_property_readonly("name", &Device::name)
		.def_property_readonly("model", &Device::model, "The microscope's model (RZ47, ...) or \"QD640\".")
		.def_property_readonly("port", &Device::port, "The path of the serial port it is on.")
		.def_property_readonly("is_active", &Device::isActive, "Whether it is in PC mode, taken by activate().")
		.def_property_readonly("values", &Device::values,
				       "Identity and attributes by name, as in kxscope's JSON info event.")
		.def("activate", &Device::activate, py::arg("timeout") = 15.0,
		     "Takes the device into PC mode and reads its attributes. Raises DeviceError, TimeoutError.")
		.def("deactivate", py::overload_cast<double>(&Device::deactivate), py::arg("timeout") = 15.0,
		     "Gives the device back to its own controls.")
		.def("act", &Device::act, py::arg("name"),
		     "Performs an action in kxscope's words: act(\"goto\", 1200), act(\"zoomIn\", True). "
		     "Raises UsageError for an unknown action, a bad argument or a missing capability.")
		.def("__repr__", &Device::repr);
	py::class_<Microscope, Device>(module, "Microscope", "A zoom microscope.")
		.def_property_readonly("fov", &Microscope::fov,
				       "The field of view at the present zoom (value, working_distance, position), or None.");
	py::class_<Stage, Device>(module, "Stage", "A motorized stage.");

	py::class_<Devices>(module, "Devices", "What the device center found.")
		.def_readonly("microscopes", &Devices::microscopes)
		.def_readonly("stages", &Devices::stages);

	module.def("devices", &findDevices, py::arg("ports") = py::none(), py::arg("timeout") = 20.0,
		   "Starts the device center (once), adds the ports given by path as virtual serial ports and "
		   "waits until every candidate port holds a device or was given up.");
}

} // namespace kxpy
