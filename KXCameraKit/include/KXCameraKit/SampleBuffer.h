#pragma once

#include <KXCameraKit/Export.h>
#include <KXCameraKit/PixelBuffer.h>

#include <chrono>
#include <memory>
#include <optional>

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
							std::chrono::nanoseconds duration,
							std::optional<std::chrono::steady_clock::time_point> captureTime = std::nullopt);
	~SampleBuffer();
	SampleBuffer(const SampleBuffer &) = delete;
	SampleBuffer &operator=(const SampleBuffer &) = delete;

	/// When the frame was captured: the running time of the session's pipeline, which starts
	/// again when the session rebuilds it.
	std::chrono::nanoseconds presentationTimeStamp() const;
	/// The presentation time on the steady clock: when the camera took the frame (a station's
	/// camera: when it rendered it), comparable with std::chrono::steady_clock::now(). Nothing
	/// when the pipeline had no clock for it.
	std::optional<std::chrono::steady_clock::time_point> captureTime() const;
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
