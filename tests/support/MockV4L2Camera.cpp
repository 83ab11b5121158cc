/*
 * Plays V4L2 cameras to the process under test, through umockdev's simulated device tree and ioctl
 * hook. Plugging in a camera describes its device, attaches a handler to its node and then
 * announces it by a uevent. From then on each ioctl reaches handleIoctl, which fetches the
 * caller's argument, has answer fill it in and completes the call with a result and an errno.
 * Controls are shared with the test under each handler's mutex, and one atomic busy flag serves
 * all cameras. Handlers outlive the removal of their camera, so its control values can still be
 * read.
 */
#include "MockV4L2Camera.h"

#include "UdevTestbed.h"

#include <umockdev.h>

#include <linux/videodev2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace KXCameraKit::Testing {

namespace {

// Fills a fixed-size kernel text field, cutting what does not fit and leaving a terminating zero:
// a 16-byte field takes 15 characters. T must deduce to an array, as sizeof gives the field's
// capacity.
template<typename T>
void copyText(T &field, const std::string &text)
{
	std::memset(field, 0, sizeof field);
	std::memcpy(field, text.data(), std::min(text.size(), sizeof field - 1));
}

// One control with its range and present value. A governor of 0 means that nothing governs it.
struct MockControl {
	std::uint32_t id;
	std::uint32_t type;
	const char *name;
	std::int64_t minimum, maximum, step, defaultValue;
	std::int64_t value;
	/// The automatic mode that governs it, and the mode's value that hands it to the user.
	std::uint32_t governor = 0;
	std::int64_t manualWhen = 0;
};

/// A UVC camera's usual controls at their defaults.
std::vector<MockControl> uvcControls()
{
	return {
		{ V4L2_CID_BRIGHTNESS, V4L2_CTRL_TYPE_INTEGER, "Brightness", -64, 64, 1, 0, 0 },
		{ V4L2_CID_EXPOSURE_AUTO, V4L2_CTRL_TYPE_MENU, "Auto Exposure", 0, 3, 1, 3, 3 },
		{ V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_CTRL_TYPE_INTEGER, "Exposure Time, Absolute", 1, 5000, 1, 156, 156,
		  V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL },
		{ V4L2_CID_GAIN, V4L2_CTRL_TYPE_INTEGER, "Gain", 0, 255, 1, 0, 0 },
		{ V4L2_CID_AUTO_WHITE_BALANCE, V4L2_CTRL_TYPE_BOOLEAN, "White Balance, Automatic", 0, 1, 1, 1, 1 },
		{ V4L2_CID_WHITE_BALANCE_TEMPERATURE, V4L2_CTRL_TYPE_INTEGER, "White Balance Temperature", 2800, 6500, 10,
		  4600, 4600, V4L2_CID_AUTO_WHITE_BALANCE, 0 },
	};
}

/// One camera's ioctl handler. Runs on the testbed's worker thread; the controls are also read
/// by the test.
struct Handler {
	MockV4L2Cameras::Camera camera;
	const std::atomic<bool> *busy = nullptr;
	UMockdevIoctlBase *base = nullptr;
	v4l2_pix_format current{};
	std::uint32_t rate = 0;
	mutable std::mutex mutex;
	std::vector<MockControl> controls = uvcControls();
};

// Takes no lock itself; callers in this file hold the handler's mutex, which is not recursive.
MockControl *findControl(Handler &h, std::uint32_t id)
{
	for (auto &control : h.controls)
		if (control.id == id)
			return &control;
	return nullptr;
}

bool isInactive(Handler &h, const MockControl &control)
{
	if (!control.governor)
		return false;
	const MockControl *governor = findControl(h, control.governor);
	// At the defaults the auto exposure mode is 3 and manualWhen is V4L2_EXPOSURE_MANUAL, 1, so
	// the exposure time is inactive until the mode is set to 1.
	return governor && governor->value != control.manualWhen;
}

// UVC's auto exposure menu offers manual and aperture priority only.
bool isMenuItem(const MockControl &control, std::int64_t index)
{
	return control.id != V4L2_CID_EXPOSURE_AUTO || index == V4L2_EXPOSURE_MANUAL ||
	       index == V4L2_EXPOSURE_APERTURE_PRIORITY;
}

// Expects an index that isMenuItem accepted, as any value but manual gets the second label.
const char *menuLabel(std::int64_t index)
{
	return index == V4L2_EXPOSURE_MANUAL ? "Manual Mode" : "Aperture Priority Mode";
}

int queryControl(Handler &h, v4l2_query_ext_ctrl &query)
{
	// The flags travel inside the id and are stripped before comparing. With NEXT_CTRL the caller
	// asks for the control after this id, otherwise for exactly this one.
	const bool next = query.id & V4L2_CTRL_FLAG_NEXT_CTRL;
	const std::uint32_t id = query.id & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
	const MockControl *found = nullptr;
	// The table is not sorted by id, so the next control is the smallest id above the given one.
	// Brightness is thus followed by automatic white balance, though exposure comes second in the
	// table. When no id is larger, the EINVAL below ends the caller's enumeration.
	for (const auto &control : h.controls)
		if (next ? control.id > id && (!found || control.id < found->id) : control.id == id)
			found = &control;
	if (!found)
		return EINVAL;
	// Clears the request only now that its id has been read. The id returned carries no flags, so
	// the caller can add NEXT_CTRL to it and go on.
	query = {};
	query.id = found->id;
	query.type = found->type;
	copyText(query.name, found->name);
	query.minimum = found->minimum;
	query.maximum = found->maximum;
	query.step = static_cast<std::uint64_t>(found->step);
	query.default_value = found->defaultValue;
	query.flags = isInactive(h, *found) ? V4L2_CTRL_FLAG_INACTIVE : 0;
	query.elem_size = 4;
	query.elems = 1;
	return 0;
}

/// G_EXT_CTRLS and S_EXT_CTRLS: the argument's array of controls lives in the caller's memory too.
int extendedControls(Handler &h, unsigned long request, UMockdevIoctlData *argument)
{
	auto &list = *reinterpret_cast<v4l2_ext_controls *>(argument->data);
	// An empty list succeeds before its pointer is looked at.
	if (list.count == 0)
		return 0;
	// Bounds the size of the array fetched from the caller below.
	if (list.count > 64)
		return EINVAL;
	GError *error = nullptr;
	// The list holds just a pointer valid in the caller's process. Resolving it at its offset in
	// the struct gives a local array that can be read and written.
	UMockdevIoctlData *array = umockdev_ioctl_data_resolve(argument, offsetof(v4l2_ext_controls, controls),
							       list.count * sizeof(v4l2_ext_control), &error);
	if (!array) {
		g_clear_error(&error);
		return EFAULT;
	}
	auto *items = reinterpret_cast<v4l2_ext_control *>(array->data);
	for (std::uint32_t i = 0; i < list.count; ++i) {
		MockControl *control = findControl(h, items[i].id);
		// Set before the checks, so on failure it names the item that was refused.
		list.error_idx = i;
		if (!control)
			return EINVAL;
		if (request == VIDIOC_G_EXT_CTRLS) {
			items[i].value = static_cast<std::int32_t>(control->value);
			continue;
		}
		const std::int64_t value = items[i].value;
		// Range and menu come before the inactive check, so a bad value for an inactive control
		// gives ERANGE, not EACCES. Exposure modes 0 and 2 lie within 0 to 3 but are refused as
		// menu items.
		if (value < control->minimum || value > control->maximum ||
		    (control->type == V4L2_CTRL_TYPE_MENU && !isMenuItem(*control, value)))
			return ERANGE;
		if (isInactive(h, *control))
			return EACCES;
		// Takes effect at once, so order within a list counts: manual mode followed by an exposure
		// time succeeds in one call, while the reverse order fails with EACCES. Items before a
		// refused one keep their new values.
		control->value = value;
	}
	return 0;
}

// Needs an exact match of format and size. The pointer leads into the handler's own camera, and is
// null when there is no such mode.
const MockV4L2Cameras::Mode *findMode(const Handler &h, std::uint32_t fourcc, std::uint32_t width, std::uint32_t height)
{
	for (const auto &mode : h.camera.modes)
		if (mode.fourcc == fourcc && mode.width == width && mode.height == height)
			return &mode;
	return nullptr;
}

// Lists each pixel format once, in the order of first appearance, so that an index means the same
// format in every ENUM_FMT call.
std::vector<std::uint32_t> fourccs(const Handler &h)
{
	std::vector<std::uint32_t> list;
	for (const auto &mode : h.camera.modes)
		if (std::find(list.begin(), list.end(), mode.fourcc) == list.end())
			list.push_back(mode.fourcc);
	return list;
}

void describe(v4l2_pix_format &pix, const MockV4L2Cameras::Mode &mode)
{
	pix.width = mode.width;
	pix.height = mode.height;
	pix.pixelformat = mode.fourcc;
	pix.field = V4L2_FIELD_NONE;
	const bool packed = mode.fourcc == V4L2_PIX_FMT_YUYV;
	// YUYV takes two bytes a pixel: 640 by 480 gives lines of 1280 bytes and an image of 614400.
	// Other formats are treated as compressed, with no line length and one byte a pixel, here
	// 307200, as the buffer size.
	pix.bytesperline = packed ? mode.width * 2 : 0;
	pix.sizeimage = packed ? mode.width * mode.height * 2 : mode.width * mode.height;
	pix.colorspace = V4L2_COLORSPACE_SRGB;
}

/// Answers the request into the argument; the errno, 0 when it succeeded.
int answer(Handler &h, unsigned long request, UMockdevIoctlData *data)
{
	void *argument = data->data;
	switch (request) {
	case VIDIOC_QUERY_EXT_CTRL: {
		// The test may read control values while this thread answers, so every control request
		// holds the mutex for its whole length.
		std::lock_guard lock(h.mutex);
		return queryControl(h, *static_cast<v4l2_query_ext_ctrl *>(argument));
	}
	case VIDIOC_QUERYMENU: {
		std::lock_guard lock(h.mutex);
		auto &item = *static_cast<v4l2_querymenu *>(argument);
		const MockControl *control = findControl(h, item.id);
		// The index must be within the range and also be an offered item; callers walk the range
		// and skip indices that give EINVAL.
		if (!control || control->type != V4L2_CTRL_TYPE_MENU || item.index < control->minimum ||
		    item.index > control->maximum || !isMenuItem(*control, item.index))
			return EINVAL;
		// The name lies in a packed union: written byte by byte.
		const std::string label = menuLabel(item.index);
		std::uint8_t name[sizeof item.name]{};
		std::memcpy(name, label.data(), std::min(label.size(), sizeof name - 1));
		std::memcpy(reinterpret_cast<std::uint8_t *>(&item) + offsetof(v4l2_querymenu, name), name, sizeof name);
		return 0;
	}
	case VIDIOC_G_EXT_CTRLS:
	case VIDIOC_S_EXT_CTRLS: {
		std::lock_guard lock(h.mutex);
		return extendedControls(h, request, data);
	}
	case VIDIOC_QUERYCAP: {
		auto &cap = *static_cast<v4l2_capability *>(argument);
		std::memset(&cap, 0, sizeof cap);
		copyText(cap.driver, "uvcvideo");
		copyText(cap.card, h.camera.card);
		copyText(cap.bus_info, h.camera.busInfo);
		// The kernel's version coding, major, minor and patch: this is 6.1.0.
		cap.version = (6 << 16) | (1 << 8);
		cap.device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
		// V4L2_CAP_DEVICE_CAPS tells the caller that device_caps is filled in.
		cap.capabilities = cap.device_caps | V4L2_CAP_DEVICE_CAPS;
		return 0;
	}
	case VIDIOC_ENUM_FMT: {
		auto &desc = *static_cast<v4l2_fmtdesc *>(argument);
		const auto list = fourccs(h);
		// An index past the last format gives EINVAL, which is how a V4L2 enumeration ends.
		if (desc.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || desc.index >= list.size())
			return EINVAL;
		desc.pixelformat = list[desc.index];
		desc.flags = desc.pixelformat == V4L2_PIX_FMT_MJPEG ? V4L2_FMT_FLAG_COMPRESSED : 0;
		copyText(desc.description, desc.pixelformat == V4L2_PIX_FMT_MJPEG ? "Motion-JPEG" : "YUYV 4:2:2");
		return 0;
	}
	case VIDIOC_ENUM_FRAMESIZES: {
		auto &size = *static_cast<v4l2_frmsizeenum *>(argument);
		std::uint32_t index = 0;
		for (const auto &mode : h.camera.modes) {
			if (mode.fourcc != size.pixel_format)
				continue;
			// Counts modes of the requested format alone. With modes MJPEG, YUYV, YUYV, index 1 of
			// YUYV is the third mode.
			if (index++ == size.index) {
				size.type = V4L2_FRMSIZE_TYPE_DISCRETE;
				size.discrete = { mode.width, mode.height };
				return 0;
			}
		}
		return EINVAL;
	}
	case VIDIOC_ENUM_FRAMEINTERVALS: {
		auto &interval = *static_cast<v4l2_frmivalenum *>(argument);
		const auto *mode = findMode(h, interval.pixel_format, interval.width, interval.height);
		if (!mode || interval.index >= mode->rates.size())
			return EINVAL;
		interval.type = V4L2_FRMIVAL_TYPE_DISCRETE;
		// V4L2 gives intervals, not rates: 30 frames a second becomes 1/30 of a second.
		interval.discrete = { 1, mode->rates[interval.index] };
		return 0;
	}
	case VIDIOC_G_FMT:
	case VIDIOC_TRY_FMT:
	case VIDIOC_S_FMT: {
		auto &format = *static_cast<v4l2_format *>(argument);
		if (format.type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
			return EINVAL;
		if (request == VIDIOC_G_FMT) {
			format.fmt.pix = h.current;
			return 0;
		}
		// A format or size the camera lacks is not an error: as V4L2 drivers do, it answers with a
		// mode it has, here the first, and the caller must read back what it got.
		const auto *mode = findMode(h, format.fmt.pix.pixelformat, format.fmt.pix.width, format.fmt.pix.height);
		if (!mode)
			mode = &h.camera.modes.front();
		// Being busy refuses setting alone; asking for or trying a format still works, as with a
		// camera that another program is streaming from.
		if (request == VIDIOC_S_FMT && h.busy->load())
			return EBUSY;
		describe(format.fmt.pix, *mode);
		if (request == VIDIOC_S_FMT)
			h.current = format.fmt.pix;
		return 0;
	}
	case VIDIOC_G_PARM:
	case VIDIOC_S_PARM: {
		auto &parm = *static_cast<v4l2_streamparm *>(argument);
		if (parm.type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
			return EINVAL;
		// An interval of 1/30 sets the rate to 30, with any fraction of the division dropped. A
		// numerator of 0 leaves the rate as it was and avoids dividing by zero.
		if (request == VIDIOC_S_PARM && parm.parm.capture.timeperframe.numerator != 0)
			h.rate = parm.parm.capture.timeperframe.denominator / parm.parm.capture.timeperframe.numerator;
		parm.parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
		// Get and set both answer with the rate now in force.
		parm.parm.capture.timeperframe = { 1, h.rate };
		return 0;
	}
	case VIDIOC_ENUMINPUT: {
		auto &input = *static_cast<v4l2_input *>(argument);
		if (input.index != 0)
			return EINVAL;
		copyText(input.name, "Camera 1");
		input.type = V4L2_INPUT_TYPE_CAMERA;
		return 0;
	}
	case VIDIOC_G_INPUT: *static_cast<int *>(argument) = 0; return 0;
	case VIDIOC_S_INPUT: return *static_cast<int *>(argument) == 0 ? 0 : EINVAL;
	// The errno for a request the device does not know; streaming requests also end here, so this
	// camera can be probed and configured but delivers no frames.
	default: return ENOTTY;
	}
}

/// The testbed's worker thread.
gboolean handleIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data)
{
	auto &h = *static_cast<Handler *>(data);
	const unsigned long request = umockdev_ioctl_client_get_request(client);
	// The request number encodes its argument's size. Requests without an argument have size 0,
	// and none of those is answered here.
	const std::size_t size = _IOC_SIZE(request);
	if (size == 0) {
		umockdev_ioctl_client_complete(client, -1, ENOTTY);
		return TRUE;
	}
	UMockdevIoctlData *argument = umockdev_ioctl_client_get_arg(client);
	GError *error = nullptr;
	// The argument points into the client's memory. Resolving it gives a buffer of the encoded
	// size, which answer can then cast to the request's struct.
	UMockdevIoctlData *resolved = umockdev_ioctl_data_resolve(argument, 0, size, &error);
	if (!resolved) {
		g_clear_error(&error);
		umockdev_ioctl_client_complete(client, -1, EFAULT);
		return TRUE;
	}
	const int failure = answer(h, request, resolved);
	// An errno from answer, such as EBUSY, becomes a result of -1 with that errno; 0 stands for
	// success. The reference to the argument is dropped after this, not before.
	umockdev_ioctl_client_complete(client, failure ? -1 : 0, failure);
	g_object_unref(resolved);
	return TRUE;
}

} // namespace

class MockV4L2Cameras::Private
{
public:
	/// Made once the preload's socket calls are resolved.
	std::optional<KXSimulators::UdevTestbed> testbed;
	// Set by the test and read on the worker thread through a pointer in each handler.
	std::atomic<bool> busy{ false };
	// Held by pointer because the signal connection keeps the handler's raw address, which must
	// not move when the map changes.
	std::map<std::string, std::unique_ptr<Handler>> handlers; // by syspath
	std::map<std::string, std::string> nodes; // syspath to /dev node
};

bool MockV4L2Cameras::isAvailable() { return KXSimulators::UdevTestbed::isAvailable(); }

namespace {

// umockdev's preload looks up libc's socket() and connect() on their first call, under the
// loader's lock. The libcamera plugin's tracing library starts a thread in its constructor that
// connects to a tracing daemon and waits for it, while GStreamer's dlopen holds that lock: the
// first connect() of the process then deadlocks the device monitor. One call ahead of it, outside
// any dlopen, has the preload look them up in time.
void resolvePreloadedSocketCalls()
{
	const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (socket < 0)
		return;
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	std::strncpy(address.sun_path, "/nonexistent/kx-resolve", sizeof(address.sun_path) - 1);
	// Nothing listens at this path, so the call is expected to fail; that it was made is all that
	// counts.
	[[maybe_unused]] const int refused = ::connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof(address));
	::close(socket);
}

} // namespace

MockV4L2Cameras::MockV4L2Cameras() : d_(std::make_unique<Private>())
{
	if (!isAvailable())
		throw std::runtime_error("not running under umockdev's preload");
	// Has to precede the testbed, and any loading of plugins, to be of use.
	resolvePreloadedSocketCalls();
	d_->testbed.emplace();
}

MockV4L2Cameras::~MockV4L2Cameras()
{
	// Nodes are detached while the testbed still exists, then the references to the ioctl bases
	// are dropped, then the testbed goes. The handlers themselves are freed last, with d_. Cameras
	// already pulled out are no longer in nodes and are not detached twice.
	for (const auto &[syspath, node] : d_->nodes)
		d_->testbed->detachIoctl(node);
	for (const auto &[syspath, handler] : d_->handlers)
		g_object_unref(handler->base);
	d_->testbed.reset();
}

std::string MockV4L2Cameras::plugIn(int index, const Camera &camera)
{
	const std::string name = "video" + std::to_string(index);
	// Index 0 gives video0 on USB port 1-1, so each index has a place of its own. This path lacks
	// the leading /sys, which the description format wants left out; the path returned to the
	// caller has it.
	const std::string syspath = "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(index + 1) +
				    "/1-" + std::to_string(index + 1) + ":1.0/video4linux/" + name;
	std::string description = "P: " + syspath + "\nN: " + name + "\nE: DEVNAME=/dev/" + name +
				  "\nE: SUBSYSTEM=video4linux\nE: MAJOR=81\nE: MINOR=" + std::to_string(index) +
				  "\nA: name=" + camera.card + "\nA: index=0\n";
	// Without these properties the device looks as if udev's V4L rules had not run on it.
	if (camera.udevProperties)
		description += "E: ID_V4L_VERSION=2\nE: ID_V4L_CAPABILITIES=:capture:\nE: ID_V4L_PRODUCT=" + camera.card +
			       "\n";
	auto handler = std::make_unique<Handler>();
	handler->camera = camera;
	handler->busy = &d_->busy;
	// The camera starts in its first mode at that mode's first rate, so it needs at least one mode
	// with one rate.
	describe(handler->current, camera.modes.front());
	handler->rate = camera.modes.front().rates.front();
	handler->base = static_cast<UMockdevIoctlBase *>(g_object_new(UMOCKDEV_TYPE_IOCTL_BASE, nullptr));
	g_signal_connect(handler->base, "handle-ioctl", G_CALLBACK(handleIoctl), handler.get());
	// Answering before the uevent, so nobody who hears of the node finds it mute.
	try {
		d_->testbed->addDescription(description);
		d_->testbed->attachIoctl("/dev/" + name, handler->base);
	} catch (const std::runtime_error &error) {
		// The handler's own memory goes with its unique_ptr, but the GObject reference has to be
		// given back by hand.
		g_object_unref(handler->base);
		throw std::runtime_error(name + ": " + error.what());
	}
	const std::string fullPath = "/sys" + syspath;
	d_->testbed->uevent(fullPath, "add");
	// A camera plugged in again at the same place: the handler of its last visit goes.
	if (auto old = d_->handlers.find(fullPath); old != d_->handlers.end())
		g_object_unref(old->second->base);
	// Replacing the entry also frees the old handler, so a camera plugged in again starts with its
	// controls at their defaults.
	d_->handlers[fullPath] = std::move(handler);
	d_->nodes[fullPath] = "/dev/" + name;
	return fullPath;
}

void MockV4L2Cameras::pullOut(const std::string &syspath)
{
	// The handler stays in its map on purpose of lookup: controlValue still answers for a camera
	// after it was pulled out.
	d_->testbed->uevent(syspath, "remove");
	if (auto it = d_->nodes.find(syspath); it != d_->nodes.end()) {
		d_->testbed->detachIoctl(it->second);
		d_->nodes.erase(it);
	}
	d_->testbed->removeDevice(syspath);
}

void MockV4L2Cameras::setBusy(bool busy) { d_->busy = busy; }

std::int64_t MockV4L2Cameras::controlValue(const std::string &syspath, std::uint32_t id) const
{
	// The key is the path plugIn returned, with /sys. An unknown path throws std::out_of_range
	// from at(), the same type as an unknown control below.
	const auto &handler = *d_->handlers.at(syspath);
	std::lock_guard lock(handler.mutex);
	for (const auto &control : handler.controls)
		if (control.id == id)
			return control.value;
	throw std::out_of_range("no such control");
}

} // namespace KXCameraKit::Testing
