// kx.simulate(), kx.devices() and the Microscope and Stage classes over the device center.
#include "Bindings.h"
#include "Errors.h"
#include "LibraryThread.h"
#include "LoopChannel.h"
#include "Subscription.h"
#include "Values.h"
#include "WaitTime.h"

#include <KXVocabulary/DeviceValues.h>
#include <KXVocabulary/MicroscopeActions.h>
#include <KXVocabulary/OpenFailureReports.h>
#include <KXVocabulary/PortWords.h>
#include <KXVocabulary/StageActions.h>
#include <KXVocabulary/WordError.h>

#include <KXMediaKit/ImageScale.h>

#include <KXBase/MainQueue.h>
#include <KXBase/NotificationCenter.h>
#include <KXBase/Timer.h>

#include <KXDeviceKit/DeviceCenter.h>
#include <KXDeviceKit/QD640.h>
#include <KXDeviceKit/QD640Delegate.h>
#include <KXDeviceKit/RZDevice.h>
#include <KXDeviceKit/RZDeviceDelegate.h>
#include <KXSimulators/MicroscopeSimulator.h>
#include <KXSimulators/StageSimulator.h>

#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <variant>

namespace py = pybind11;

namespace kxpy {

using KXDeviceKit::BaseDevice;
using KXDeviceKit::DeviceType;
using KXDeviceKit::QD640;
using KXDeviceKit::RZDevice;
using KXVocabulary::Value;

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
				throw Error(ErrorKind::usage, "no microscope model " + *model + " (RZ31, RZ31A, RZ33, RZ45, RZ47)");
			firmware_ = std::make_unique<KXSimulators::MicroscopeSimulator>(*named);
		} else if (kind == "stage") {
			firmware_ = model ? std::make_unique<KXSimulators::StageSimulator>(*model)
					  : std::make_unique<KXSimulators::StageSimulator>();
		} else {
			throw Error(ErrorKind::usage, "no simulator '" + kind + "' (microscope or stage)");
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

/// Hands a device's reports to every loop channel subscribed to them, as records that become
/// dicts on the loop: updates of attributes, activations, deactivations and the removal. One for
/// each device that has had a subscriber; it is the device's delegate from then on. Library
/// thread.
class DeviceObserver : public KXDeviceKit::RZDeviceDelegate, public KXDeviceKit::QD640Delegate
{
public:
	/// The device's observer, made and made its delegate on first use. Library thread.
	static std::shared_ptr<DeviceObserver> of(const std::shared_ptr<BaseDevice> &device)
	{
		static std::map<const BaseDevice *, std::shared_ptr<DeviceObserver>> observers;
		static bool cleanupAdded = false;
		if (!cleanupAdded) {
			LibraryThread::atStop([] { observers.clear(); });
			cleanupAdded = true;
		}
		auto &observer = observers[device.get()];
		if (!observer) {
			observer = std::make_shared<DeviceObserver>(device.get());
			if (auto microscope = std::dynamic_pointer_cast<RZDevice>(device))
				microscope->setDelegate(std::static_pointer_cast<KXDeviceKit::RZDeviceDelegate>(observer));
			else if (auto stage = std::dynamic_pointer_cast<QD640>(device))
				stage->setDelegate(std::static_pointer_cast<KXDeviceKit::QD640Delegate>(observer));
		}
		return observer;
	}

	explicit DeviceObserver(const BaseDevice *device)
		: removal_(KXBase::NotificationCenter::defaultCenter().addObserver(
			  KXDeviceKit::DeviceCenter::DeviceWasDisconnected, nullptr,
			  [this, device](const KXBase::Notification &notification) {
				  if (notification.object<BaseDevice>().get() == device)
					  send({ { "event", Value(std::string("removed")) } });
			  }))
	{
	}

	void subscribe(LoopChannelPtr channel, std::uint64_t token) { subscribers_.emplace_back(std::move(channel), token); }
	void unsubscribe(const LoopChannelPtr &channel, std::uint64_t token)
	{
		std::erase_if(subscribers_, [&](const auto &subscriber) {
			return subscriber.first == channel && subscriber.second == token;
		});
	}

	void deviceDidActivate(RZDevice &, bool success) override { sendActivation("activated", success); }
	void deviceDidDeactivate(RZDevice &, bool success) override { sendActivation("deactivated", success); }
	void deviceDidUpdate(RZDevice &device, RZDevice::Attribute attribute) override
	{
		const auto value = device.attributeValue(attribute);
		sendUpdate(KXVocabulary::attributeName(attribute), value ? KXVocabulary::microscopeValue(*value) : Value());
	}
	void deviceDidActivate(QD640 &, bool success) override { sendActivation("activated", success); }
	void deviceDidDeactivate(QD640 &, bool success) override { sendActivation("deactivated", success); }
	void deviceDidUpdate(QD640 &device, QD640::Attribute attribute) override
	{
		const auto value = device.attributeValue(attribute);
		sendUpdate(KXVocabulary::attributeName(attribute), value ? KXVocabulary::stageValue(*value) : Value());
	}

private:
	void sendActivation(const char *event, bool success)
	{
		send({ { "event", Value(std::string(event)) }, { "success", Value(success) } });
	}
	void sendUpdate(const std::string &attribute, Value value)
	{
		send({ { "event", Value(std::string("update")) },
		       { "attribute", Value(attribute) },
		       { "value", std::move(value) } });
	}
	/// The dict is made on the loop, with the GIL.
	void send(Value::Record event)
	{
		auto shared = std::make_shared<const Value::Record>(std::move(event));
		for (const auto &[channel, token] : subscribers_)
			channel->push(token, [shared] { return py::object(pythonRecord(*shared)); });
	}

	std::vector<std::pair<LoopChannelPtr, std::uint64_t>> subscribers_;
	KXBase::ObserverToken removal_;
};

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

	void activate(WaitTime timeout)
	{
		const bool success = LibraryThread::shared().await<bool>(
			[device = device_.get()](std::function<void(bool)> done) { device->activate(std::move(done)); },
			timeout.seconds, "the activation");
		if (!success)
			throw LibraryThread::shared().call([device = device_.get()] { return activationFailure(*device); });
		auto &activated = activatedDevices();
		std::erase_if(activated, [](const auto &weak) { return weak.expired(); });
		activated.push_back(device_.get());
	}

	void deactivate(WaitTime timeout)
	{
		deactivateDevice(device_.get(), timeout.seconds);
		std::erase_if(activatedDevices(), [this](const auto &weak) {
			return weak.expired() || weak.lock() == device_.get();
		});
	}

	/// activate() for a loop: the result goes to the channel. GIL held.
	void activateStart(LoopChannelPtr channel, std::uint64_t token)
	{
		std::weak_ptr<BaseDevice> weak = device_.get();
		LibraryThread::shared().awaitAsync<std::optional<Error>>(
			std::move(channel), token,
			[device = device_.get()](std::function<void(std::optional<Error>)> done) {
				device->activate([device, done = std::move(done)](bool success) {
					done(success ? std::nullopt : std::optional(activationFailure(*device)));
				});
			},
			[weak](const std::optional<Error> &failure) {
				if (failure)
					throw *failure;
				auto &activated = activatedDevices();
				std::erase_if(activated, [](const auto &entry) { return entry.expired(); });
				activated.push_back(weak);
				return py::none();
			});
	}

	/// deactivate() for a loop. GIL held.
	void deactivateStart(LoopChannelPtr channel, std::uint64_t token)
	{
		std::weak_ptr<BaseDevice> weak = device_.get();
		LibraryThread::shared().awaitAsync<bool>(
			std::move(channel), token,
			[device = device_.get()](std::function<void(bool)> done) { device->deactivate(std::move(done)); },
			[weak](bool success) {
				if (!success)
					throw Error(ErrorKind::device, "the deactivation failed", "deactivationFailed");
				std::erase_if(activatedDevices(), [&](const auto &entry) {
					return entry.expired() || entry.lock() == weak.lock();
				});
				return py::none();
			});
	}

	/// Starts handing the device's reports to the channel; the subscription ends them. GIL held.
	Subscription *subscribe(LoopChannelPtr channel, std::uint64_t token)
	{
		LibraryThread::shared().call([device = device_.get(), channel, token] {
			DeviceObserver::of(device)->subscribe(channel, token);
		});
		return new Subscription([device = std::weak_ptr<BaseDevice>(device_.get()), channel, token] {
			if (auto alive = device.lock())
				DeviceObserver::of(alive)->unsubscribe(channel, token);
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

	/// The action words (the vocabulary's, as kxscope has them), checked and performed in order.
	void act(const std::string &name, const py::args &arguments, WaitTime timeout)
	{
		LibraryThread::shared().call(actBlock(name, arguments), timeout.seconds, "the action");
	}

	/// act() for a loop. GIL held.
	void actStart(LoopChannelPtr channel, std::uint64_t token, const std::string &name, const py::args &arguments)
	{
		LibraryThread::shared().callAsync(std::move(channel), token, actBlock(name, arguments), [] { return py::none(); });
	}

	/// What act() runs on the library thread. GIL held.
	std::function<void()> actBlock(const std::string &name, const py::args &arguments) const
	{
		std::vector<std::string> words{ name };
		for (const py::handle argument : arguments)
			words.push_back(py::isinstance<py::bool_>(argument) ? (argument.cast<bool>() ? "true" : "false")
									    : py::str(argument).cast<std::string>());
		// The library drops an action of an inactive device without a word: here it is a failure.
		return [device = device_.get(), words] {
			if (auto microscope = std::dynamic_pointer_cast<RZDevice>(device)) {
				const auto actions = KXVocabulary::parseMicroscopeActions(words);
				KXVocabulary::checkCapabilities(*microscope, actions);
				checkActive(*device);
				for (const auto &action : actions)
					microscope->performAction(action.action);
			} else if (auto stage = std::dynamic_pointer_cast<QD640>(device)) {
				const auto actions = KXVocabulary::parseStageActions(words);
				checkActive(*device);
				for (const auto &action : actions)
					stage->performAction(action.action);
			}
		};
	}

	/// Raises DeviceError unless the device is active; a device whose port went away says so.
	/// Library thread.
	static void checkActive(BaseDevice &device)
	{
		// First: a stage keeps the activity its last frame reported after its port is gone.
		if (!device.connection()->isOpen())
			throw Error(ErrorKind::device, device.name() + " is gone: its port was closed or removed", "disconnected");
		if (device.isActive())
			return;
		throw Error(ErrorKind::device, device.name() + " is not active: activate() it first", "notActive");
	}

	/// Why an activation failed: the port gone, or the device's refusal. Library thread.
	static Error activationFailure(BaseDevice &device)
	{
		if (!device.connection()->isOpen())
			return Error(ErrorKind::device, device.name() + " is gone: its port was closed or removed",
				     "disconnected");
		return Error(ErrorKind::device, "the device refused activation or did not answer every read",
			     "activationFailed");
	}

	/// The identity and the attributes by name, as the vocabulary has them (and kxscope's "info"
	/// event).
	py::object values() const
	{
		const Value::Record info = LibraryThread::shared().call([device = device_.get()] {
			if (auto microscope = std::dynamic_pointer_cast<RZDevice>(device)) {
				// The table itself, where the tool's event has its length.
				auto info = KXVocabulary::microscopeInfo(*microscope);
				const auto fovs = microscope->fovs();
				Value table;
				if (fovs) {
					Value::List entries;
					for (const auto &fov : *fovs)
						entries.push_back(Value::record({ { "value", Value(fov.value) },
										  { "workingDistance", Value(fov.workingDistance) },
										  { "position", Value(std::int64_t(fov.position)) } }));
					table = Value(std::move(entries));
				}
				for (auto &member : info)
					if (member.name == "fovs")
						member.value = std::move(table);
				return info;
			}
			if (auto stage = std::dynamic_pointer_cast<QD640>(device))
				return KXVocabulary::stageInfo(*stage);
			return Value::Record();
		});
		return pythonRecord(info);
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

	/// The field-of-view row once the zoom rests (whenZoomSettled()), as fov gives it. Raises
	/// DeviceError when the microscope is inactive or has no table for its lens, TimeoutError
	/// when the zoom still moves after the timeout. GIL held.
	py::object waitZoomSettled(WaitTime timeout) const
	{
		const auto reading = settledReading(device(), timeout.seconds);
		py::dict result;
		result["value"] = reading.row.value;
		result["working_distance"] = reading.row.workingDistance;
		result["position"] = reading.row.position;
		return result;
	}

	/// The scale of a frame of that width taken now: the settled row's field of view, times
	/// the lens's factor, is its width. GIL held.
	KXMediaKit::ImageScale frameScale(int frameWidth, const std::map<std::string, double> &factors, double timeout) const
	{
		const auto reading = settledReading(device(), timeout);
		double factor = 1;
		if (const auto found = factors.find(std::string(RZDevice::name(reading.lensType))); found != factors.end())
			factor = found->second;
		for (const auto &[lens, value] : factors)
			if (std::ranges::none_of(RZDevice::allLensTypes, [&](auto type) { return RZDevice::name(type) == lens; }) ||
			    !(value > 0) || !std::isfinite(value))
				throw Error(ErrorKind::usage, "fov_factors takes lenses (x4, x10, fl, flc) and positive factors, not " +
								      lens);
		auto scale = KXMediaKit::ImageScale::fromFieldOfView(reading.row.value * factor, frameWidth);
		if (!scale)
			throw Error(ErrorKind::device, "the field of view gives no scale", "noScale");
		scale->zoomPosition = reading.position;
		scale->workingDistanceMillimetres = reading.row.workingDistance;
		scale->label = reading.name + " " + std::string(RZDevice::name(reading.lensType)) + " lens";
		return *scale;
	}

private:
	struct Reading {
		RZDevice::Fov row;
		std::int64_t position;
		RZDevice::LensType lensType;
		std::string name;
	};

	/// Waits for whenZoomSettled()'s row and reads the lens and position with it. GIL held.
	static Reading settledReading(const std::shared_ptr<BaseDevice> &device, double timeout)
	{
		auto &thread = LibraryThread::shared();
		const auto microscope = std::static_pointer_cast<RZDevice>(device);
		// The device's own limit, bounded where a wait for ever would overflow its timer.
		const double limit = std::min(timeout, 1e6);
		const auto row = thread.await<std::optional<RZDevice::Fov>>(
			[microscope, limit](std::function<void(std::optional<RZDevice::Fov>)> done) {
				microscope->whenZoomSettled(limit, std::move(done));
			},
			limit + 5, "the zoom's settling");
		return thread.call([microscope, row, timeout]() -> Reading {
			checkActive(*microscope);
			const auto position = microscope->attributeValue(RZDevice::Attribute::position);
			const auto lens = microscope->attributeValue(RZDevice::Attribute::lensType);
			const auto *positionNumber = position ? std::get_if<std::int64_t>(&*position) : nullptr;
			const auto *lensType = lens ? std::get_if<RZDevice::LensType>(&*lens) : nullptr;
			if (!lensType || !microscope->fovs())
				throw Error(ErrorKind::device, microscope->name() + " has no field-of-view table for its lens",
					    "noFovTable");
			if (!row || !positionNumber)
				throw Timeout("the zoom did not settle within " + std::to_string(timeout) + " s");
			return Reading{ *row, *positionNumber, *lensType, microscope->name() };
		});
	}

public:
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

/// Starts the device center once, telling on stderr why a port cannot be opened (once per port
/// and reason). Library thread.
void startDiscovery()
{
	static std::optional<KXVocabulary::OpenFailureReports> openFailures;
	if (openFailures)
		return;
	openFailures.emplace([](const std::string &text) {
		std::fprintf(stderr, "kx: %s\n", text.c_str());
		std::fflush(stderr);
	});
	KXDeviceKit::DeviceCenter::shared().start();
	LibraryThread::atStop([] { openFailures.reset(); });
}

/// The port a text names; a malformed one raises UsageError. Any thread.
KXVocabulary::PortName portNamed(const std::string &text)
{
	try {
		return KXVocabulary::parsePortName(text);
	} catch (const KXVocabulary::WordError &error) {
		throw Error(ErrorKind::usage, "port " + text + ": " + error.what());
	}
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

/// Registers the ports given that hold no device and are not being identified, and starts the
/// center; returns the ports registered. Library thread.
std::vector<std::filesystem::path> registerPorts(const std::vector<std::string> &ports)
{
	// A port already holding a device or being identified is left alone; any other one is
	// registered (again: a simulator's pty path comes back after the simulator ended).
	std::vector<KXVocabulary::PortName> added;
	std::vector<std::filesystem::path> paths;
	for (const std::string &port : ports) {
		const auto name = portNamed(port);
		if (!hasDevice(name.path) && !isIdentifying(name.path)) {
			added.push_back(name);
			paths.push_back(name.path);
		}
	}
	for (const auto &name : added)
		if (const auto refusal = KXVocabulary::terminalRefusal(name.path)) {
			std::error_code error;
			if (!std::filesystem::exists(name.path, error))
				throw Error(ErrorKind::portNotFound, "port " + name.path.string() + ": " + *refusal, "noSuchPort",
					    name.path.string());
			throw Error(ErrorKind::device, "port " + name.path.string() + ": " + *refusal, "notATerminal");
		}
	KXVocabulary::addVirtualPorts(added);
	startDiscovery();
	return paths;
}

/// The search of devices(): settled when every candidate port holds a device or was given up,
/// and every port added by it was taken up (seen identifying or with its device) or had its time
/// for that. Library thread, but for its making.
class Search
{
public:
	explicit Search(std::vector<std::filesystem::path> added)
		: pending_(std::move(added)), pickUpEnd_(std::chrono::steady_clock::now() + portPickUpTime)
	{
	}
	bool isSettled()
	{
		std::erase_if(pending_, [](const auto &port) { return hasDevice(port) || isIdentifying(port); });
		return (pending_.empty() || std::chrono::steady_clock::now() >= pickUpEnd_) &&
		       KXDeviceKit::DeviceCenter::shared().identifyingPorts().empty();
	}

private:
	std::vector<std::filesystem::path> pending_;
	std::chrono::steady_clock::time_point pickUpEnd_;
};

/// The center's devices as the package's classes. Any thread.
Devices sortDevices(const std::vector<KXDeviceKit::BaseDevicePtr> &found)
{
	Devices devices;
	for (const auto &device : found)
		if (device->deviceType() == DeviceType::RZDevice)
			devices.microscopes.emplace_back(device);
		else
			devices.stages.emplace_back(device);
	return devices;
}

Devices findDevices(const std::optional<std::vector<std::string>> &ports, WaitTime timeout)
{
	auto &thread = LibraryThread::shared();
	auto search = std::make_shared<Search>(
		thread.call([ports = ports.value_or(std::vector<std::string>())] { return registerPorts(ports); }));
	thread.waitUntil([search] { return search->isSettled(); }, timeout.seconds, "the device search");
	return sortDevices(thread.call([] { return KXDeviceKit::DeviceCenter::shared().devices(); }));
}

/// How often the library thread looks whether a search of devices_async() settled: the device
/// center announces no end of an identification, and the ports' pick-up time is a time.
constexpr double searchCheckInterval = 0.02;

/// The search of devices_async(): hands the devices found to the loop once it settled, waking
/// the loop that once. Made with the GIL held, then library thread.
class SearchWatch : public std::enable_shared_from_this<SearchWatch>
{
public:
	SearchWatch(LoopChannelPtr channel, std::uint64_t token) : channel_(std::move(channel)), token_(token) {}

	void start(const std::vector<std::string> &ports)
	{
		try {
			search_.emplace(registerPorts(ports));
		} catch (...) {
			finish(rethrowing(std::current_exception()));
			return;
		}
		check();
	}
	/// The loop stopped waiting: no more looks. Library thread.
	void close()
	{
		finished_ = true;
		if (timer_)
			timer_->invalidate();
	}

private:
	void check()
	{
		if (finished_)
			return;
		if (!search_->isSettled()) {
			timer_ = KXBase::Timer::scheduledTimer(searchCheckInterval, [weak = weak_from_this()](KXBase::Timer &) {
				if (auto self = weak.lock())
					self->check();
			});
			return;
		}
		finish([found = KXDeviceKit::DeviceCenter::shared().devices()] { return py::cast(sortDevices(found)); });
	}
	void finish(LoopChannel::Produce produce)
	{
		finished_ = true;
		channel_->push(token_, std::move(produce));
	}

	const LoopChannelPtr channel_;
	const std::uint64_t token_;
	std::optional<Search> search_;
	std::shared_ptr<KXBase::Timer> timer_;
	bool finished_ = false;
};

/// devices() for a loop: the devices go to the channel when the search settled; the
/// subscription ends the search's looks. GIL held.
Subscription *searchStart(LoopChannelPtr channel, std::uint64_t token, const std::optional<std::vector<std::string>> &ports)
{
	LibraryThread::shared();
	auto watch = std::make_shared<SearchWatch>(std::move(channel), token);
	KXBase::MainQueue::async([watch, ports = ports.value_or(std::vector<std::string>())] { watch->start(ports); });
	return new Subscription([watch] { watch->close(); });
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
		.def_property_readonly("_raw_values", &Device::values,
				       "Identity and attributes by name, as in kxscope's JSON info event.")
		.def("activate", &Device::activate, py::arg("timeout") = 15.0,
		     "Takes the device into PC mode and reads its attributes. Raises DeviceError, TimeoutError.")
		.def("deactivate", &Device::deactivate, py::arg("timeout") = 15.0,
		     "Gives the device back to its own controls.")
		.def("act", &Device::act, py::arg("name"), py::arg("timeout") = defaultTimeout,
		     "Performs an action in kxscope's words: act(\"goto\", 1200), act(\"zoomIn\", True); returns "
		     "once it is sent. Raises UsageError for an unknown action, a bad argument or a missing capability.")
		.def("_activate_start", &Device::activateStart)
		.def("_deactivate_start", &Device::deactivateStart)
		.def("_act_start", &Device::actStart)
		.def("_subscribe", &Device::subscribe, py::return_value_policy::take_ownership)
		.def("__repr__", &Device::repr);
	py::class_<Microscope, Device>(module, "Microscope", "A zoom microscope.")
		.def_property_readonly("fov", &Microscope::fov,
				       "The field of view at the present zoom (value, working_distance, position), or None.")
		.def("_frame_scale_record",
		     [](const Microscope &microscope, int width, const std::map<std::string, double> &factors, WaitTime timeout) {
			     return microscope.frameScale(width, factors, timeout.seconds).record();
		     })
		.def("wait_zoom_settled", &Microscope::waitZoomSettled, py::arg("timeout") = 5.0,
		     "Waits until the zoom has settled and gives its field of view (value, working_distance, "
		     "position). Raises DeviceError when inactive or without a table for the lens, TimeoutError "
		     "when the zoom still moves.");
	py::class_<Stage, Device>(module, "Stage", "A motorized stage.");

	py::class_<Devices>(module, "Devices", "What the device center found.")
		.def_readonly("microscopes", &Devices::microscopes)
		.def_readonly("stages", &Devices::stages)
		.def("__repr__", [](const Devices &devices) {
			std::string text = "<kx.Devices microscopes=[";
			for (std::size_t i = 0; i < devices.microscopes.size(); ++i)
				text += (i ? ", " : "") + devices.microscopes[i].repr();
			text += "] stages=[";
			for (std::size_t i = 0; i < devices.stages.size(); ++i)
				text += (i ? ", " : "") + devices.stages[i].repr();
			return text + "]>";
		});

	module.def("_search_start", &searchStart, py::return_value_policy::take_ownership);
	module.def("devices", &findDevices, py::arg("ports") = py::none(), py::arg("timeout") = 20.0,
		   "Starts the device center (once), adds the ports given by path as virtual serial ports and "
		   "waits until every candidate port holds a device or was given up.");
}

} // namespace kxpy
