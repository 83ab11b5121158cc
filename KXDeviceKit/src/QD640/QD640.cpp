#include <KXDeviceKit/QD640.h>

#include <KXDeviceKit/Package.h>
#include <KXDeviceKit/QD640Delegate.h>

#include "Log.h"
#include "QD640/QD640FrameStore.h"
#include "QD640/QD640Text.h"

#include <KXBase/DispatchGroup.h>
#include <KXBase/DispatchQueue.h>
#include <KXBase/MainQueue.h>
#include <KXBase/Semaphore.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace KXDeviceKit {

namespace {

constexpr std::string_view logCategory = "QD640";

using KXBase::MainQueue;
using Clock = std::chrono::steady_clock;

/// How long the load waits, before counting, for the main thread to handle the frames that
/// have already come in. Generous: it only matters when the main thread is late.
constexpr double frameBarrierTimeout = 1.0;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

/// Sleeps and adds the time slept to the tally.
void pace(double seconds, double &tally)
{
	const auto start = Clock::now();
	std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
	tally += secondsSince(start);
}

/// Runs the body with the device if it still exists. A work item may hold the last reference
/// for a moment; the device is a main-thread object, so that reference is let go there.
template<typename Body>
bool withDevice(const std::weak_ptr<QD640> &weak, Body &&body)
{
	auto device = weak.lock();
	if (!device)
		return false;
	body(*device);
	MainQueue::async([device = std::move(device)] {});
	return true;
}

} // namespace

const std::array<QD640Attribute, 48> QD640::activationAttributes = [] {
	using A = QD640Attribute;
	std::vector<A> list{
		A::isActive(),
		A::serialNumber(),
		A::version(),
		A::trayState(),
		A::selectedAxis(),
		A::led(),
		A::ledCorner(),
		A::ledCornerState(),
		A::exposureLevel(),
		A::lensType(),
		A::totalSegment(),
		A::currentSegment(),
		A::ledLevel(QD640Led::top),
		A::ledLevel(QD640Led::bottom),
		A::ledLevel(QD640Led::side),
	};
	for (QD640Axis axis : { QD640Axis::x, QD640Axis::y, QD640Axis::xy, QD640Axis::sens, QD640Axis::lens,
				QD640Axis::tune, QD640Axis::z }) {
		if (axis != QD640Axis::xy && axis != QD640Axis::z)
			list.push_back(A::position(axis));
		list.push_back(A::motorMode(axis));
		for (QD640MotorMode mode : allQD640MotorModes)
			list.push_back(A::speedLevel(axis, mode));
	}
	if (list.size() != 48)
		KX_FATAL("QD640::activationAttributes", "the activation list must hold 48 attributes");
	return [&]<std::size_t... I>(std::index_sequence<I...>)
	{
		return std::array<A, 48>{ list[I]... };
	}
	(std::make_index_sequence<48>{});
}();

const std::array<std::string_view, 20> QD640::exposureTexts{ "-10", "-9", "-8", "-7", "-6", "-5", "-4",
							     "-3", "-2", "-1", "AUTO", "+1", "+2", "+3",
							     "+4", "+5", "+6", "+7", "+8", "+9" };

namespace {

/// Writes RemoteConnectStatus straight to the port, without an answer. Any thread.
void setRemoteConnectStatus(Connection &connection, std::int64_t status)
{
	connection.sendData(QD640Packet(QD640Packet::Mode::rw_mode_WriteValue, QD640Packet::Type::rw_type_Variance,
					QD640Address::pc_var_Set_RemoteConnectStatus, qd640::hex8(status))
				    .data());
}

/// The report of an activation on the main queue: completion first, then the delegate. It keeps
/// the device alive until it has run, so an application that lets go of the device right after
/// asking still hears the outcome.
void reportActivation(std::shared_ptr<QD640> device, BaseDevice::ActivationCompletion completion, bool success)
{
	MainQueue::async([device = std::move(device), completion = std::move(completion), success] {
		if (completion)
			completion(success);
		if (auto delegate = device->delegate().lock())
			delegate->deviceDidActivate(*device, success);
	});
}

} // namespace

class QD640::Private
{
public:
	Private(std::string serialNumber, std::string version)
		: serialNumber(std::move(serialNumber)), version(std::move(version))
	{
	}

	static void loadAttributes(const std::weak_ptr<QD640> &weak, ActivationCompletion completion);

	std::shared_ptr<QD640Delegate> lockDelegate() const
	{
		std::lock_guard lock(delegateMutex);
		return delegate.lock();
	}

	const std::string serialNumber;
	const std::string version;
	qd640::FrameStore store;
	mutable std::mutex delegateMutex;
	std::weak_ptr<QD640Delegate> delegate;
};

/// The activation load, on a global-queue thread: every attribute read in turn, paced, then
/// the corner sweep, then the decision. Stops as soon as the device is gone.
void QD640::Private::loadAttributes(const std::weak_ptr<QD640> &weak, ActivationCompletion completion)
{
	const auto start = Clock::now();
	double waited = 0;
	for (const QD640Attribute &attribute : QD640::activationAttributes) {
		auto answered = std::make_shared<KXBase::Semaphore>();
		const bool exists = withDevice(weak, [&](QD640 &device) {
			sendRequestPackage(attribute, *device.connection(), [attribute, answered](auto result) {
				if (result)
					(void)attribute.value(*result);
				answered->signal();
			});
		});
		if (!exists)
			return;
		const auto waitStart = Clock::now();
		answered->wait(QD640::loadPace);
		waited += secondsSince(waitStart);
		pace(QD640::loadPace, waited);
	}

	// The controller answers each corner selection with the corner's state.
	for (QD640LedCorner corner : allQD640LedCorners) {
		if (!withDevice(weak, [&](QD640 &device) {
			    sendPackage(QD640Action::setLedCorner(corner), *device.connection());
		    }))
			return;
		pace(QD640::loadPace, waited);
	}

	// Frames that came in before this point are handled on the main thread, which may be
	// running late: let it catch up, so that the count below sees all of them.
	auto caughtUp = std::make_shared<KXBase::Semaphore>();
	MainQueue::async([caughtUp] { caughtUp->signal(); });
	const auto barrierStart = Clock::now();
	caughtUp->wait(frameBarrierTimeout);
	const double barrier = secondsSince(barrierStart);

	withDevice(weak, [&](QD640 &device) {
		const bool success = device.d_->store.finishLoading(QD640::activationAttributes.size(), 4);
		if (!success)
			setRemoteConnectStatus(*device.connection(), 0);
		Log::info(logCategory, device.serialNumber(), ": activation load ", success ? "succeeded" : "failed",
			  " in ", secondsSince(start), " s, of which ", waited, " s in paced waits and ", barrier,
			  " s catching up with frames");
		reportActivation(std::static_pointer_cast<QD640>(device.shared_from_this()), std::move(completion),
				 success);
	});
}

const DeviceKind &QD640::kind()
{
	static const DeviceKind kind{
		DeviceType::QD640,
		[](const ConnectionPtr &connection, std::function<void(IdentificationInfo)> completion) {
			identify(connection, std::move(completion));
		},
		[](const ConnectionPtr &connection, const IdentificationInfo &info) -> BaseDevicePtr {
			return make(connection, info);
		},
	};
	return kind;
}

/// Any thread; the completion runs on the main queue. Both reads start at once; the
/// connection runs them in order.
void QD640::identify(const ConnectionPtr &connection, std::function<void(IdentificationInfo)> completion)
{
	auto table = std::make_shared<IdentificationInfo>();
	auto group = std::make_shared<KXBase::DispatchGroup>();
	for (const auto attribute : { Attribute::serialNumber(), Attribute::version() }) {
		group->enter();
		sendRequestPackage(attribute, *connection, [attribute, table, group](auto result) {
			if (result) {
				if (auto value = attribute.value(*result))
					if (auto *text = std::get_if<std::string>(&*value))
						(*table)[attribute.description()] = *text;
			}
			group->leave();
		});
	}
	group->notify(KXBase::DispatchQueue::main(),
		      [table, completion = std::move(completion)] { completion(std::move(*table)); });
}

/// Any thread. Fails unless the table holds the serial number and version as texts.
std::shared_ptr<QD640> QD640::make(ConnectionPtr connection, const IdentificationInfo &info)
{
	const auto text = [&info](const Attribute &attribute) -> const std::string * {
		const auto it = info.find(attribute.description());
		return it == info.end() ? nullptr : std::get_if<std::string>(&it->second);
	};
	const std::string *serialNumber = text(Attribute::serialNumber());
	const std::string *version = text(Attribute::version());
	if (!serialNumber || !version)
		return nullptr;
	return std::shared_ptr<QD640>(new QD640(std::move(connection), *serialNumber, *version));
}

QD640::QD640(ConnectionPtr connection, std::string serialNumber, std::string version)
	: BaseDevice(std::move(connection)),
	  d_(std::make_shared<Private>(std::move(serialNumber), std::move(version)))
{
}

QD640::~QD640() = default;

std::string QD640::name() const { return "QD640"; }

DeviceType QD640::deviceType() const { return DeviceType::QD640; }

/// Any thread.
bool QD640::isActive() const { return d_->store.isActive(); }

/// Main thread. Listens for every frame; answers to the device's own reads come here too, and
/// this is where the values are stored.
void QD640::registerDescriptors()
{
	KX_ASSERT_MAIN_THREAD();
	connection()->addDescriptor(QD640Packet::frameDescriptor(),
				    [weak = std::weak_ptr(std::static_pointer_cast<QD640>(shared_from_this()))](
					    const Data &frame) {
					    auto device = weak.lock();
					    if (!device)
						    return;
					    const auto update = device->d_->store.handleFrame(frame);
					    if (!update || !update->wasActive)
						    return;
					    MainQueue::async([weak, attribute = update->attribute] {
						    auto device = weak.lock();
						    if (!device)
							    return;
						    if (auto delegate = device->d_->lockDelegate())
							    delegate->deviceDidUpdate(*device, attribute);
					    });
				    });
}

/// Any thread; the report comes on the main queue. An active device reports true at once; a
/// call while a load runs is refused with false, so that two loads never share the tables.
void QD640::activate(ActivationCompletion completion)
{
	auto self = std::static_pointer_cast<QD640>(shared_from_this());
	switch (d_->store.beginLoading()) {
	case qd640::FrameStore::LoadStart::alreadyActive:
		reportActivation(std::move(self), std::move(completion), true);
		return;
	case qd640::FrameStore::LoadStart::alreadyLoading:
		Log::warning(logCategory, serialNumber(), ": activate() refused, a load is running");
		reportActivation(std::move(self), std::move(completion), false);
		return;
	case qd640::FrameStore::LoadStart::started:
		break;
	}
	setRemoteConnectStatus(*connection(), 1);
	// The load holds the device weakly: releasing the device while it loads ends the load.
	KXBase::DispatchQueue::global().async(
		[weak = std::weak_ptr(self), completion = std::move(completion)]() mutable {
			Private::loadAttributes(weak, std::move(completion));
		});
}

/// Any thread; the report comes on the main queue and is always true. During a load it makes
/// that activation fail, instead of letting the device turn active after it was deactivated.
void QD640::deactivate(ActivationCompletion completion)
{
	switch (d_->store.deactivate()) {
	case qd640::FrameStore::Deactivation::wasActive:
		setRemoteConnectStatus(*connection(), 0);
		break;
	case qd640::FrameStore::Deactivation::cancelledLoad:
		// The load then ends as a failed activation, which writes RemoteConnectStatus 0 itself.
		Log::info(logCategory, serialNumber(), ": deactivated while loading; the activation will fail");
		break;
	case qd640::FrameStore::Deactivation::wasInactive:
		break;
	}
	// Scheduled in every case: the report keeps the device alive until it has run, even when
	// the application lets go of the device right after asking.
	MainQueue::async([device = std::static_pointer_cast<QD640>(shared_from_this()), completion = std::move(completion)] {
		if (completion)
			completion(true);
		if (auto delegate = device->d_->lockDelegate())
			delegate->deviceDidDeactivate(*device, true);
	});
}

/// Any thread. Written straight to the port, without pause or answer.
void QD640::performAction(const Action &action)
{
	if (!d_->store.isActive())
		return;
	sendPackage(action, *connection());
}

/// Thread-safe.
std::weak_ptr<QD640Delegate> QD640::delegate() const
{
	std::lock_guard lock(d_->delegateMutex);
	return d_->delegate;
}

/// Thread-safe.
void QD640::setDelegate(std::weak_ptr<QD640Delegate> delegate)
{
	std::lock_guard lock(d_->delegateMutex);
	d_->delegate = std::move(delegate);
}

const std::string &QD640::serialNumber() const { return d_->serialNumber; }

const std::string &QD640::version() const { return d_->version; }

/// Thread-safe: a snapshot.
std::map<QD640Attribute, QD640::AttributeValue> QD640::attributeValues() const { return d_->store.values(); }

/// Thread-safe.
std::optional<QD640::AttributeValue> QD640::attributeValue(Attribute attribute) const
{
	return d_->store.value(attribute);
}

/// Thread-safe: a snapshot.
std::map<QD640LedCorner, bool> QD640::leftCornerStatus() const { return d_->store.corners(); }

/// Thread-safe.
std::optional<std::string_view> QD640::exposureLevelString() const
{
	const auto value = d_->store.value(Attribute::exposureLevel());
	const auto *level = value ? std::get_if<std::int64_t>(&*value) : nullptr;
	return level ? exposureText(*level) : std::nullopt;
}

std::optional<std::string_view> QD640::exposureText(std::int64_t level)
{
	if (level < 0 || level >= static_cast<std::int64_t>(exposureTexts.size()))
		return std::nullopt;
	return exposureTexts[static_cast<std::size_t>(level)];
}

} // namespace KXDeviceKit
