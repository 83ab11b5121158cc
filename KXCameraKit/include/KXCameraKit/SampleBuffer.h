#pragma once

#include <KXCameraKit/Export.h>
#include <KXCameraKit/PixelBuffer.h>

#include <chrono>
#include <memory>

namespace KXCameraKit {

/// One video frame as delivered by a capture output: its picture and its timing. Immutable and
/// shared through SampleBufferPtr; any thread may read it.
class KXCAMERAKIT_EXPORT SampleBuffer
{
public:
	/// A frame of the picture shown from the presentation time for the duration. Nothing when
	/// the picture is missing. Any thread.
	static std::shared_ptr<const SampleBuffer> make(PixelBufferPtr imageBuffer,
							std::chrono::nanoseconds presentationTimeStamp,
							std::chrono::nanoseconds duration);
	/// The same, with the moment of capture on the program's monotonic clock.
	static std::shared_ptr<const SampleBuffer> make(PixelBufferPtr imageBuffer,
							std::chrono::nanoseconds presentationTimeStamp,
							std::chrono::nanoseconds duration,
							std::chrono::steady_clock::time_point captureTime);
	~SampleBuffer();
	SampleBuffer(const SampleBuffer &) = delete;
	SampleBuffer &operator=(const SampleBuffer &) = delete;

	/// When the frame was captured: the running time of the session's pipeline, which starts
	/// again when the session rebuilds it.
	std::chrono::nanoseconds presentationTimeStamp() const;
	/// When the frame was captured on std::chrono::steady_clock, the clock that device reports
	/// are stamped with: the station's camera gives the moment it rendered the frame; other
	/// cameras the moment the frame reached the output, later than the exposure by the
	/// pipeline's latency; make() without it, the moment it was called.
	std::chrono::steady_clock::time_point captureTime() const;
	/// How long the frame is shown: one frame interval of the source.
	std::chrono::nanoseconds duration() const;
	/// The picture; never null.
	const PixelBufferPtr &imageBuffer() const;

private:
	class Private;
	explicit SampleBuffer(std::unique_ptr<Private> d);
	std::unique_ptr<Private> d_;
};

/// A shared, immutable frame.
using SampleBufferPtr = std::shared_ptr<const SampleBuffer>;

} // namespace KXCameraKit
