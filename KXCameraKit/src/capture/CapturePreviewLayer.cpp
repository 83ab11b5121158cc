/*
 * Shows the session's frames, either drawn straight into an X11 window or handed to a frame
 * handler on the main queue. makeBranch builds one of two branches depending on the window handle:
 * the window branch ends in ximagesink, the other scales frames into the fitting box and ends in
 * handleSample. Settings, counters and the last frame share the layer's mutex, which the streaming
 * side takes as well. Changing the window makes the session build the branch anew.
 */
#include "BranchOwner.h"
#include "CaptureSessionPrivate.h"

#include <KXCameraKit/CapturePreviewLayer.h>

#include <KXBase/MainQueue.h>

#include <gst/video/videooverlay.h>

#include <algorithm>
#include <cmath>

namespace KXCameraKit {

class CapturePreviewLayer::Private : public Capture::BranchOwner
{
public:
	GstElement *makeBranch(const Capture::StreamFormat &format, std::optional<CaptureServiceError> &error) override;
	void handleSample(GstSample *sample) override;
	void countRendered();
	/// Sets the fitting filter's caps for the box and the source. Under the mutex.
	void applyFitting();

	~Private() override
	{
		if (fitFilter)
			gst_object_unref(fitFilter);
	}

	std::weak_ptr<CaptureSession> session;
	std::uint64_t window = 0;
	FrameHandler handler;
	PixelBufferPtr lastFrame;
	std::uint64_t rendered = 0;
	/// A frame waits on the main queue; newer frames replace it instead of queueing.
	bool deliveryQueued = false;
	/// The box frames are fitted into, and the caps filter of the branch that does it.
	VideoDimensions fitting;
	VideoDimensions source;
	// Owns a reference of its own, so setFittingSize can change the caps of a running branch.
	GstElement *fitFilter = nullptr;
	bool paused = false;
};

namespace {

GstPadProbeReturn countFrame(GstPad *, GstPadProbeInfo *, gpointer data)
{
	static_cast<CapturePreviewLayer::Private *>(static_cast<std::shared_ptr<Capture::BranchOwner> *>(data)->get())
		->countRendered();
	return GST_PAD_PROBE_OK;
}

// Sits at the flip element's input, so while paused nothing after it works on frames, and dropped
// frames are not counted as rendered.
GstPadProbeReturn dropWhilePaused(GstPad *, GstPadProbeInfo *, gpointer data)
{
	auto *layer = static_cast<CapturePreviewLayer::Private *>(
		static_cast<std::shared_ptr<Capture::BranchOwner> *>(data)->get());
	std::lock_guard lock(layer->mutex);
	return layer->paused ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// Each probe owns a heap-allocated shared pointer, which keeps the layer's state alive until the
// probe is removed with its pad.
void releaseOwner(gpointer data) { delete static_cast<std::shared_ptr<Capture::BranchOwner> *>(data); }

} // namespace

void CapturePreviewLayer::Private::applyFitting()
{
	if (!fitFilter)
		return;
	GstCaps *caps = gst_caps_new_empty_simple("video/x-raw");
	// Without a box or a known source the caps name no size, and frames pass at their own.
	if (fitting.width > 0 && fitting.height > 0 && source.width > 0 && source.height > 0) {
		const auto fitted = fittedDimensions(source, fitting);
		// Square pixels: the scaler would otherwise keep the shape by changing the pixels'.
		gst_caps_set_simple(caps, "width", G_TYPE_INT, fitted.width, "height", G_TYPE_INT, fitted.height,
				    "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
	}
	// The filter asks upstream to renegotiate; the scaler takes the new size at its next frame.
	g_object_set(fitFilter, "caps", caps, nullptr);
	gst_caps_unref(caps);
}

void CapturePreviewLayer::Private::countRendered()
{
	std::lock_guard lock(mutex);
	++rendered;
}

GstElement *CapturePreviewLayer::Private::makeBranch(const Capture::StreamFormat &format,
						     std::optional<CaptureServiceError> &error)
{
	std::uint64_t target;
	{
		std::lock_guard lock(mutex);
		// Copied so the mutex is free while the branch is built; currentConnection() and the
		// filter setup below take it themselves.
		target = window;
	}
	GstElement *flip = Capture::makeFlipElement(error);
	if (flip) {
		GstPad *pad = gst_element_get_static_pad(flip, "sink");
		gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, dropWhilePaused,
				  new std::shared_ptr<Capture::BranchOwner>(shared_from_this()), releaseOwner);
		gst_object_unref(pad);
	}
	GstElement *bin = nullptr;
	if (target) {
		GstElement *sink = Capture::makeElement("ximagesink", error);
		if (sink) {
			// Frames are drawn as they come, without waiting for the clock, and the pipeline can
			// reach PLAYING before this sink has its first frame.
			g_object_set(sink, "sync", FALSE, "async", FALSE, "qos", FALSE, nullptr);
			// Set before the sink starts, or it would open a window of its own.
			gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(sink), static_cast<guintptr>(target));
			GstPad *pad = gst_element_get_static_pad(sink, "sink");
			// This branch has no frame sink and so does not reach handleSample: the probe counts
			// its frames, and lastFrame is not updated.
			gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, countFrame,
					  new std::shared_ptr<Capture::BranchOwner>(shared_from_this()), releaseOwner);
			gst_object_unref(pad);
		}
		bin = Capture::makeBranchBin("preview-window",
					     { Capture::makeBranchQueue(format, 2), flip, Capture::makeElement("videoconvert", error), sink },
					     error);
	} else {
		// Scaled here, on the branch's thread, so a toolkit never scales a full frame per draw;
		// without a fitting size the scaler passes frames through untouched.
		GstElement *scale = Capture::makeElement("videoscale", error);
		GstElement *filter = Capture::makeElement("capsfilter", error);
		if (filter) {
			std::lock_guard lock(mutex);
			if (fitFilter)
				gst_object_unref(fitFilter);
			fitFilter = GST_ELEMENT(gst_object_ref(filter));
			// Must come before applyFitting(), which computes the size from it. A box set before
			// the branch existed takes effect here.
			source = format.dimensions;
			applyFitting();
		}
		bin = Capture::makeBranchBin("preview",
					     { Capture::makeBranchQueue(format, 2), flip, scale, filter,
					       Capture::makeFrameSink(shared_from_this(), format) },
					     error);
	}
	// The session detaches the element again when it stops the pipeline.
	if (bin)
		if (auto connection = currentConnection())
			connection->internals().attachFlipElement(flip);
	return bin;
}

void CapturePreviewLayer::Private::handleSample(GstSample *sample)
{
	// The branch's flip element has turned the frame already.
	auto frame = Capture::framePicture(sample, Capture::PictureTransform::identity);
	if (!frame)
		return;
	bool queue = false;
	{
		std::lock_guard lock(mutex);
		lastFrame = frame;
		++rendered;
		// If three frames arrive before the main queue runs, one delivery is queued: the handler
		// is called once, with the third frame, while `rendered` grows by three.
		if (handler && !deliveryQueued)
			queue = deliveryQueued = true;
	}
	if (!queue)
		return;
	KXBase::MainQueue::async([weak = std::weak_ptr<BranchOwner>(shared_from_this())] {
		auto strong = std::static_pointer_cast<Private>(weak.lock());
		if (!strong)
			return;
		FrameHandler handler;
		PixelBufferPtr frame;
		{
			std::lock_guard lock(strong->mutex);
			// Cleared before the handler runs, so a frame arriving during the call queues the next
			// delivery. The handler is copied and called unlocked, and may therefore call the
			// layer.
			strong->deliveryQueued = false;
			handler = strong->handler;
			frame = strong->lastFrame;
		}
		if (handler && frame)
			handler(frame);
	});
}

std::shared_ptr<CapturePreviewLayer> CapturePreviewLayer::make(const CaptureSessionPtr &session)
{
	std::shared_ptr<CapturePreviewLayer> layer(new CapturePreviewLayer);
	// Set before addLayer, which may build the branch at once. Without a session the layer simply
	// gets no frames.
	layer->d_->session = session;
	if (session)
		session->internals().addLayer(layer->d_);
	return layer;
}

CapturePreviewLayer::CapturePreviewLayer() : d_(std::make_shared<Private>()) {}

CapturePreviewLayer::~CapturePreviewLayer()
{
	if (auto session = d_->session.lock())
		session->internals().removeLayer(d_.get());
}

CaptureSessionPtr CapturePreviewLayer::session() const { return d_->session.lock(); }
CaptureConnectionPtr CapturePreviewLayer::connection() const { return d_->currentConnection(); }

void CapturePreviewLayer::setWindowHandle(std::uint64_t window)
{
	{
		std::lock_guard lock(d_->mutex);
		if (d_->window == window)
			return;
		d_->window = window;
	}
	// The branch changes kind: the session rebuilds it.
	if (auto session = d_->session.lock()) {
		// Removed first, because addLayer appends without looking for an existing entry. The
		// layer's mutex is already released, as the rebuild takes it in makeBranch.
		session->internals().removeLayer(d_.get());
		session->internals().addLayer(d_);
	}
}

std::uint64_t CapturePreviewLayer::windowHandle() const
{
	std::lock_guard lock(d_->mutex);
	return d_->window;
}

void CapturePreviewLayer::setFrameHandler(FrameHandler handler)
{
	std::lock_guard lock(d_->mutex);
	d_->handler = std::move(handler);
}

void CapturePreviewLayer::setFittingSize(int width, int height)
{
	std::lock_guard lock(d_->mutex);
	// If either side is zero or negative, fitting is turned off.
	const VideoDimensions box = width > 0 && height > 0 ? VideoDimensions{ width, height } : VideoDimensions{};
	if (box == d_->fitting)
		return;
	d_->fitting = box;
	d_->applyFitting();
}

void CapturePreviewLayer::setPaused(bool paused)
{
	std::lock_guard lock(d_->mutex);
	d_->paused = paused;
}

bool CapturePreviewLayer::isPaused() const
{
	std::lock_guard lock(d_->mutex);
	return d_->paused;
}

// Written only when a branch without a window is built; until then it keeps its default.
VideoDimensions CapturePreviewLayer::sourceDimensions() const
{
	std::lock_guard lock(d_->mutex);
	return d_->source;
}

// Keeps the frame's shape, enlarging it if the box is larger. 1920x1080 in 800x601 scales by
// 0.4167 to 800x450; the 151 rows left over are odd, so the height becomes 449 and 76 rows remain
// on either side.
VideoDimensions CapturePreviewLayer::fittedDimensions(VideoDimensions frame, VideoDimensions box)
{
	if (frame.width <= 0 || frame.height <= 0 || box.width <= 0 || box.height <= 0)
		return frame;
	const double scale = std::min(double(box.width) / frame.width, double(box.height) / frame.height);
	auto fit = [scale](std::int32_t frameSide, std::int32_t boxSide) {
		const auto side = std::min<std::int32_t>(boxSide, std::int32_t(std::lround(frameSide * scale)));
		// Rounding and the parity step can bring a very thin side to zero or below; caps need at
		// least 1.
		return std::max<std::int32_t>(1, side - (boxSide - side) % 2);
	};
	return { fit(frame.width, box.width), fit(frame.height, box.height) };
}

PixelBufferPtr CapturePreviewLayer::lastRenderedFrame() const
{
	std::lock_guard lock(d_->mutex);
	return d_->lastFrame;
}

std::uint64_t CapturePreviewLayer::renderedFrameCount() const
{
	std::lock_guard lock(d_->mutex);
	return d_->rendered;
}

} // namespace KXCameraKit
