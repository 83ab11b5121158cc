#pragma once

#include <KXCameraKit/CaptureInput.h>
#include <KXCameraKit/CaptureOutput.h>
#include <KXCameraKit/Export.h>

#include <memory>
#include <vector>

namespace KXCameraKit {

/// Runs one camera input into any number of outputs and preview layers: one GStreamer pipeline
/// from the camera through a tee to a branch per output and per layer, each branch behind a
/// small leaky queue, so a slow consumer drops its own frames and never stalls the others.
///
/// Changes (inputs, outputs, preview layers, a device's active format) apply at once, or at
/// commitConfiguration() when made inside a configuration bracket; a running session then
/// rebuilds its pipeline, closing the camera before opening it again. Every method may be
/// called from any thread; calls are serialised by the session's lock, and no delegate or
/// handler runs under it. No method waits for the camera: pipelines are started and closed on
/// GStreamer threads, since a frozen camera can hold either for half a minute.
class KXCAMERAKIT_EXPORT CaptureSession : public std::enable_shared_from_this<CaptureSession>
{
public:
	/// Posted on the default notification center, on the main thread, with the session as
	/// object and the cause (a CaptureServiceError) under errorKey in the user information, when
	/// its pipeline fails while running, for example deviceInUse for a camera that another
	/// program holds. The session then stops running. A camera that fails because it was
	/// unplugged is not a runtime error: the session stays configured and running, without
	/// frames, as after the device's disconnection.
	static constexpr const char *runtimeErrorNotification = "KXCameraKit.CaptureSessionRuntimeError";
	/// The user-information key of runtimeErrorNotification's cause.
	static constexpr const char *errorKey = "error";
	/// Posted like runtimeErrorNotification, without user information, when the running camera
	/// sent no frame for three of the longest intervals it kept between its recent frames (five
	/// of its advertised rate and half a second at least; two seconds before its pace is known),
	/// so a slow or long-exposing camera is not stalled. The session stays running, opens the
	/// camera again at once, then after 1, 2, 4, 8 and every 10 seconds while it stays stalled, and keeps
	/// its recording and pending captures for the frames after it.
	static constexpr const char *streamStalledNotification = "KXCameraKit.CaptureSessionStreamStalled";
	/// Posted like streamStalledNotification when frames come again after it.
	static constexpr const char *streamResumedNotification = "KXCameraKit.CaptureSessionStreamResumed";

	/// How the session picks the camera's format.
	enum class Preset {
		/// The device's active format.
		inputPriority,
		/// The device's 1280x720 format, else its active format.
		hd1280x720,
		/// The device's 1920x1080 format, else its active format.
		hd1920x1080,
		/// The device's 3840x2160 format, else its active format.
		hd4K3840x2160,
	};

	/// A new session: not running, no input, no output. Any thread.
	static std::shared_ptr<CaptureSession> make();
	/// Stops running (pending captures fail with interrupted, a recording is finalized) and joins
	/// every thread of the session before returning.
	~CaptureSession();
	CaptureSession(const CaptureSession &) = delete;
	CaptureSession &operator=(const CaptureSession &) = delete;

	Preset sessionPreset() const;
	void setSessionPreset(Preset preset);

	/// False when the input is already in a session or this session already has an input.
	bool canAddInput(const std::shared_ptr<CaptureInput> &input) const;
	/// Adds the input if canAddInput() holds; returns whether it did.
	bool addInput(const std::shared_ptr<CaptureInput> &input);
	/// Removes the input; its connections end, pending captures fail with interrupted and a
	/// running recording is finalized. Nothing if the input is not in this session.
	void removeInput(const std::shared_ptr<CaptureInput> &input);
	std::vector<std::shared_ptr<CaptureInput>> inputs() const;

	/// False when the output is already in a session, or this session already has an output of
	/// the same kind (one movie, one photo, one still-image output; any number of video data
	/// outputs).
	bool canAddOutput(const CaptureOutputPtr &output) const;
	/// Adds the output if canAddOutput() holds; returns whether it did.
	bool addOutput(const CaptureOutputPtr &output);
	/// Removes the output, ending its captures and recording like removeInput(). Nothing if the
	/// output is not in this session.
	void removeOutput(const CaptureOutputPtr &output);
	std::vector<CaptureOutputPtr> outputs() const;

	/// Opens a configuration bracket: changes wait for the matching commitConfiguration().
	/// Brackets nest.
	void beginConfiguration();
	/// Closes a bracket; the outermost one applies the changes made inside it.
	void commitConfiguration();

	/// Starts the pipeline on a GStreamer thread and returns at once. isRunning() is true on
	/// return, also without an input (frames flow once one is added). A camera that cannot be
	/// opened makes the session post runtimeErrorNotification and stop.
	void startRunning();
	/// Stops the pipeline and returns at once: no frame reaches an output afterwards, and a
	/// GStreamer thread closes the camera (the NULL state), as soon as a start held up by a frozen
	/// camera returns; the next start waits up to two seconds for that. Pending captures fail with
	/// interrupted and a running recording is finalized.
	void stopRunning();
	bool isRunning() const;

	class Private;
	/// The layer's internal state (opaque outside the library).
	Private &internals() const { return *d_; }

private:
	CaptureSession();
	std::shared_ptr<Private> d_;
};

using CaptureSessionPtr = std::shared_ptr<CaptureSession>;

} // namespace KXCameraKit
