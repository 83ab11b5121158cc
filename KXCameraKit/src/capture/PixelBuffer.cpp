#include "PixelBufferPrivate.h"

#include "Branch.h"

#include <KXCameraKit/SampleBuffer.h>

#include <atomic>
#include <mutex>

namespace KXCameraKit {

namespace {

// The pictures held without a copy from one buffer pool, and how many may be: a source whose
// pool runs dry stops until a buffer comes back.
struct HeldFrames {
	std::atomic<unsigned> count{ 0 };
	unsigned limit = 2;
};

// Two below a bounded pool's size leaves the source a buffer to fill and one in flight; an
// unbounded pool gets two as well, so held frames cannot pin unbounded memory.
unsigned heldFrameLimit(GstBufferPool *pool)
{
	constexpr unsigned unknownLimit = 2;
	GstStructure *config = gst_buffer_pool_get_config(pool);
	guint minBuffers = 0, maxBuffers = 0;
	const bool known = config && gst_buffer_pool_config_get_params(config, nullptr, nullptr, &minBuffers, &maxBuffers);
	if (config)
		gst_structure_free(config);
	if (!known || maxBuffers == 0)
		return unknownLimit;
	return maxBuffers > 2 ? maxBuffers - 2 : 0;
}

// The count travels with the pool itself (object data), so it is shared by every branch and
// output that holds its buffers and goes with the pool.
std::shared_ptr<HeldFrames> heldFramesOf(GstBufferPool *pool)
{
	static const GQuark key = g_quark_from_static_string("kx-held-frames");
	static std::mutex mutex;
	std::lock_guard lock(mutex);
	if (auto *held = static_cast<std::shared_ptr<HeldFrames> *>(g_object_get_qdata(G_OBJECT(pool), key)))
		return *held;
	auto held = std::make_shared<HeldFrames>();
	held->limit = heldFrameLimit(pool);
	g_object_set_qdata_full(G_OBJECT(pool), key, new std::shared_ptr<HeldFrames>(held),
				[](gpointer data) { delete static_cast<std::shared_ptr<HeldFrames> *>(data); });
	return held;
}

} // namespace

class PixelBuffer::Private
{
public:
	Private() = default;
	Private(const Private &) = delete;
	Private &operator=(const Private &) = delete;
	~Private()
	{
		if (!sample)
			return;
		gst_video_frame_unmap(&frame);
		gst_sample_unref(sample);
		held->count.fetch_sub(1);
	}

	int width = 0;
	int height = 0;
	std::size_t bytesPerRow = 0;
	// Frames copied out of a pipeline skip the zero-filling a vector would do.
	std::unique_ptr<std::uint8_t[]> storage;
	std::vector<std::uint8_t> vector;
	// A frame read in place: the sample, its mapping and the count it is held against.
	GstSample *sample = nullptr;
	GstVideoFrame frame{};
	std::shared_ptr<HeldFrames> held;
	// Points into storage or vector, whichever was filled; the other stays empty.
	const std::uint8_t *data = nullptr;
};

class Capture::PixelBufferAccess
{
public:
	static PixelBufferPtr make(int width, int height,
				   const std::function<void(std::uint8_t *bytes, std::size_t bytesPerRow)> &fill);
	static PixelBufferPtr map(GstSample *sample);
};

PixelBufferPtr Capture::makePixelBuffer(int width, int height,
					const std::function<void(std::uint8_t *bytes, std::size_t bytesPerRow)> &fill)
{
	return PixelBufferAccess::make(width, height, fill);
}

PixelBufferPtr Capture::PixelBufferAccess::make(int width, int height,
						const std::function<void(std::uint8_t *bytes, std::size_t bytesPerRow)> &fill)
{
	if (width <= 0 || height <= 0)
		return nullptr;
	auto d = std::make_unique<PixelBuffer::Private>();
	d->width = width;
	d->height = height;
	d->bytesPerRow = static_cast<std::size_t>(width) * 4;
	d->storage = std::make_unique_for_overwrite<std::uint8_t[]>(d->bytesPerRow * static_cast<std::size_t>(height));
	d->data = d->storage.get();
	fill(d->storage.get(), d->bytesPerRow);
	return std::shared_ptr<const PixelBuffer>(new PixelBuffer(std::move(d)));
}

PixelBufferPtr Capture::mapPixelBuffer(GstSample *sample) { return PixelBufferAccess::map(sample); }

PixelBufferPtr Capture::PixelBufferAccess::map(GstSample *sample)
{
	GstBuffer *buffer = gst_sample_get_buffer(sample);
	if (!buffer)
		return nullptr;
	// A buffer of no pool wraps memory its source lends: the PipeWire source's are its stream's
	// mappings, which go on PipeWire's own thread when the camera is pulled out, before any
	// element or session hears of it, whoever holds the buffer. Only a copy outlives that.
	if (!buffer->pool)
		return nullptr;
	auto held = heldFramesOf(buffer->pool);
	if (held->count.fetch_add(1) >= held->limit) {
		held->count.fetch_sub(1);
		return nullptr;
	}
	auto d = std::make_unique<PixelBuffer::Private>();
	if (!mapBgraFrame(sample, d->frame)) {
		held->count.fetch_sub(1);
		return nullptr;
	}
	d->sample = gst_sample_ref(sample);
	d->held = std::move(held);
	d->width = GST_VIDEO_FRAME_WIDTH(&d->frame);
	d->height = GST_VIDEO_FRAME_HEIGHT(&d->frame);
	d->bytesPerRow = static_cast<std::size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&d->frame, 0));
	d->data = static_cast<const std::uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&d->frame, 0));
	// bytes() promises every row in full, padding included; a mapping that ends short of the
	// last row's padding is left to a copy.
	const GstMapInfo &map = d->frame.map[0];
	const std::size_t end = static_cast<std::size_t>(d->data - map.data) + d->bytesPerRow * static_cast<std::size_t>(d->height);
	if (d->width <= 0 || d->height <= 0 || d->bytesPerRow < static_cast<std::size_t>(d->width) * 4 || end > map.size)
		return nullptr;
	return std::shared_ptr<const PixelBuffer>(new PixelBuffer(std::move(d)));
}

std::shared_ptr<const PixelBuffer> PixelBuffer::make(int width, int height, std::size_t bytesPerRow,
						     std::vector<std::uint8_t> bytes)
{
	if (width <= 0 || height <= 0 || bytesPerRow < static_cast<std::size_t>(width) * 4 ||
	    bytes.size() < bytesPerRow * static_cast<std::size_t>(height))
		return nullptr;
	auto d = std::make_unique<Private>();
	d->width = width;
	d->height = height;
	d->bytesPerRow = bytesPerRow;
	d->vector = std::move(bytes);
	d->data = d->vector.data();
	return std::shared_ptr<const PixelBuffer>(new PixelBuffer(std::move(d)));
}

PixelBufferAttributes PixelBuffer::bgraAttributes()
{
	return { { pixelFormatTypeKey, pixelFormat32BGRA } };
}

PixelBuffer::PixelBuffer(std::unique_ptr<Private> d) : d_(std::move(d)) {}
PixelBuffer::~PixelBuffer() = default;

int PixelBuffer::width() const { return d_->width; }
int PixelBuffer::height() const { return d_->height; }
std::size_t PixelBuffer::bytesPerRow() const { return d_->bytesPerRow; }
std::uint32_t PixelBuffer::pixelFormatType() const { return pixelFormat32BGRA; }

std::span<const std::uint8_t> PixelBuffer::bytes() const
{
	return { d_->data, d_->bytesPerRow * static_cast<std::size_t>(d_->height) };
}

std::span<const std::uint8_t> PixelBuffer::row(int y) const
{
	return { d_->data + d_->bytesPerRow * static_cast<std::size_t>(y), static_cast<std::size_t>(d_->width) * 4 };
}

PixelBuffer::Pixel PixelBuffer::pixel(int x, int y) const
{
	const std::uint8_t *p = row(y).data() + static_cast<std::size_t>(x) * 4;
	return { p[0], p[1], p[2], p[3] };
}

class SampleBuffer::Private
{
public:
	PixelBufferPtr imageBuffer;
	std::chrono::nanoseconds presentationTimeStamp{};
	std::chrono::nanoseconds duration{};
	std::optional<std::chrono::steady_clock::time_point> captureTime;
};

std::shared_ptr<const SampleBuffer> SampleBuffer::make(PixelBufferPtr imageBuffer,
						       std::chrono::nanoseconds presentationTimeStamp,
						       std::chrono::nanoseconds duration,
						       std::optional<std::chrono::steady_clock::time_point> captureTime)
{
	if (!imageBuffer)
		return nullptr;
	auto d = std::make_unique<Private>();
	d->imageBuffer = std::move(imageBuffer);
	d->presentationTimeStamp = presentationTimeStamp;
	d->duration = duration;
	d->captureTime = captureTime;
	return std::shared_ptr<const SampleBuffer>(new SampleBuffer(std::move(d)));
}

SampleBuffer::SampleBuffer(std::unique_ptr<Private> d) : d_(std::move(d)) {}
SampleBuffer::~SampleBuffer() = default;

std::chrono::nanoseconds SampleBuffer::presentationTimeStamp() const { return d_->presentationTimeStamp; }
std::chrono::nanoseconds SampleBuffer::duration() const { return d_->duration; }
std::optional<std::chrono::steady_clock::time_point> SampleBuffer::captureTime() const { return d_->captureTime; }
const PixelBufferPtr &SampleBuffer::imageBuffer() const { return d_->imageBuffer; }

} // namespace KXCameraKit
