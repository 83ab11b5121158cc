#include <KXDeviceKit/RZDevice.h>
#include <KXDeviceKit/RZDeviceDelegate.h>

#include "Log.h"

#include <KXBase/DispatchGroup.h>
#include <KXBase/MainQueue.h>
#include <KXBase/NotificationCenter.h>
#include <KXBase/Timer.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace KXDeviceKit {

namespace {

constexpr std::string_view logCategory = "RZDevice";

using Attribute = RZDevice::Attribute;
using ValueCompletion = std::function<void(std::optional<RZDevice::AttributeValue>)>;

/// Reads an attribute; the completion gets its decoded value, or nothing when the read failed
/// or did not decode. On the main queue.
void readAttribute(Attribute attribute, Connection &connection, ValueCompletion completion)
{
	sendRequestPackage(attribute, connection,
			   [attribute, completion = std::move(completion)](auto result) {
				   if (!result) {
					   Log::info(logCategory, "reading ", attribute.name(),
						     " failed: ", toString(result.error()));
					   completion(std::nullopt);
					   return;
				   }
				   completion(attribute.value(*result));
			   });
}

bool isContinuouslyPolled(Attribute attribute)
{
	return attribute == Attribute::status || attribute == Attribute::lensType;
}

double pollInterval(Attribute attribute)
{
	return isContinuouslyPolled(attribute) ? RZDevice::continuousPollInterval : RZDevice::settlingPollInterval;
}

RZDevice::Packet activationKeyPacket()
{
	return RZDevice::Packet(RZDevice::Packet::Mode::writeValue, RZDevice::Address::keyco,
				RZDevice::activationKeyCode);
}

} // namespace

class RZDevice::Private
{
public:
	/// One running updater: its pending timer and the polls in a row without change. The
	/// generation tells a restarted updater from the one it replaced, whose read may still be
	/// on its way.
	struct Updater {
		std::shared_ptr<KXBase::Timer> timer;
		int count = 0;
		std::uint64_t generation = 0;
		/// Whether a poll has changed the value since the updater started.
		bool changed = false;
		/// Whether the last poll read the value stored before it (a failed read does not).
		bool lastPollRepeated = false;
	};
	/// A caller of whenZoomSettled() and the timer of its time-out.
	struct SettleWaiter {
		std::uint64_t id;
		std::shared_ptr<KXBase::Timer> timer;
		std::function<void(std::optional<Fov>)> completion;
	};

	Private(RZDevice &q, std::string serialNumber, std::string version, Model model)
		: q(q), serialNumber(std::move(serialNumber)), version(std::move(version)), model(model)
	{
	}

	std::weak_ptr<RZDevice> weakSelf() { return std::static_pointer_cast<RZDevice>(q.shared_from_this()); }
	void readAllAttributes(ActivationCompletion completion);
	void deliverActivation(bool success, ActivationCompletion completion);
	void startUpdater(Attribute attribute);
	std::shared_ptr<KXBase::Timer> makePollTimer(Attribute attribute, std::uint64_t generation);
	void poll(Attribute attribute, std::uint64_t generation);
	void pollAnswered(Attribute attribute, std::uint64_t generation, std::optional<AttributeValue> value);
	void heartbeatReceived();
	void heartbeatTimedOut();
	void portRemoved();
	void loseActivation(std::string_view cause);
	const Status *storedStatus() const;
	bool isZoomMoving() const;
	bool isZoomSettled() const;
	void answerSettleWaiters();
	void settleTimedOut(std::uint64_t id);

	RZDevice &q;

	bool isActive = false;
	std::shared_ptr<KXBase::Timer> timeOutTimer;
	std::weak_ptr<RZDeviceDelegate> delegate;
	std::string serialNumber;
	std::string version;
	Model model;
	std::map<Attribute, AttributeValue> attributeValues;
	std::map<Attribute, Updater> updaters;
	std::uint64_t nextGeneration = 1;
	std::vector<SettleWaiter> settleWaiters;
	std::uint64_t nextSettleWaiter = 1;
	PacketDescriptorPtr heartbeatDescriptor =
		KXSerial::PacketDescriptor::withPacketData(Data{ '#', 0x0D });
	PacketDescriptorPtr captureDescriptor = KXSerial::PacketDescriptor::withPacketData(Data::fromString("#01"));
};

RZDevice::RZDevice(ConnectionPtr connection, std::string serialNumber, std::string version, Model model)
	: BaseDevice(std::move(connection)),
	  d_(std::make_unique<Private>(*this, std::move(serialNumber), std::move(version), model))
{
}

/// Stops the timers, whose blocks would find the device gone anyway. Main thread.
RZDevice::~RZDevice()
{
	for (auto &[attribute, updater] : d_->updaters)
		updater.timer->invalidate();
	for (auto &waiter : d_->settleWaiters)
		waiter.timer->invalidate();
	if (d_->timeOutTimer)
		d_->timeOutTimer->invalidate();
}

/// Any thread.
const DeviceKind &RZDevice::kind()
{
	static const DeviceKind kind{ DeviceType::RZDevice, &RZDevice::identify,
				      [](const ConnectionPtr &connection, const IdentificationInfo &info) -> BaseDevicePtr {
					      return RZDevice::make(connection, info);
				      } };
	return kind;
}

/// Both reads are queued at once, serial number first. Main thread; the completion runs on the
/// main queue once both have ended, whatever their outcome.
void RZDevice::identify(const ConnectionPtr &connection, std::function<void(IdentificationInfo)> completion)
{
	KX_ASSERT_MAIN_THREAD();
	auto info = std::make_shared<IdentificationInfo>();
	auto group = std::make_shared<KXBase::DispatchGroup>();
	for (Attribute attribute : { Attribute::serialNumber, Attribute::version }) {
		group->enter();
		readAttribute(attribute, *connection, [attribute, info, group](std::optional<AttributeValue> value) {
			if (value)
				if (const std::string *text = std::get_if<std::string>(&*value))
					(*info)[std::string(attribute.name())] = *text;
			group->leave();
		});
	}
	group->notify(KXBase::DispatchQueue::main(),
		      [info, completion = std::move(completion)] { completion(std::move(*info)); });
}

/// Any thread.
std::shared_ptr<RZDevice> RZDevice::make(ConnectionPtr connection, const IdentificationInfo &info)
{
	auto text = [&info](Attribute attribute) -> const std::string * {
		auto it = info.find(std::string(attribute.name()));
		return it == info.end() ? nullptr : std::get_if<std::string>(&it->second);
	};
	const std::string *serialNumber = text(Attribute::serialNumber);
	const std::string *version = text(Attribute::version);
	if (!serialNumber || !version)
		return nullptr;
	auto model = modelForSerialNumber(*serialNumber);
	if (!model) {
		Log::info(logCategory, "no model has the serial number ", *serialNumber);
		return nullptr;
	}
	return std::shared_ptr<RZDevice>(new RZDevice(std::move(connection), *serialNumber, *version, *model));
}

/// The model's description. Any thread.
std::string RZDevice::name() const
{
	return std::string(description(d_->model));
}

/// Any thread.
DeviceType RZDevice::deviceType() const
{
	return DeviceType::RZDevice;
}

/// Main thread.
bool RZDevice::isActive() const
{
	return d_->isActive;
}

/// Main thread.
std::weak_ptr<RZDeviceDelegate> RZDevice::delegate() const
{
	return d_->delegate;
}

/// Main thread.
void RZDevice::setDelegate(std::weak_ptr<RZDeviceDelegate> delegate)
{
	d_->delegate = std::move(delegate);
}

/// Any thread.
const std::string &RZDevice::serialNumber() const
{
	return d_->serialNumber;
}

/// Any thread.
const std::string &RZDevice::version() const
{
	return d_->version;
}

/// Any thread.
RZDevice::Model RZDevice::model() const
{
	return d_->model;
}

/// Main thread.
const std::map<RZDevice::Attribute, RZDevice::AttributeValue> &RZDevice::attributeValues() const
{
	return d_->attributeValues;
}

/// Main thread.
std::optional<RZDevice::AttributeValue> RZDevice::attributeValue(Attribute attribute) const
{
	auto it = d_->attributeValues.find(attribute);
	return it == d_->attributeValues.end() ? std::nullopt : std::optional(it->second);
}

/// Any thread.
RZDevice::Capabilities RZDevice::capabilities() const
{
	return capabilities(d_->model);
}

/// Registers the heartbeat and the capture packet, and ends the activation when the port goes
/// away. Registering again replaces the handlers. Main thread.
void RZDevice::registerDescriptors()
{
	KX_ASSERT_MAIN_THREAD();
	std::weak_ptr<RZDevice> weak = d_->weakSelf();
	connection()->setRemovalHandler([weak] {
		if (auto self = weak.lock())
			self->d_->portRemoved();
	});
	connection()->addDescriptor(d_->heartbeatDescriptor, [weak](const Data &) {
		if (auto self = weak.lock())
			self->d_->heartbeatReceived();
	});
	connection()->addDescriptor(d_->captureDescriptor, [weak](const Data &) {
		if (auto self = weak.lock())
			KXBase::NotificationCenter::defaultCenter().post(captureNotification, self);
	});
}

/// Reads status; when it is finished, reads every attribute of the model in one group, presses
/// the activation key unless the microscope is in PC mode already and starts the continuous
/// updaters. Main thread; the completion and the delegate are called on a later turn of the
/// main queue.
void RZDevice::activate(ActivationCompletion completion)
{
	KX_ASSERT_MAIN_THREAD();
	if (d_->isActive) {
		d_->deliverActivation(true, std::move(completion));
		return;
	}
	d_->attributeValues.clear();
	std::weak_ptr<RZDevice> weak = d_->weakSelf();
	readAttribute(Attribute::status, *connection(),
		      [weak, completion = std::move(completion)](std::optional<AttributeValue> value) mutable {
			      auto self = weak.lock();
			      if (!self)
				      return;
			      const Status *status = value ? std::get_if<Status>(&*value) : nullptr;
			      if (!status || !status->isFinished) {
				      Log::warning(logCategory, "activation: the status is unreadable or not finished");
				      self->d_->deliverActivation(false, std::move(completion));
				      return;
			      }
			      self->d_->readAllAttributes(std::move(completion));
		      });
}

/// Stops the updaters and the watchdog and presses the activation key, which takes the
/// microscope out of PC mode. Always succeeds. Main thread; the completion and the delegate
/// are called on a later turn of the main queue.
void RZDevice::deactivate(ActivationCompletion completion)
{
	KX_ASSERT_MAIN_THREAD();
	if (d_->isActive) {
		for (auto &[attribute, updater] : d_->updaters)
			updater.timer->invalidate();
		d_->updaters.clear();
		if (d_->timeOutTimer)
			d_->timeOutTimer->invalidate();
		d_->timeOutTimer.reset();
		connection()->sendData(activationKeyPacket().data());
		d_->attributeValues.clear();
		d_->isActive = false;
		d_->answerSettleWaiters();
	}
	std::weak_ptr<RZDevice> weak = d_->weakSelf();
	KXBase::MainQueue::async([weak, completion = std::move(completion)] {
		if (completion)
			completion(true);
		if (auto self = weak.lock())
			if (auto delegate = self->d_->delegate.lock())
				delegate->deviceDidDeactivate(*self, true);
	});
}

/// Main thread.
void RZDevice::performAction(const Action &action)
{
	KX_ASSERT_MAIN_THREAD();
	if (!d_->isActive)
		return;
	if (!action.isValid()) {
		Log::error(logCategory, "ignored ", action.description(), ": its payload does not fit the register");
		return;
	}
	sendPackage(action, *connection());
	for (Attribute attribute : action.refreshList())
		d_->startUpdater(attribute);
}

/// Step two of activate(). Main thread.
void RZDevice::Private::readAllAttributes(ActivationCompletion completion)
{
	std::vector<Attribute> attributes(allAttributes.begin(), allAttributes.end());
	if (model != Model::RZ47)
		std::erase(attributes, Attribute::ledMode);
	std::weak_ptr<RZDevice> weak = weakSelf();
	auto group = std::make_shared<KXBase::DispatchGroup>();
	for (Attribute attribute : attributes) {
		group->enter();
		readAttribute(attribute, *q.connection(), [weak, attribute, group](std::optional<AttributeValue> value) {
			if (auto self = weak.lock(); self && value)
				self->d_->attributeValues[attribute] = std::move(*value);
			group->leave();
		});
	}
	group->notify(KXBase::DispatchQueue::main(), [weak, count = attributes.size(),
						      completion = std::move(completion)]() mutable {
		auto self = weak.lock();
		if (!self)
			return;
		Private &d = *self->d_;
		auto it = d.attributeValues.find(Attribute::status);
		const Status *status = it == d.attributeValues.end() ? nullptr : std::get_if<Status>(&it->second);
		if (d.attributeValues.size() != count || !status) {
			Log::warning(logCategory, "activation: ", count - std::min(count, d.attributeValues.size()),
				     " attributes were not read");
			d.attributeValues.clear();
			d.deliverActivation(false, std::move(completion));
			return;
		}
		// The key toggles PC mode: when another activation of this device finished first, it has
		// pressed it already, and pressing it again would take the microscope out of PC mode.
		if (!status->isActive && !d.isActive)
			self->connection()->sendData(activationKeyPacket().data());
		d.startUpdater(Attribute::status);
		d.startUpdater(Attribute::lensType);
		d.isActive = true;
		Log::good(logCategory, "activated ", self->name(), " ", d.serialNumber);
		d.deliverActivation(true, std::move(completion));
	});
}

/// The completion, then the delegate, on a later turn of the main queue. The completion is owed
/// even when the device is gone by then. Main thread.
void RZDevice::Private::deliverActivation(bool success, ActivationCompletion completion)
{
	KXBase::MainQueue::async([weak = weakSelf(), success, completion = std::move(completion)] {
		if (completion)
			completion(success);
		if (auto self = weak.lock())
			if (auto delegate = self->d_->delegate.lock())
				delegate->deviceDidActivate(*self, success);
	});
}

/// Replaces the attribute's updater by a new one and polls at once, inside the call. Main thread.
void RZDevice::Private::startUpdater(Attribute attribute)
{
	if (auto it = updaters.find(attribute); it != updaters.end()) {
		it->second.timer->invalidate();
		updaters.erase(it);
	}
	const std::uint64_t generation = nextGeneration++;
	auto timer = makePollTimer(attribute, generation);
	updaters[attribute] = Updater{ timer, 0, generation };
	timer->fire();
}

/// A one-shot timer of the attribute's interval whose block polls it. Main thread.
std::shared_ptr<KXBase::Timer> RZDevice::Private::makePollTimer(Attribute attribute, std::uint64_t generation)
{
	return KXBase::Timer::make(pollInterval(attribute), [weak = weakSelf(), attribute, generation](KXBase::Timer &) {
		if (auto self = weak.lock())
			self->d_->poll(attribute, generation);
	});
}

/// One poll of a running updater. Main thread.
void RZDevice::Private::poll(Attribute attribute, std::uint64_t generation)
{
	auto it = updaters.find(attribute);
	if (it == updaters.end() || it->second.generation != generation)
		return;
	readAttribute(attribute, *q.connection(),
		      [weak = weakSelf(), attribute, generation](std::optional<AttributeValue> value) {
			      if (auto self = weak.lock())
				      self->d_->pollAnswered(attribute, generation, std::move(value));
		      });
}

/// Stores a changed value and tells the delegate, counts an unchanged poll (or a failed one),
/// and schedules the next poll an interval after this answer. A settling updater stops after
/// three polls in a row without change. Main thread.
void RZDevice::Private::pollAnswered(Attribute attribute, std::uint64_t generation, std::optional<AttributeValue> value)
{
	auto it = updaters.find(attribute);
	if (it == updaters.end() || it->second.generation != generation)
		return;
	int count = it->second.count;
	auto stored = attributeValues.find(attribute);
	it->second.lastPollRepeated = value && stored != attributeValues.end() && stored->second == *value;
	if (value && (stored == attributeValues.end() || stored->second != *value)) {
		attributeValues[attribute] = std::move(*value);
		count = 0;
		it->second.changed = true;
		if (auto observer = delegate.lock())
			observer->deviceDidUpdate(q, attribute);
		// The delegate may have deactivated the device or restarted this updater meanwhile.
		it = updaters.find(attribute);
		if (it == updaters.end() || it->second.generation != generation)
			return;
		// A zoom moved on the microscope itself: follow its position as after a goto.
		if (attribute == Attribute::status && isZoomMoving() && !updaters.contains(Attribute::position))
			startUpdater(Attribute::position);
	} else if (!isContinuouslyPolled(attribute) && ++count >= unchangedPollLimit) {
		updaters.erase(it);
		if (attribute == Attribute::position)
			answerSettleWaiters();
		return;
	}
	auto timer = makePollTimer(attribute, generation);
	it->second.timer = timer;
	it->second.count = count;
	timer->schedule();
	if (attribute == Attribute::position || attribute == Attribute::status)
		answerSettleWaiters();
}

/// The last status read, if any. Main thread.
const RZDevice::Status *RZDevice::Private::storedStatus() const
{
	const auto it = attributeValues.find(Attribute::status);
	return it == attributeValues.end() ? nullptr : std::get_if<Status>(&it->second);
}

/// Whether the last status read says the zoom motor runs. Main thread.
bool RZDevice::Private::isZoomMoving() const
{
	const Status *status = storedStatus();
	return status && status->isForwarding;
}

/// Whether the stored zoom position is where the zoom rests: the status does not say the motor
/// runs, and the update after an action has ended or has seen the position move and then read
/// it twice alike. The first polls after a goto may still read the old position before the
/// motor starts. Main thread.
bool RZDevice::Private::isZoomSettled() const
{
	if (isZoomMoving())
		return false;
	const auto it = updaters.find(Attribute::position);
	return it == updaters.end() || (it->second.changed && it->second.lastPollRepeated);
}

/// Gives the waiters the row of the settled position, or nothing once the device is inactive;
/// does nothing while the zoom moves. Main thread.
void RZDevice::Private::answerSettleWaiters()
{
	if (settleWaiters.empty() || (isActive && !isZoomSettled()))
		return;
	const std::optional<Fov> row = isActive ? q.currentFov() : std::nullopt;
	for (SettleWaiter &waiter : std::exchange(settleWaiters, {})) {
		waiter.timer->invalidate();
		KXBase::MainQueue::async([row, completion = std::move(waiter.completion)] { completion(row); });
	}
}

/// The zoom did not settle in time: that waiter gets nothing. Main thread.
void RZDevice::Private::settleTimedOut(std::uint64_t id)
{
	const auto it = std::ranges::find(settleWaiters, id, &SettleWaiter::id);
	if (it == settleWaiters.end())
		return;
	auto completion = std::move(it->completion);
	settleWaiters.erase(it);
	Log::info(logCategory, "the zoom of ", q.name(), " did not settle in time");
	completion(std::nullopt);
}

/// Main thread; the completion runs on the main queue.
void RZDevice::whenZoomSettled(double timeout, std::function<void(std::optional<Fov>)> completion)
{
	KX_ASSERT_MAIN_THREAD();
	const std::uint64_t id = d_->nextSettleWaiter++;
	auto timer = KXBase::Timer::scheduledTimer(timeout, [weak = d_->weakSelf(), id](KXBase::Timer &) {
		if (auto self = weak.lock())
			self->d_->settleTimedOut(id);
	});
	d_->settleWaiters.push_back(Private::SettleWaiter{ id, std::move(timer), std::move(completion) });
	d_->answerSettleWaiters();
}

/// Restarts the watchdog and answers the heartbeat. Ignored while inactive. Main thread.
void RZDevice::Private::heartbeatReceived()
{
	if (!isActive)
		return;
	if (timeOutTimer)
		timeOutTimer->invalidate();
	timeOutTimer = KXBase::Timer::scheduledTimer(heartbeatTimeout, [weak = weakSelf()](KXBase::Timer &) {
		if (auto self = weak.lock())
			self->d_->heartbeatTimedOut();
	});
	q.connection()->sendData(Data{ '#' });
}

/// No heartbeat for 1.2 s: a microscope that had finished starting up is lost. The updaters
/// keep running; the device is inactive until activated again. Main thread.
void RZDevice::Private::heartbeatTimedOut()
{
	timeOutTimer.reset();
	const Status *status = storedStatus();
	if (!status || !status->isFinished)
		return;
	loseActivation("heartbeat lost");
}

/// The port went away under the device. The watchdog only runs once a heartbeat came, so a
/// microscope that vanishes before its first one is lost here. Main thread.
void RZDevice::Private::portRemoved()
{
	if (!isActive)
		return;
	if (timeOutTimer)
		timeOutTimer->invalidate();
	timeOutTimer.reset();
	loseActivation("port removed");
}

/// Ends an activation that the microscope did not end: the delegate, then the error handler.
/// Main thread.
void RZDevice::Private::loseActivation(std::string_view cause)
{
	Log::warning(logCategory, cause, ": ", q.name(), " ", serialNumber);
	isActive = false;
	attributeValues.clear();
	answerSettleWaiters();
	if (auto observer = delegate.lock())
		observer->deviceDidDeactivate(q, true);
	if (auto handler = q.errorHandler())
		handler();
}

} // namespace KXDeviceKit
