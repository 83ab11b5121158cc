#pragma once

#include <KXCameraKit/CaptureOutput.h>
#include <KXCameraKit/CaptureServiceError.h>
#include <KXCameraKit/Export.h>

#include <KXBase/URL.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace KXCameraKit {

class CaptureMovieFileOutput;

/// Receives the start and the end of a recording. Both run on the recording's own thread,
/// never the main thread; they must not wait for the main thread while it may be waiting for
/// the recording to end.
class KXCAMERAKIT_EXPORT CaptureFileOutputRecordingDelegate
{
public:
	virtual ~CaptureFileOutputRecordingDelegate() = default;
	/// The first frame has been handed to the encoder.
	virtual void fileOutputDidStartRecording(CaptureMovieFileOutput &output, const KXBase::URL &fileURL) = 0;
	/// The recording has ended and its file is finalized and closed (as far as it was written).
	/// error is empty for a recording stopped by stopRecording() or replaced by a new
	/// startRecording(); otherwise it says why it ended. Called exactly once per startRecording().
	virtual void fileOutputDidFinishRecording(CaptureMovieFileOutput &output, const KXBase::URL &fileURL,
						  const std::optional<CaptureServiceError> &error) = 0;
};

/// Records the session's video into QuickTime movie files (H.264 in 4:2:0, qtmux). Each
/// recording runs in a pipeline of its own, fed from the session, so a failing recording never
/// stops the session or its other outputs. The file is written in fragments of a second and
/// gets an ordinary index at its end, so a recording cut off by a crash still plays up to about
/// its last second. Every method may be called from any thread.
class KXCAMERAKIT_EXPORT CaptureMovieFileOutput : public CaptureOutput
{
public:
	/// The longest recording; a recording reaching it ends with maximumDurationReached.
	static constexpr std::chrono::hours maxRecordedDuration{ 4 };

	/// A new output, in no session. Any thread.
	static std::shared_ptr<CaptureMovieFileOutput> make();
	/// Stops a running recording (the delegate is told) and waits for its thread.
	~CaptureMovieFileOutput() override;

	/// Starts recording the connection's frames to the file (replaced if it exists), with the
	/// connection's mirroring and orientation. A recording already running is finalized first
	/// and reported finished without error. Without a video connection or a running session the
	/// delegate is told at once that the recording finished with noVideoConnection or
	/// sessionNotRunning (start is then not reported). The delegate is held weakly.
	void startRecording(const KXBase::URL &fileURL, std::weak_ptr<CaptureFileOutputRecordingDelegate> delegate);
	/// Ends the running recording: end-of-stream into its pipeline, then, asynchronously, the
	/// file is finalized and the delegate told. Returns at once; nothing without a recording.
	void stopRecording();
	/// True from startRecording() until the recording ends (before the finish is reported).
	bool isRecording() const;
	/// The file of the running recording.
	std::optional<KXBase::URL> outputFileURL() const;
	/// The media time written so far in the running recording (zero without one).
	std::chrono::nanoseconds recordedDuration() const;
	/// Frames handed to the running recording's encoder so far.
	std::uint64_t recordedFrameCount() const;
	/// Frames of the running recording lost because the encoder fell behind.
	std::uint64_t droppedFrameCount() const;

private:
	class Private;
	explicit CaptureMovieFileOutput(std::shared_ptr<CaptureOutput::Private> d);
};

} // namespace KXCameraKit
