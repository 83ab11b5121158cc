// A PipeWire camera node's controls through its PropInfo and Props parameters, over a
// connection of our own to the daemon (libpipewire on its own loop thread). The node's Props
// are followed as it reports them, so the settings in force need no round trip.
#include "ControlBackend.h"
#include "ControlNames.h"
#include "PipeWireControlInfo.h"

// libpipewire's and SPA's macros are GNU statement expressions, which clang's pedantic mode flags.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-statement-expression-from-macro-expansion"
#endif

#include <pipewire/pipewire.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace KXCameraKit::Controls {

namespace {

// Bounds one wait, not one call: a confirmed write() may wait for the sync and then again for the
// node's report, so it can take about two seconds.
constexpr std::int64_t answerTimeout = SPA_NSEC_PER_SEC;

void ensurePipeWire()
{
	// Backends may be made on several threads at once: call_once lets one of them initialise the
	// library and holds the others until that is finished.
	static std::once_flag once;
	std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Two threads meet here. Callers enter through connect(), read(), write() and settingsInForce(),
// which hold the loop's lock; the loop thread runs the event callbacks under the same lock and
// leaves its findings in the fields below. A caller that needs an answer waits in roundTrip(),
// which gives the lock up meanwhile. connect() must have succeeded before the other calls, and
// read() must have run before write() can resolve a name.
class PipeWireControlBackend : public CameraControls::Backend
{
public:
	~PipeWireControlBackend() override
	{
		// Stopping joins the loop thread, so the rest runs without the lock and no callback can
		// meet a half-destroyed object. A connect() that failed midway leaves later pointers null,
		// hence the test before each step.
		if (loop_)
			pw_thread_loop_stop(loop_);
		if (node_) {
			// The hook is a member of this object linked into the proxy's listener list, so it is
			// unlinked while the proxy still exists.
			spa_hook_remove(&nodeListener_);
			pw_proxy_destroy(reinterpret_cast<pw_proxy *>(node_));
		}
		if (registry_) {
			spa_hook_remove(&registryListener_);
			pw_proxy_destroy(reinterpret_cast<pw_proxy *>(registry_));
		}
		// Disconnecting destroys the proxies still attached to the core, so the node and the
		// registry have to be gone by now; otherwise they would be destroyed twice.
		if (core_) {
			spa_hook_remove(&coreListener_);
			pw_core_disconnect(core_);
		}
		if (context_)
			pw_context_destroy(context_);
		if (loop_)
			pw_thread_loop_destroy(loop_);
	}

	// Gives nothing on success. After an error the object holds whatever was built so far and is
	// fit only for destruction, which releases it.
	std::optional<CaptureServiceError> connect(const std::string &objectSerial, const std::string &nodeName)
	{
		ensurePipeWire();
		loop_ = pw_thread_loop_new("kx-controls", nullptr);
		if (!loop_)
			return unavailable("no PipeWire loop");
		context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
		if (!context_ || pw_thread_loop_start(loop_) < 0)
			return unavailable("no PipeWire context");
		// The loop thread is running from here on, so the core and its proxies are touched under
		// the lock. It is held to the end of the function: events are handled just while
		// roundTrip() waits.
		Lock lock(loop_);
		core_ = pw_context_connect(context_, nullptr, 0);
		if (!core_)
			return unavailable("the PipeWire daemon cannot be reached");
		// The library keeps a pointer to the table of callbacks, not a copy, so the table must
		// outlive the listener. Being static it serves all instances; each finds itself through
		// the data pointer.
		static const pw_core_events coreEvents = [] {
			pw_core_events events{};
			events.version = PW_VERSION_CORE_EVENTS;
			events.done = [](void *data, std::uint32_t id, int seq) {
				auto &self = *static_cast<PipeWireControlBackend *>(data);
				// The sequence number tells the current sync from an earlier one that timed out: a
				// late answer to that one must not end this wait.
				if (id == PW_ID_CORE && seq == self.pendingSeq_) {
					self.answered_ = true;
					pw_thread_loop_signal(self.loop_, false);
				}
			};
			events.error = [](void *data, std::uint32_t id, int, int res, const char *message) {
				auto &self = *static_cast<PipeWireControlBackend *>(data);
				if (id == PW_ID_CORE || (self.nodeId_ && id == *self.nodeId_)) {
					self.lastError_ = std::string(message ? message : "") + " (" + spa_strerror(res) + ")";
					// A broken pipe on the core is final: broken_ is never cleared, so usable()
					// refuses later reads and writes. Other errors just leave their text and wake
					// the waiter, which checks its condition again.
					if (id == PW_ID_CORE && res == -EPIPE)
						self.broken_ = true;
					pw_thread_loop_signal(self.loop_, false);
				}
			};
			return events;
		}();
		pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
		registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
		static const pw_registry_events registryEvents = [] {
			pw_registry_events events{};
			events.version = PW_VERSION_REGISTRY_EVENTS;
			events.global = [](void *data, std::uint32_t id, std::uint32_t, const char *type, std::uint32_t,
					   const spa_dict *props) {
				auto &self = *static_cast<PipeWireControlBackend *>(data);
				if (!type || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || !props)
					return;
				const char *serial = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL);
				const char *name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
				// Several nodes may carry the same name, so the first one seen is kept as the
				// name's match.
				if (!self.wantedSerial_.empty() && serial && self.wantedSerial_ == serial)
					self.serialMatch_ = id;
				else if (!self.wantedName_.empty() && name && self.wantedName_ == name && !self.nameMatch_)
					self.nameMatch_ = id;
			};
			events.global_remove = [](void *data, std::uint32_t id) {
				auto &self = *static_cast<PipeWireControlBackend *>(data);
				if (self.nodeId_ && *self.nodeId_ == id)
					self.removed_ = true;
			};
			return events;
		}();
		pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
		// Setting these after the listener is added is early enough: the lock has been held
		// throughout, so no global can have been handled yet.
		wantedSerial_ = objectSerial;
		wantedName_ = nodeName;
		// The daemon announces the existing globals before it answers a sync sent after the
		// registry request, so after this wait the matches are complete.
		if (!roundTrip())
			return unavailable("the PipeWire daemon does not answer");
		// The serial decides whenever it matched, even if a node of the wanted name was announced
		// earlier; the name is the fallback.
		nodeId_ = serialMatch_ ? serialMatch_ : nameMatch_;
		if (!nodeId_)
			return unavailable("the camera's PipeWire node is gone");
		node_ = static_cast<pw_node *>(pw_registry_bind(registry_, *nodeId_, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
		if (!node_)
			return unavailable("the camera's PipeWire node cannot be bound");
		static const pw_node_events nodeEvents = [] {
			pw_node_events events{};
			events.version = PW_VERSION_NODE_EVENTS;
			events.param = [](void *data, int, std::uint32_t id, std::uint32_t, std::uint32_t, const spa_pod *param) {
				static_cast<PipeWireControlBackend *>(data)->onParam(id, param);
			};
			return events;
		}();
		pw_node_add_listener(node_, &nodeListener_, &nodeEvents, this);
		// Props as the node reports them from now on, so the settings in force need no request.
		std::uint32_t ids[] = { SPA_PARAM_Props };
		pw_node_subscribe_params(node_, ids, 1);
		return std::nullopt;
	}

	// Sends both enumerations and then one sync, and lets onParam() collect the answers while
	// roundTrip() waits. values_ is not cleared, since the subscription keeps it up to date. On a
	// timeout ids_ still has the names of the last successful read.
	KXBase::Result<std::vector<CameraControl>, CaptureServiceError> read() override
	{
		Lock lock(loop_);
		if (auto error = usable())
			return KXBase::Failure(*error);
		infos_.clear();
		order_.clear();
		// PropInfo is taken in just during this call; an answer that comes after the wait has
		// ended is dropped.
		collectingInfo_ = true;
		pw_node_enum_params(node_, 0, SPA_PARAM_PropInfo, 0, UINT32_MAX, nullptr);
		pw_node_enum_params(node_, 0, SPA_PARAM_Props, 0, UINT32_MAX, nullptr);
		const bool answered = roundTrip();
		collectingInfo_ = false;
		if (!answered)
			return KXBase::Failure(unavailable("the camera's PipeWire node does not answer"));
		std::vector<CameraControl> controls;
		ids_.clear();
		// order_ keeps the sequence in which the node described its controls; walking infos_ would
		// sort them by property id.
		for (const std::uint32_t id : order_) {
			CameraControl control = infos_.at(id);
			// The description carries the default as its value; what the node reported in Props
			// replaces it.
			if (auto it = values_.find(id); it != values_.end())
				control.value = it->second;
			ids_[control.name] = id;
			controls.push_back(std::move(control));
		}
		describeRelations(controls);
		return controls;
	}

	// Nothing returned means no error was found; unconfirmed, it means no more than that the
	// change was handed to the connection. Names resolve through the last read(), so without one
	// each name is unknown.
	std::optional<CaptureServiceError> write(const CameraControl &control, double value, bool confirmed) override
	{
		Lock lock(loop_);
		if (auto error = usable())
			return error;
		auto id = ids_.find(control.name);
		if (id == ids_.end())
			return CaptureServiceError(CaptureServiceError::Code::unknownControl, control.name);
		// One property needs 40 bytes at most: 8 for the pod header, 8 for the object's type and
		// id, 8 for key and flags, and 16 for a padded value with its header.
		std::uint8_t storage[256];
		spa_pod_builder builder{};
		spa_pod_builder_init(&builder, storage, sizeof storage);
		spa_pod_frame frame;
		spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
		spa_pod_builder_prop(&builder, id->second, 0);
		// The value goes out in the pod type the node itself last used for this property. Integer
		// types cut the fraction: 1.9 is sent as 1.
		switch (typeOf(id->second)) {
		case SPA_TYPE_Bool: spa_pod_builder_bool(&builder, value != 0); break;
		case SPA_TYPE_Long: spa_pod_builder_long(&builder, static_cast<std::int64_t>(value)); break;
		case SPA_TYPE_Float: spa_pod_builder_float(&builder, static_cast<float>(value)); break;
		case SPA_TYPE_Double: spa_pod_builder_double(&builder, value); break;
		default: spa_pod_builder_int(&builder, static_cast<std::int32_t>(value)); break;
		}
		const auto *props = static_cast<const spa_pod *>(spa_pod_builder_pop(&builder, &frame));
		lastError_.clear();
		// Counted before the request and under the lock, so a report that answers this change
		// cannot be missed. Any Props report ends the wait below, also one caused by something
		// else.
		const std::uint64_t reportsBefore = propsReports_;
		pw_node_set_param(node_, SPA_PARAM_Props, 0, props);
		// Unconfirmed, the change leaves with the loop's next flush, long before a stream that
		// the session starts after this call has asked the node for a format. Nothing is waited
		// for: the daemon holds back this connection's later requests until the node's owner has
		// taken the change, so a frozen producer would hold every wait up to its bound.
		if (!confirmed)
			return std::nullopt;
		if (!roundTrip())
			return unavailable("the camera's PipeWire node does not answer");
		if (!lastError_.empty())
			return CaptureServiceError(CaptureServiceError::Code::valueRejected, control.name + ": " + lastError_);
		// The daemon answers Props from what the node last reported: the node's own report of
		// the change, which comes through the subscription, is the confirmation.
		timespec deadline;
		// One absolute deadline for the whole loop: wake-ups for other reasons do not prolong the
		// wait.
		pw_thread_loop_get_time(loop_, &deadline, answerTimeout);
		while (propsReports_ == reportsBefore && !broken_ && !removed_)
			if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0)
				break;
		// Running out of time here is not reported as an error: the daemon has already answered
		// the sync, and a late report still reaches values_ through onParam().
		return std::nullopt;
	}

	// Sends no request and waits for no answer: the descriptions come from the last read(), the
	// values from the latest reports. Before the first read() the list is empty.
	CaptureSettings settingsInForce() override
	{
		Lock lock(loop_);
		std::vector<CameraControl> controls;
		for (const auto &[id, info] : infos_) {
			CameraControl control = info;
			if (auto it = values_.find(id); it != values_.end())
				control.value = it->second;
			controls.push_back(std::move(control));
		}
		return CaptureSettings::from(controls);
	}

private:
	/// The loop's lock for the scope: the loop thread runs the events under it.
	struct Lock {
		explicit Lock(pw_thread_loop *loop) : loop(loop) { pw_thread_loop_lock(loop); }
		~Lock() { pw_thread_loop_unlock(loop); }
		pw_thread_loop *loop;
	};

	static CaptureServiceError unavailable(const std::string &why)
	{
		return CaptureServiceError(CaptureServiceError::Code::deviceNotAvailable, why);
	}

	// Call it under the loop's lock. Neither flag is ever reset, so a backend that has become
	// unusable stays so and a new one has to be made.
	std::optional<CaptureServiceError> usable() const
	{
		if (broken_)
			return unavailable("the connection to the PipeWire daemon broke");
		if (removed_)
			return unavailable("the camera's PipeWire node is gone");
		return std::nullopt;
	}

	/// Under the loop's lock: waits until the daemon has answered everything asked before.
	bool roundTrip()
	{
		answered_ = false;
		// The lock is still held, so the answer cannot be handled before its sequence number is
		// stored here.
		pendingSeq_ = pw_core_sync(core_, PW_ID_CORE, pendingSeq_);
		timespec deadline;
		pw_thread_loop_get_time(loop_, &deadline, answerTimeout);
		// The timed wait releases the lock while it sleeps, which is what lets the loop thread run
		// the callbacks. Props reports and errors signal too, so the condition is tested again
		// after each wake-up.
		while (!answered_ && !broken_)
			if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0)
				break;
		return answered_;
	}

	/// On the loop thread.
	void onParam(std::uint32_t id, const spa_pod *param)
	{
		if (id == SPA_PARAM_PropInfo && collectingInfo_) {
			// The descriptions come from another process: their number is capped at 256, and the
			// first one for an id stands, which keeps order_ free of duplicates.
			if (auto control = controlOf(param))
				if (infos_.size() < 256 && !infos_.contains(control->first)) {
					infos_.emplace(control->first, control->second);
					order_.push_back(control->first);
				}
		} else if (id == SPA_PARAM_Props) {
			// Merged, not replaced: a report that carries just the changed property leaves the
			// other known values in place.
			for (const auto &[key, value, type] : propValuesOf(param)) {
				values_[key] = value;
				types_[key] = type;
			}
			++propsReports_;
			pw_thread_loop_signal(loop_, false);
		}
	}

	// A property that no report has carried yet is taken for an Int.
	std::uint32_t typeOf(std::uint32_t id) const
	{
		auto it = types_.find(id);
		return it == types_.end() ? static_cast<std::uint32_t>(SPA_TYPE_Int) : it->second;
	}

	pw_thread_loop *loop_ = nullptr;
	pw_context *context_ = nullptr;
	pw_core *core_ = nullptr;
	pw_registry *registry_ = nullptr;
	pw_node *node_ = nullptr;
	// Linked into the library's lists by address, so the object must not move once connect() has
	// added them.
	spa_hook coreListener_{}, registryListener_{}, nodeListener_{};

	// Everything below is guarded by the loop's lock.
	std::string wantedSerial_, wantedName_;
	std::optional<std::uint32_t> serialMatch_, nameMatch_, nodeId_;
	int pendingSeq_ = 0;
	bool answered_ = false;
	bool broken_ = false;
	bool removed_ = false;
	bool collectingInfo_ = false;
	/// Props the node reported, by subscription or when asked.
	std::uint64_t propsReports_ = 0;
	std::string lastError_;
	std::map<std::uint32_t, CameraControl> infos_;
	std::vector<std::uint32_t> order_;
	// The latest reported numbers by property id; infos_ holds the descriptions, whose own value
	// is the default.
	std::map<std::uint32_t, double> values_;
	std::map<std::uint32_t, std::uint32_t> types_;
	std::map<std::string, std::uint32_t> ids_;
};

} // namespace

KXBase::Result<std::unique_ptr<CameraControls::Backend>, CaptureServiceError>
makePipeWireBackend(const std::string &objectSerial, const std::string &nodeName)
{
	// Created on the heap before connecting because the listeners keep its address. If connect()
	// fails, leaving the function destroys it and with it the partial connection.
	auto backend = std::make_unique<PipeWireControlBackend>();
	if (auto error = backend->connect(objectSerial, nodeName))
		return KXBase::Failure(*error);
	return std::unique_ptr<CameraControls::Backend>(std::move(backend));
}

} // namespace KXCameraKit::Controls
