#pragma once

#include "CaptureConnectionPrivate.h"

#include <KXCameraKit/CaptureDeviceFormat.h>
#include <KXCameraKit/CaptureServiceError.h>
#include <KXCameraKit/PixelBuffer.h>

#include <gst/gst.h>
#include <gst/video/video.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace KXCameraKit::Capture {

/// Where the frame sink of a branch hands its frames. handleSample runs on a GStreamer streaming
/// thread: it must copy or reference what it keeps and never wait for anything but its own
/// short locks.
class FrameTarget
{
public:
	virtual ~FrameTarget() = default;
	virtual void handleSample(GstSample *sample) = 0;
};

/// What a branch needs to know about the stream it is built for.
struct StreamFormat {
	VideoDimensions dimensions;
	double frameRate = 30;
	/// Bytes of one BGRA frame.
	std::size_t frameBytes() const
	{
		return static_cast<std::size_t>(dimensions.width) * static_cast<std::size_t>(dimensions.height) * 4;
	}
};

/// The queue at the head of every branch: leaky, so a slow branch drops its own oldest frames
/// instead of blocking the tee, and bounded in frames and bytes, so 4K frames cannot pile up.
GstElement *makeBranchQueue(const StreamFormat &format, unsigned frames);
/// A sink for BGRA frames that hands each to the target on its streaming thread, keeps none of
/// them and does not sync to the clock (the target is held until the sink is destroyed).
GstElement *makeFrameSink(std::shared_ptr<FrameTarget> target, const StreamFormat &format);
/// Cuts the pipeline off from everything outside it, whenever the pipeline itself stops: every
/// frame sink from its target (a frame being handed over is waited for, and none comes after),
/// and every window sink is closed and kept closed, so the application may close the window at
/// once. Bounded by the sinks, never by the camera. Any thread but the pipeline's streaming threads.
void detachOutputs(GstElement *pipeline);
/// Makes what the source's thread wrote into each frame reaching the element's sink pad visible
/// to the frame sinks' threads: GStreamer's queues hand frames over with futex-based locks that
/// ThreadSanitizer cannot see. Call for the tee.
void publishFrames(GstElement *element);
/// A bin of the elements linked in order, with a sink ghost pad; nullptr (and the elements
/// released) when one of them is missing.
GstElement *makeBranchBin(const char *name, const std::vector<GstElement *> &elements,
			  std::optional<CaptureServiceError> &error);
/// Makes an element, or records that it is missing.
GstElement *makeElement(const char *factory, std::optional<CaptureServiceError> &error);
/// Makes a flip element that lets frames through untouched while it does not flip.
GstElement *makeFlipElement(std::optional<CaptureServiceError> &error);

/// Maps the frame of a BGRA sample for reading; false (nothing mapped) for any other sample.
bool mapBgraFrame(GstSample *sample, GstVideoFrame &frame);
/// Copies the frame of a BGRA sample out of the pipeline, turned by the transform on the way.
PixelBufferPtr copyPicture(GstSample *sample, PictureTransform transform);
/// The frame of a BGRA sample as a picture: the sample's own bytes where it needs no turning
/// and the bound of held frames allows (mapPixelBuffer), a copy otherwise.
PixelBufferPtr framePicture(GstSample *sample, PictureTransform transform);
/// A buffer's timestamps (GST_CLOCK_TIME_NONE where it has none).
struct FrameTiming {
	GstClockTime pts = GST_CLOCK_TIME_NONE;
	GstClockTime duration = GST_CLOCK_TIME_NONE;
};
FrameTiming frameTiming(GstBuffer *buffer);
/// The sample's presentation time and duration (zero where it has none).
std::chrono::nanoseconds presentationTime(GstSample *sample);
std::chrono::nanoseconds frameDuration(GstSample *sample);
/// The sample's presentation time on the steady clock, as the sink that handed it over put it in
/// the sample's information (nothing when the pipeline had no clock then).
std::optional<std::chrono::steady_clock::time_point> captureTime(GstSample *sample);

} // namespace KXCameraKit::Capture
