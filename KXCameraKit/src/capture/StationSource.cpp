/*
 * Feeds frames from a local stream socket into a GStreamer pipeline through a push source element.
 * askStation and makeStationCamera connect only long enough to read the hello; the element
 * connects again for itself on going to READY and keeps that descriptor until it returns to NULL.
 * Its streaming thread then alternates between reading a header and reading a picture of the size
 * the hello fixed, and stamps the buffer by the frame's age. An event descriptor polled beside the
 * socket lets another thread end a read that could otherwise block without limit.
 */
#include "StationSource.h"

#include "../Log.h"
#include "CaptureDevicePrivate.h"
#include "DeviceMonitor.h"

#include <KXCameraKit/StationCamera.h>

#include <gst/base/gstpushsrc.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace KXCameraKit::Capture {

namespace {

constexpr const char *logCategory = "StationSource";
/// How long the station may take to say hello; it answers at once when it runs.
constexpr auto helloTimeout = std::chrono::seconds(2);

using StationFeedProtocol::Hello;

// closed covers a time-out and a failed poll or read as well as a hang-up; woken means that the
// pipeline itself asked to stop.
enum class ReadResult {
	complete,
	woken,
	closed
};

/// Reads exactly the span, or stops when the wake descriptor fires or the peer hangs up. A
/// negative time-out waits as long as it takes.
ReadResult readExactly(int fd, int wakeFd, std::span<std::uint8_t> bytes, int timeoutMilliseconds)
{
	std::size_t done = 0;
	while (done < bytes.size()) {
		std::array<pollfd, 2> fds{ { { fd, POLLIN, 0 }, { wakeFd, POLLIN, 0 } } };
		const int ready = ::poll(fds.data(), wakeFd >= 0 ? 2 : 1, timeoutMilliseconds);
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready <= 0)
			return ReadResult::closed;
		// Checked before the socket, so a stop wins even while frames keep arriving. A hang-up
		// needs no test here: the read below first delivers what is left, then returns 0.
		if (wakeFd >= 0 && fds[1].revents)
			return ReadResult::woken;
		const ssize_t count = ::read(fd, bytes.data() + done, bytes.size() - done);
		if (count < 0 && errno == EINTR)
			continue;
		if (count <= 0)
			return ReadResult::closed;
		// A stream socket may return less than was asked for; the loop goes on from there until
		// the span is full.
		done += static_cast<std::size_t>(count);
	}
	return ReadResult::complete;
}

/// A connected socket and the station's hello, or -1.
int connectToStation(const std::string &socketPath, std::chrono::milliseconds timeout, Hello &hello)
{
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	// The path must leave room for its terminating zero: with Linux's 108-byte sun_path the
	// longest is 107 bytes.
	if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path)
		return -1;
	std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
	const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	std::array<std::uint8_t, StationFeedProtocol::headerSize> bytes{};
	std::optional<Hello> parsed;
	if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
	    readExactly(fd, -1, bytes, static_cast<int>(timeout.count())) == ReadResult::complete)
		parsed = StationFeedProtocol::parseHello(bytes);
	if (!parsed) {
		::close(fd);
		return -1;
	}
	// hello is written only on success; from then on the caller owns the descriptor and must close
	// it.
	hello = *parsed;
	return fd;
}

/// The connection of one source element. Opened and closed by its state changes; read by its
/// streaming thread; unlock() may come from any thread.
struct Connection {
	std::string socketPath;
	int fd = -1;
	int wakeFd = -1;
	Hello hello;
	std::mutex mutex; // guards hello for get_caps, which any thread may call
};

} // namespace

} // namespace KXCameraKit::Capture

using KXCameraKit::Capture::Connection;

struct KXStationSource {
	GstPushSrc parent;
	Connection *connection;
};

struct KXStationSourceClass {
	GstPushSrcClass parentClass;
};

G_DEFINE_TYPE(KXStationSource, kx_station_source, GST_TYPE_PUSH_SRC)

namespace {

namespace Capture = KXCameraKit::Capture;

KXStationSource *stationSource(gpointer object) { return reinterpret_cast<KXStationSource *>(object); }

GstStateChangeReturn stationChangeState(GstElement *element, GstStateChange transition)
{
	Connection &c = *stationSource(element)->connection;
	if (transition == GST_STATE_CHANGE_NULL_TO_READY) {
		Capture::StationFeedProtocol::Hello hello;
		// Connected before the base class changes state, so a missing station fails the step to
		// READY and the picture size is known before caps are negotiated.
		c.fd = Capture::connectToStation(c.socketPath, Capture::helloTimeout, hello);
		if (c.fd < 0) {
			GST_ELEMENT_ERROR(element, RESOURCE, OPEN_READ, ("the station at %s does not answer", c.socketPath.c_str()),
					  (nullptr));
			return GST_STATE_CHANGE_FAILURE;
		}
		// Locked only for the copy: the connection attempt can take seconds and would hold up
		// stationCaps.
		std::lock_guard lock(c.mutex);
		c.hello = hello;
	}
	const GstStateChangeReturn result =
		GST_ELEMENT_CLASS(kx_station_source_parent_class)->change_state(element, transition);
	// Closed only after the base class has handled the change. The streaming thread, which reads
	// this descriptor, was already stopped on the way from PAUSED to READY.
	if (transition == GST_STATE_CHANGE_READY_TO_NULL && c.fd >= 0) {
		::close(c.fd);
		c.fd = -1;
	}
	return result;
}

GstCaps *stationCaps(GstBaseSrc *source, GstCaps *filter)
{
	Connection &c = *stationSource(source)->connection;
	GstCaps *caps;
	{
		std::lock_guard lock(c.mutex);
		// Before the first hello only the pixel format is known, so size and rate are left open.
		caps = c.hello.width == 0
			       ? gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", nullptr)
			       : gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width", G_TYPE_INT,
						     static_cast<int>(c.hello.width), "height", G_TYPE_INT,
						     static_cast<int>(c.hello.height), "framerate", GST_TYPE_FRACTION,
						     static_cast<int>(c.hello.rateNumerator),
						     static_cast<int>(c.hello.rateDenominator), nullptr);
	}
	if (filter) {
		// The filter goes first so that its order of preference survives. The intersection is a
		// new reference, so the old caps are released.
		GstCaps *both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
		gst_caps_unref(caps);
		caps = both;
	}
	return caps;
}

// The count stays readable until stationUnlockStop drains it, so reads started after this call
// also return woken, not just the one now waiting.
gboolean stationUnlock(GstBaseSrc *source)
{
	const std::uint64_t one = 1;
	[[maybe_unused]] const ssize_t written = ::write(stationSource(source)->connection->wakeFd, &one, sizeof one);
	return TRUE;
}

gboolean stationUnlockStop(GstBaseSrc *source)
{
	std::uint64_t count = 0;
	// Non-blocking: nothing to drain is fine.
	[[maybe_unused]] const ssize_t drained = ::read(stationSource(source)->connection->wakeFd, &count, sizeof count);
	return TRUE;
}

GstFlowReturn stationCreate(GstPushSrc *source, GstBuffer **out)
{
	Connection &c = *stationSource(source)->connection;
	std::array<std::uint8_t, Capture::StationFeedProtocol::headerSize> header{};
	// No time-out: the station may pause between frames, and stationUnlock is what ends the wait.
	Capture::ReadResult result = Capture::readExactly(c.fd, c.wakeFd, header, -1);
	std::optional<Capture::StationFeedProtocol::FrameHeader> frame;
	if (result == Capture::ReadResult::complete) {
		frame = Capture::StationFeedProtocol::parseFrameHeader(header, c.hello);
		if (!frame) {
			GST_ELEMENT_ERROR(source, STREAM, DECODE, ("the station sent a malformed frame"), (nullptr));
			return GST_FLOW_ERROR;
		}
	}
	GstBuffer *buffer = nullptr;
	if (result == Capture::ReadResult::complete) {
		buffer = gst_buffer_new_allocate(nullptr, c.hello.frameBytes(), nullptr);
		GstMapInfo map;
		gst_buffer_map(buffer, &map, GST_MAP_WRITE);
		result = Capture::readExactly(c.fd, c.wakeFd, std::span(map.data, map.size), -1);
		gst_buffer_unmap(buffer, &map);
	}
	// buffer is still null if the header read stopped. Being woken is a requested stop and posts
	// no error; any other result ends the stream with one.
	if (result != Capture::ReadResult::complete) {
		if (buffer)
			gst_buffer_unref(buffer);
		if (result == Capture::ReadResult::woken)
			return GST_FLOW_FLUSHING;
		GST_ELEMENT_ERROR(source, RESOURCE, READ, ("the station at %s hung up", c.socketPath.c_str()), (nullptr));
		return GST_FLOW_ERROR;
	}
	GST_BUFFER_OFFSET(buffer) = frame->sequence;
	// Stamped with when the station rendered it, not when it came: a frame rendered before the
	// stage settled must never pass for one taken after. Both clocks are read now, so the
	// pipeline's clock may be any.
	if (GstClock *clock = gst_element_get_clock(GST_ELEMENT(source))) {
		const GstClockTime running = gst_clock_get_time(clock) - gst_element_get_base_time(GST_ELEMENT(source));
		gst_object_unref(clock);
		timespec now{};
		::clock_gettime(CLOCK_MONOTONIC, &now);
		const auto monotonic = std::uint64_t(now.tv_sec) * 1'000'000'000u + std::uint64_t(now.tv_nsec);
		// At a running time of 10 s, a frame rendered 40 ms ago gets a PTS of 9.96 s. Both
		// subtractions stop at zero because the values are unsigned: a render time ahead of now,
		// or an age beyond the running time, would wrap to a huge number.
		const std::uint64_t age = monotonic > frame->timeNanoseconds ? monotonic - frame->timeNanoseconds : 0;
		GST_BUFFER_PTS(buffer) = running > age ? running - age : 0;
	}
	*out = buffer;
	return GST_FLOW_OK;
}

void stationFinalize(GObject *object)
{
	Connection *c = stationSource(object)->connection;
	// The socket is still open here if the element was connected and never went back to NULL. The
	// parent's finalize comes last, once the connection is gone.
	if (c->fd >= 0)
		::close(c->fd);
	if (c->wakeFd >= 0)
		::close(c->wakeFd);
	delete c;
	G_OBJECT_CLASS(kx_station_source_parent_class)->finalize(object);
}

} // namespace

static void kx_station_source_class_init(KXStationSourceClass *klass)
{
	G_OBJECT_CLASS(klass)->finalize = stationFinalize;
	GstElementClass *element = GST_ELEMENT_CLASS(klass);
	element->change_state = stationChangeState;
	gst_element_class_set_static_metadata(element, "Station camera", "Source/Video",
					      "Frames of a simulated station's camera socket", "KX");
	gst_element_class_add_pad_template(element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS,
									 gst_caps_from_string("video/x-raw, format=BGRA")));
	GstBaseSrcClass *base = GST_BASE_SRC_CLASS(klass);
	base->get_caps = stationCaps;
	base->unlock = stationUnlock;
	base->unlock_stop = stationUnlockStop;
	GST_PUSH_SRC_CLASS(klass)->create = stationCreate;
}

static void kx_station_source_init(KXStationSource *self)
{
	// Owned through the GObject's life; deleted in finalize.
	self->connection = new Connection;
	// A failure leaves -1 here, since an instance initializer cannot report one; makeStationSource
	// checks for it. Non-blocking, so that draining an empty counter returns at once.
	self->connection->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
	gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
	// create() stamps each frame with its rendering time.
	gst_base_src_set_do_timestamp(GST_BASE_SRC(self), FALSE);
}

namespace KXCameraKit::Capture {

std::optional<Hello> askStation(const std::string &socketPath, std::chrono::milliseconds timeout)
{
	Hello hello;
	const int fd = connectToStation(socketPath, timeout, hello);
	if (fd < 0)
		return std::nullopt;
	::close(fd);
	return hello;
}

CaptureDevicePtr makeStationCamera(const std::string &socketPath)
{
	const auto hello = askStation(socketPath, helloTimeout);
	if (!hello) {
		Log::info(logCategory, "no station camera answers at " + socketPath);
		return nullptr;
	}
	// The feed has one fixed rate, so both ends of the format's rate range are the same.
	const double rate = hello->frameRate();
	const CaptureDeviceFormat format(MediaType::video,
					 VideoDimensions{ static_cast<int>(hello->width), static_cast<int>(hello->height) },
					 { { rate, rate } }, "BGRA");
	auto d = std::make_unique<CaptureDevice::Private>(CaptureDevice::Private::Kind::stationFeed, "station:" + socketPath,
							  "Station Camera", std::vector{ format }, format);
	d->devicePath = socketPath;
	return std::make_shared<CaptureDevice>(std::move(d));
}

GstElement *makeStationSource(const std::string &socketPath, std::optional<CaptureServiceError> &error)
{
	auto *source = stationSource(g_object_new(kx_station_source_get_type(), nullptr));
	if (source->connection->wakeFd < 0) {
		// Sinking turns the new element's floating reference into an owned one, so the unref
		// destroys it and runs stationFinalize.
		gst_object_unref(gst_object_ref_sink(source));
		error = CaptureServiceError(CaptureServiceError::Code::deviceNotAvailable, "no event descriptor is left");
		return nullptr;
	}
	source->connection->socketPath = socketPath;
	// Returned with its floating reference, which the bin it is added to takes over.
	return GST_ELEMENT(source);
}

} // namespace KXCameraKit::Capture

namespace KXCameraKit {

CaptureDevicePtr addStationCamera(const std::string &socketPath)
{
	auto device = Capture::makeStationCamera(socketPath);
	Capture::DeviceMonitor::shared().addListedCamera(device);
	return device;
}

void removeStationCamera(const CaptureDevicePtr &device)
{
	// A null device or a camera of another kind is left alone.
	if (device && device->internals().kind == CaptureDevice::Private::Kind::stationFeed)
		Capture::DeviceMonitor::shared().removeListedCamera(device);
}

} // namespace KXCameraKit
