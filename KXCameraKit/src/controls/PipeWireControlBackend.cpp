// A PipeWire camera node's controls through its PropInfo and Props parameters, over a
// connection of our own to the daemon (libpipewire on its own loop thread). The node's Props
// are followed as it reports them, so the settings in force need no round trip.
#include "ControlBackend.h"
#include "ControlNames.h"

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

constexpr std::int64_t answerTimeout = SPA_NSEC_PER_SEC;

void ensurePipeWire()
{
	static std::once_flag once;
	std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

/// A number of any of the kinds a Props value comes in.
std::optional<double> numberOf(const spa_pod *pod)
{
	if (!pod)
		return std::nullopt;
	if (spa_pod_is_choice(pod))
		pod = SPA_POD_CHOICE_CHILD(pod);
	std::int32_t i32;
	std::int64_t i64;
	float f;
	double d;
	bool b;
	if (spa_pod_get_int(pod, &i32) == 0)
		return i32;
	if (spa_pod_get_long(pod, &i64) == 0)
		return static_cast<double>(i64);
	if (spa_pod_get_float(pod, &f) == 0)
		return f;
	if (spa_pod_get_double(pod, &d) == 0)
		return d;
	if (spa_pod_get_bool(pod, &b) == 0)
		return b ? 1 : 0;
	return std::nullopt;
}

/// The control a PropInfo object describes, with its property id; nothing for one that holds no
/// number. The object comes from another process: every field is checked.
std::optional<std::pair<std::uint32_t, CameraControl>> controlOf(const spa_pod *info)
{
	if (!info || !spa_pod_is_object_type(info, SPA_TYPE_OBJECT_PropInfo))
		return std::nullopt;
	// Walked by hand: the parser's any-pod conversion refuses a choice, which the type is.
	std::optional<std::uint32_t> id;
	const char *description = nullptr;
	const char *name = nullptr;
	const spa_pod *type = nullptr;
	const spa_pod *labels = nullptr;
	const spa_pod_prop *prop;
	SPA_POD_OBJECT_FOREACH(reinterpret_cast<const spa_pod_object *>(info), prop)
	{
		std::uint32_t value;
		switch (prop->key) {
		case SPA_PROP_INFO_id:
			if (spa_pod_get_id(&prop->value, &value) == 0)
				id = value;
			break;
		case SPA_PROP_INFO_description: spa_pod_get_string(&prop->value, &description); break;
		case SPA_PROP_INFO_name: spa_pod_get_string(&prop->value, &name); break;
		case SPA_PROP_INFO_type: type = &prop->value; break;
		case SPA_PROP_INFO_labels: labels = &prop->value; break;
		default: break;
		}
	}
	if (!id || !type)
		return std::nullopt;
	CameraControl control;
	control.label = description ? description : name ? name : "";
	control.name = nameFromLabel(control.label);
	if (control.name.empty())
		return std::nullopt;
	// The choice's values: default first, then the bounds (and step) or the items.
	const spa_pod *value = type;
	std::uint32_t choice = SPA_CHOICE_None, count = 1;
	if (spa_pod_is_choice(type)) {
		choice = SPA_POD_CHOICE_TYPE(type);
		value = SPA_POD_CHOICE_CHILD(type);
		if (SPA_POD_BODY_SIZE(value) == 0)
			return std::nullopt;
		count = SPA_POD_CHOICE_N_VALUES(type);
	}
	const std::uint32_t itemSize = SPA_POD_BODY_SIZE(value);
	switch (SPA_POD_TYPE(value)) {
	case SPA_TYPE_Bool: control.kind = CameraControl::Kind::boolean; break;
	case SPA_TYPE_Int:
	case SPA_TYPE_Long: control.kind = CameraControl::Kind::integer; break;
	case SPA_TYPE_Float:
	case SPA_TYPE_Double: control.kind = CameraControl::Kind::real; break;
	default: return std::nullopt;
	}
	std::vector<double> values;
	const auto *body = static_cast<const std::uint8_t *>(SPA_POD_BODY_CONST(value));
	for (std::uint32_t i = 0; i < count && i < 256; ++i) {
		const std::uint8_t *item = body + static_cast<std::size_t>(i) * itemSize;
		switch (SPA_POD_TYPE(value)) {
		case SPA_TYPE_Bool:
		case SPA_TYPE_Int:
			if (itemSize >= sizeof(std::int32_t))
				values.push_back(*reinterpret_cast<const std::int32_t *>(item));
			break;
		case SPA_TYPE_Long:
			if (itemSize >= sizeof(std::int64_t))
				values.push_back(static_cast<double>(*reinterpret_cast<const std::int64_t *>(item)));
			break;
		case SPA_TYPE_Float:
			if (itemSize >= sizeof(float))
				values.push_back(*reinterpret_cast<const float *>(item));
			break;
		case SPA_TYPE_Double:
			if (itemSize >= sizeof(double))
				values.push_back(*reinterpret_cast<const double *>(item));
			break;
		}
	}
	if (values.empty())
		return std::nullopt;
	control.defaultValue = control.value = values[0];
	control.step = control.kind == CameraControl::Kind::real ? 0 : 1;
	if (control.kind == CameraControl::Kind::boolean) {
		control.minimum = 0;
		control.maximum = 1;
	} else if ((choice == SPA_CHOICE_Range || choice == SPA_CHOICE_Step) && values.size() >= 3) {
		control.minimum = values[1];
		control.maximum = values[2];
		if (choice == SPA_CHOICE_Step && values.size() >= 4)
			control.step = values[3];
	} else if (choice == SPA_CHOICE_Enum && values.size() >= 2) {
		control.kind = CameraControl::Kind::menu;
		control.minimum = *std::min_element(values.begin() + 1, values.end());
		control.maximum = *std::max_element(values.begin() + 1, values.end());
		for (auto it = values.begin() + 1; it != values.end(); ++it)
			control.menuItems.emplace_back(*it, std::to_string(static_cast<long long>(*it)));
	} else {
		control.minimum = control.maximum = values[0];
	}
	// Menu labels: a struct of value and text pairs.
	if (labels && spa_pod_is_struct(labels)) {
		spa_pod_parser parser;
		spa_pod_frame frame;
		spa_pod_parser_pod(&parser, labels);
		if (spa_pod_parser_push_struct(&parser, &frame) == 0) {
			control.menuItems.clear();
			for (int guard = 0; guard < 256; ++guard) {
				const spa_pod *key = spa_pod_parser_next(&parser);
				const spa_pod *text = spa_pod_parser_next(&parser);
				const char *label = nullptr;
				auto number = numberOf(key);
				if (!number || !text || spa_pod_get_string(text, &label) < 0)
					break;
				control.menuItems.emplace_back(*number, label);
			}
		}
		if (!control.menuItems.empty())
			control.kind = CameraControl::Kind::menu;
	}
	return std::pair{*id, control};
}

class PipeWireControlBackend : public CameraControls::Backend
{
public:
	~PipeWireControlBackend() override
	{
		if (loop_)
			pw_thread_loop_stop(loop_);
		if (node_) {
			spa_hook_remove(&nodeListener_);
			pw_proxy_destroy(reinterpret_cast<pw_proxy *>(node_));
		}
		if (registry_) {
			spa_hook_remove(&registryListener_);
			pw_proxy_destroy(reinterpret_cast<pw_proxy *>(registry_));
		}
		if (core_) {
			spa_hook_remove(&coreListener_);
			pw_core_disconnect(core_);
		}
		if (context_)
			pw_context_destroy(context_);
		if (loop_)
			pw_thread_loop_destroy(loop_);
	}

	std::optional<CaptureServiceError> connect(const std::string &objectSerial, const std::string &nodeName)
	{
		ensurePipeWire();
		loop_ = pw_thread_loop_new("kx-controls", nullptr);
		if (!loop_)
			return unavailable("no PipeWire loop");
		context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
		if (!context_ || pw_thread_loop_start(loop_) < 0)
			return unavailable("no PipeWire context");
		Lock lock(loop_);
		core_ = pw_context_connect(context_, nullptr, 0);
		if (!core_)
			return unavailable("the PipeWire daemon cannot be reached");
		static const pw_core_events coreEvents = [] {
			pw_core_events events{};
			events.version = PW_VERSION_CORE_EVENTS;
			events.done = [](void *data, std::uint32_t id, int seq) {
				auto &self = *static_cast<PipeWireControlBackend *>(data);
				if (id == PW_ID_CORE && seq == self.pendingSeq_) {
					self.answered_ = true;
					pw_thread_loop_signal(self.loop_, false);
				}
			};
			events.error = [](void *data, std::uint32_t id, int, int res, const char *message) {
				auto &self = *static_cast<PipeWireControlBackend *>(data);
				if (id == PW_ID_CORE || (self.nodeId_ && id == *self.nodeId_)) {
					self.lastError_ = std::string(message ? message : "") + " (" + spa_strerror(res) + ")";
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
		wantedSerial_ = objectSerial;
		wantedName_ = nodeName;
		if (!roundTrip())
			return unavailable("the PipeWire daemon does not answer");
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
		std::uint32_t ids[] = {SPA_PARAM_Props};
		pw_node_subscribe_params(node_, ids, 1);
		return std::nullopt;
	}

	KXBase::Result<std::vector<CameraControl>, CaptureServiceError> read() override
	{
		Lock lock(loop_);
		if (auto error = usable())
			return KXBase::Failure(*error);
		infos_.clear();
		order_.clear();
		collectingInfo_ = true;
		pw_node_enum_params(node_, 0, SPA_PARAM_PropInfo, 0, UINT32_MAX, nullptr);
		pw_node_enum_params(node_, 0, SPA_PARAM_Props, 0, UINT32_MAX, nullptr);
		const bool answered = roundTrip();
		collectingInfo_ = false;
		if (!answered)
			return KXBase::Failure(unavailable("the camera's PipeWire node does not answer"));
		std::vector<CameraControl> controls;
		ids_.clear();
		for (const std::uint32_t id : order_) {
			CameraControl control = infos_.at(id);
			if (auto it = values_.find(id); it != values_.end())
				control.value = it->second;
			ids_[control.name] = id;
			controls.push_back(std::move(control));
		}
		describeRelations(controls);
		return controls;
	}

	std::optional<CaptureServiceError> write(const CameraControl &control, double value) override
	{
		Lock lock(loop_);
		if (auto error = usable())
			return error;
		auto id = ids_.find(control.name);
		if (id == ids_.end())
			return CaptureServiceError(CaptureServiceError::Code::unknownControl, control.name);
		std::uint8_t storage[256];
		spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
		spa_pod_frame frame;
		spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
		spa_pod_builder_prop(&builder, id->second, 0);
		switch (typeOf(id->second)) {
		case SPA_TYPE_Bool: spa_pod_builder_bool(&builder, value != 0); break;
		case SPA_TYPE_Long: spa_pod_builder_long(&builder, static_cast<std::int64_t>(value)); break;
		case SPA_TYPE_Float: spa_pod_builder_float(&builder, static_cast<float>(value)); break;
		case SPA_TYPE_Double: spa_pod_builder_double(&builder, value); break;
		default: spa_pod_builder_int(&builder, static_cast<std::int32_t>(value)); break;
		}
		const auto *props = static_cast<const spa_pod *>(spa_pod_builder_pop(&builder, &frame));
		lastError_.clear();
		pw_node_set_param(node_, SPA_PARAM_Props, 0, props);
		// Asked for after the change, the node's Props answer once it has taken it.
		pw_node_enum_params(node_, 0, SPA_PARAM_Props, 0, UINT32_MAX, nullptr);
		if (!roundTrip())
			return unavailable("the camera's PipeWire node does not answer");
		if (!lastError_.empty())
			return CaptureServiceError(CaptureServiceError::Code::valueRejected, control.name + ": " + lastError_);
		return std::nullopt;
	}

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
		pendingSeq_ = pw_core_sync(core_, PW_ID_CORE, pendingSeq_);
		timespec deadline;
		pw_thread_loop_get_time(loop_, &deadline, answerTimeout);
		while (!answered_ && !broken_)
			if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0)
				break;
		return answered_;
	}

	/// On the loop thread.
	void onParam(std::uint32_t id, const spa_pod *param)
	{
		if (id == SPA_PARAM_PropInfo && collectingInfo_) {
			if (auto control = controlOf(param))
				if (infos_.size() < 256 && !infos_.contains(control->first)) {
					infos_.emplace(control->first, control->second);
					order_.push_back(control->first);
				}
		} else if (id == SPA_PARAM_Props && param && spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Props)) {
			const auto *object = reinterpret_cast<const spa_pod_object *>(param);
			const spa_pod_prop *prop;
			SPA_POD_OBJECT_FOREACH(object, prop)
			{
				if (auto number = numberOf(&prop->value)) {
					values_[prop->key] = *number;
					types_[prop->key] = SPA_POD_TYPE(spa_pod_is_choice(&prop->value)
										 ? SPA_POD_CHOICE_CHILD(&prop->value)
										 : &prop->value);
				}
			}
		}
	}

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
	spa_hook coreListener_{}, registryListener_{}, nodeListener_{};

	// Everything below is guarded by the loop's lock.
	std::string wantedSerial_, wantedName_;
	std::optional<std::uint32_t> serialMatch_, nameMatch_, nodeId_;
	int pendingSeq_ = 0;
	bool answered_ = false;
	bool broken_ = false;
	bool removed_ = false;
	bool collectingInfo_ = false;
	std::string lastError_;
	std::map<std::uint32_t, CameraControl> infos_;
	std::vector<std::uint32_t> order_;
	std::map<std::uint32_t, double> values_;
	std::map<std::uint32_t, std::uint32_t> types_;
	std::map<std::string, std::uint32_t> ids_;
};

} // namespace

KXBase::Result<std::unique_ptr<CameraControls::Backend>, CaptureServiceError>
makePipeWireBackend(const std::string &objectSerial, const std::string &nodeName)
{
	auto backend = std::make_unique<PipeWireControlBackend>();
	if (auto error = backend->connect(objectSerial, nodeName))
		return KXBase::Failure(*error);
	return std::unique_ptr<CameraControls::Backend>(std::move(backend));
}

} // namespace KXCameraKit::Controls
