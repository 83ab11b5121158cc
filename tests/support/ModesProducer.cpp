// A PipeWire camera node with several modes, as a camera's own node offers them: one YUY2 node
// whose consumer picks one of the sizes and frame rates given, and gets frames of that mode
// (a grey picture with a bar moving across). gst-launch's pipewiresink offers one fixed format
// only, hence this producer. With --controls the node also publishes a UVC camera's controls
// as PipeWire's V4L2 nodes do (PropInfo and Props, named by their V4L2 labels), takes changes
// of its Props, and writes each change to its output as "set LABEL=VALUE". Each format a
// consumer chooses is written as "format WIDTHxHEIGHT@NUM/DENOM". With --deliver it sends that
// many frames per second whatever the mode advertises, as a slow or long-exposing camera does.
//   kx-modes-producer [--controls] [--deliver=FPS] NODE-NAME DESCRIPTION WIDTHxHEIGHT@FPS[,FPS...]...
#include <pipewire/pipewire.h>
#include <spa/param/props.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

struct Mode {
	spa_rectangle size;
	/// The fastest first; a consumer picks one.
	std::vector<spa_fraction> rates;
};

/// One published control: an integer with a default, bounds and a step, a menu of items, or a
/// real number in a range.
struct Control {
	std::uint32_t id;
	const char *label;
	enum class Kind {
		integer,
		menu,
		real
	} kind;
	double defaultValue, minimum, maximum, step;
	double value;
};

std::vector<Control> uvcControls()
{
	using Kind = Control::Kind;
	return {
		{ SPA_PROP_START_CUSTOM + 1, "Auto Exposure", Kind::menu, 3, 1, 3, 0, 3 },
		{ SPA_PROP_START_CUSTOM + 2, "Exposure Time, Absolute", Kind::integer, 156, 1, 5000, 1, 156 },
		{ SPA_PROP_START_CUSTOM + 3, "Gain", Kind::integer, 0, 0, 255, 1, 0 },
		{ SPA_PROP_START_CUSTOM + 4, "White Balance Temperature", Kind::integer, 4600, 2800, 6500, 10, 4600 },
		{ SPA_PROP_START_CUSTOM + 5, "Contrast", Kind::real, 1, 0, 2, 0, 1 },
	};
}

const spa_pod *propInfo(spa_pod_builder &builder, const Control &control)
{
	spa_pod_frame frame;
	spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo);
	spa_pod_builder_add(&builder, SPA_PROP_INFO_id, SPA_POD_Id(control.id), SPA_PROP_INFO_description,
			    SPA_POD_String(control.label), 0);
	const auto integer = [](double v) { return static_cast<std::int32_t>(v); };
	switch (control.kind) {
	case Control::Kind::integer:
		spa_pod_builder_add(&builder, SPA_PROP_INFO_type,
				    SPA_POD_CHOICE_STEP_Int(integer(control.defaultValue), integer(control.minimum),
							    integer(control.maximum), integer(control.step)),
				    0);
		break;
	case Control::Kind::real:
		spa_pod_builder_add(&builder, SPA_PROP_INFO_type,
				    SPA_POD_CHOICE_RANGE_Float(static_cast<float>(control.defaultValue),
							       static_cast<float>(control.minimum),
							       static_cast<float>(control.maximum)),
				    0);
		break;
	case Control::Kind::menu: {
		spa_pod_builder_add(&builder, SPA_PROP_INFO_type,
				    SPA_POD_CHOICE_ENUM_Int(3, integer(control.defaultValue), 1, 3), 0);
		spa_pod_builder_prop(&builder, SPA_PROP_INFO_labels, 0);
		spa_pod_frame labels;
		spa_pod_builder_push_struct(&builder, &labels);
		spa_pod_builder_int(&builder, 1);
		spa_pod_builder_string(&builder, "Manual Mode");
		spa_pod_builder_int(&builder, 3);
		spa_pod_builder_string(&builder, "Aperture Priority Mode");
		spa_pod_builder_pop(&builder, &labels);
		break;
	}
	}
	return static_cast<const spa_pod *>(spa_pod_builder_pop(&builder, &frame));
}

const spa_pod *props(spa_pod_builder &builder, const std::vector<Control> &controls)
{
	spa_pod_frame frame;
	spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
	for (const auto &control : controls) {
		spa_pod_builder_prop(&builder, control.id, 0);
		if (control.kind == Control::Kind::real)
			spa_pod_builder_float(&builder, static_cast<float>(control.value));
		else
			spa_pod_builder_int(&builder, static_cast<std::int32_t>(control.value));
	}
	return static_cast<const spa_pod *>(spa_pod_builder_pop(&builder, &frame));
}

struct Producer {
	pw_main_loop *loop = nullptr;
	pw_stream *stream = nullptr;
	spa_source *timer = nullptr;
	spa_video_info_raw format{};
	std::uint32_t stride = 0;
	std::uint64_t frame = 0;
	std::vector<Control> controls;
	/// Frames per second really sent; zero: the chosen mode's rate.
	unsigned deliveredRate = 0;
};

/// Takes the values of a Props change that fit a control, in range.
void takeProps(Producer &producer, const spa_pod *param)
{
	if (!spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Props))
		return;
	const auto *object = reinterpret_cast<const spa_pod_object *>(param);
	const spa_pod_prop *prop;
	SPA_POD_OBJECT_FOREACH(object, prop)
	{
		for (auto &control : producer.controls) {
			if (control.id != prop->key)
				continue;
			std::int32_t integer;
			float real;
			double value;
			if (spa_pod_get_int(&prop->value, &integer) == 0)
				value = integer;
			else if (spa_pod_get_float(&prop->value, &real) == 0)
				value = real;
			else
				continue;
			if (value < control.minimum || value > control.maximum)
				continue;
			control.value = value;
			std::fprintf(stderr, "set %s=%g\n", control.label, value);
		}
	}
	std::uint8_t storage[1024];
	spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
	const spa_pod *current = props(builder, producer.controls);
	pw_stream_update_params(producer.stream, &current, 1);
}

// One EnumFormat per mode: a consumer's caps filter then chooses among fixed modes, like a
// camera's discrete sizes and intervals.
const spa_pod *enumFormat(spa_pod_builder &builder, Mode &mode)
{
	spa_pod_frame frame;
	spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
	spa_pod_builder_add(&builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
			    SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_YUY2),
			    SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&mode.size), 0);
	spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_framerate, 0);
	if (mode.rates.size() == 1) {
		spa_pod_builder_fraction(&builder, mode.rates[0].num, mode.rates[0].denom);
	} else {
		// Several rates at one size, as a camera lists its frame intervals.
		spa_pod_frame choice;
		spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Enum, 0);
		spa_pod_builder_fraction(&builder, mode.rates[0].num, mode.rates[0].denom);
		for (const auto &rate : mode.rates)
			spa_pod_builder_fraction(&builder, rate.num, rate.denom);
		spa_pod_builder_pop(&builder, &choice);
	}
	return static_cast<const spa_pod *>(spa_pod_builder_pop(&builder, &frame));
}

void onTimeout(void *data, std::uint64_t)
{
	pw_stream_trigger_process(static_cast<Producer *>(data)->stream);
}

void onProcess(void *data)
{
	auto &producer = *static_cast<Producer *>(data);
	pw_buffer *buffer = pw_stream_dequeue_buffer(producer.stream);
	if (!buffer)
		return;
	spa_data &plane = buffer->buffer->datas[0];
	if (plane.data && producer.stride > 0) {
		const std::uint32_t width = producer.format.size.width, height = producer.format.size.height;
		const std::uint32_t bytes = std::min(plane.maxsize, producer.stride * height);
		std::memset(plane.data, 0x80, bytes);
		const std::uint32_t bar = static_cast<std::uint32_t>(producer.frame * 8 % std::max(width, 1u));
		for (std::uint32_t row = 0; row < height && (row + 1) * producer.stride <= bytes; ++row)
			static_cast<std::uint8_t *>(plane.data)[row * producer.stride + bar / 2 * 4] = 0xff;
		plane.chunk->offset = 0;
		plane.chunk->size = bytes;
		plane.chunk->stride = static_cast<std::int32_t>(producer.stride);
	}
	++producer.frame;
	pw_stream_queue_buffer(producer.stream, buffer);
}

void onParamChanged(void *data, std::uint32_t id, const spa_pod *param)
{
	auto &producer = *static_cast<Producer *>(data);
	if (id == SPA_PARAM_Props && param && !producer.controls.empty()) {
		takeProps(producer, param);
		return;
	}
	if (id != SPA_PARAM_Format || !param)
		return;
	if (spa_format_video_raw_parse(param, &producer.format) < 0)
		return;
	producer.stride = producer.format.size.width * 2;
	std::fprintf(stderr, "format %ux%u@%u/%u\n", producer.format.size.width, producer.format.size.height,
		     producer.format.framerate.num, producer.format.framerate.denom);
	std::uint8_t storage[1024];
	spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
	spa_pod_frame frame;
	spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
	spa_pod_builder_add(&builder, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
			    SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
			    SPA_POD_Int(static_cast<int>(producer.stride * producer.format.size.height)),
			    SPA_PARAM_BUFFERS_stride, SPA_POD_Int(static_cast<int>(producer.stride)), 0);
	const spa_pod *buffers = static_cast<const spa_pod *>(spa_pod_builder_pop(&builder, &frame));
	pw_stream_update_params(producer.stream, &buffers, 1);
}

// The frame clock runs while a consumer streams: this node drives the graph, as a camera does.
void onStateChanged(void *data, pw_stream_state, pw_stream_state state, const char *)
{
	auto &producer = *static_cast<Producer *>(data);
	pw_loop *loop = pw_main_loop_get_loop(producer.loop);
	timespec interval{};
	if (state == PW_STREAM_STATE_STREAMING && producer.format.framerate.num > 0) {
		const long nanoseconds = producer.deliveredRate > 0
						 ? 1000000000L / producer.deliveredRate
						 : 1000000000L * producer.format.framerate.denom / producer.format.framerate.num;
		interval = { nanoseconds / 1000000000L, nanoseconds % 1000000000L };
	}
	pw_loop_update_timer(loop, producer.timer, &interval, &interval, false);
}

void onSignal(void *data, int) { pw_main_loop_quit(static_cast<Producer *>(data)->loop); }

} // namespace

int main(int argc, char **argv)
{
	bool withControls = false;
	unsigned deliveredRate = 0;
	int first = 1;
	for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
		if (std::strcmp(argv[first], "--controls") == 0)
			withControls = true;
		else if (std::sscanf(argv[first], "--deliver=%u", &deliveredRate) != 1)
			break;
	}
	if (argc < first + 3) {
		std::fprintf(stderr,
			     "usage: kx-modes-producer [--controls] [--deliver=FPS] NODE-NAME DESCRIPTION WIDTHxHEIGHT@FPS[,FPS...]...\n");
		return 2;
	}
	std::vector<Mode> modes;
	for (int i = first + 2; i < argc; ++i) {
		unsigned width = 0, height = 0, rate = 0;
		int used = 0;
		if (std::sscanf(argv[i], "%ux%u@%u%n", &width, &height, &rate, &used) != 3) {
			std::fprintf(stderr, "not a mode: %s\n", argv[i]);
			return 2;
		}
		Mode mode{ { width, height }, { { rate, 1 } } };
		// More rates of the same size: ",RATE" each.
		for (const char *rest = argv[i] + used; *rest == ',';) {
			int more = 0;
			if (std::sscanf(rest, ",%u%n", &rate, &more) != 1)
				break;
			mode.rates.push_back({ rate, 1 });
			rest += more;
		}
		modes.push_back(mode);
	}
	pw_init(&argc, &argv);
	Producer producer;
	if (withControls)
		producer.controls = uvcControls();
	producer.deliveredRate = deliveredRate;
	producer.loop = pw_main_loop_new(nullptr);
	pw_loop *loop = pw_main_loop_get_loop(producer.loop);
	pw_loop_add_signal(loop, SIGINT, onSignal, &producer);
	pw_loop_add_signal(loop, SIGTERM, onSignal, &producer);
	producer.timer = pw_loop_add_timer(loop, onTimeout, &producer);

	pw_stream_events events{};
	events.version = PW_VERSION_STREAM_EVENTS;
	events.state_changed = onStateChanged;
	events.param_changed = onParamChanged;
	events.process = onProcess;
	producer.stream = pw_stream_new_simple(
		loop, argv[first],
		pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_NODE_NAME,
				  argv[first], PW_KEY_NODE_DESCRIPTION, argv[first + 1], nullptr),
		&events, &producer);

	std::vector<std::uint8_t> storage(1024 * (modes.size() + producer.controls.size() + 1));
	spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage.data(), static_cast<std::uint32_t>(storage.size()));
	std::vector<const spa_pod *> params;
	for (auto &mode : modes)
		params.push_back(enumFormat(builder, mode));
	for (const auto &control : producer.controls)
		params.push_back(propInfo(builder, control));
	if (!producer.controls.empty())
		params.push_back(props(builder, producer.controls));
	if (pw_stream_connect(producer.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
			      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params.data(),
			      static_cast<std::uint32_t>(params.size())) < 0) {
		std::fprintf(stderr, "cannot connect the stream\n");
		return 1;
	}
	pw_main_loop_run(producer.loop);
	pw_stream_destroy(producer.stream);
	pw_main_loop_destroy(producer.loop);
	pw_deinit();
	return 0;
}
