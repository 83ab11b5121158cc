#pragma once

#include <KXCameraKit/CameraControl.h>
#include <KXCameraKit/Capturable.h>
#include <KXCameraKit/CaptureDevice.h>
#include <KXCameraKit/CaptureInput.h>
#include <KXCameraKit/CaptureOutput.h>
#include <KXCameraKit/CapturePreviewLayer.h>
#include <KXCameraKit/CaptureServiceError.h>
#include <KXCameraKit/CaptureSession.h>
#include <KXCameraKit/ControlProfileStore.h>
#include <KXCameraKit/Export.h>
#include <KXCameraKit/FlipOptions.h>
#include <KXCameraKit/Snapshot.h>

#include <KXBase/DispatchQueue.h>
#include <KXBase/Result.h>
#include <KXBase/URL.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace KXCameraKit {

class CameraUtilDelegate;

/// The camera of the application: one capture session with a still-image output and a movie
/// output from the start, the cameras of the machine, the open camera, preview layers,
/// snapshots, recordings into temporary files, raw frames and one set of flips that snapshots,
/// recordings and preview layers apply (raw frames never). Main-thread object, except where a
/// member says otherwise; made with make() because callbacks and notifications refer to it.
class KXCAMERAKIT_EXPORT CameraUtil : public std::enable_shared_from_this<CameraUtil>
{
public:
	/// Posted on the default notification center by flip() and by every successful open(),
	/// with the CameraUtil as object and no user information.
	static constexpr const char *flipOptionsWasChangedNotification = "com.corvane.KXCameraUtil._flipOptionsWasChanged";

	/// A CameraUtil with its session (not running, no camera), a PhotoOutput and a
	/// MovieFileOutput attached, observing device arrivals and removals (device monitoring is
	/// started here) and the session's failures and stalls. The recordings that killed processes
	/// left in the temporary directory are removed here. Main thread.
	static std::shared_ptr<CameraUtil> make();
	/// Stops the session; a running recording is finalized and its file deleted (the delegate is
	/// not told). The camera's pipeline is closed on a GStreamer thread, which nothing of this
	/// object reaches, so a frozen camera does not hold up the destruction. Main thread.
	~CameraUtil();
	CameraUtil(const CameraUtil &) = delete;
	CameraUtil &operator=(const CameraUtil &) = delete;

	/// The video devices, virtual cameras included; a fresh query on every call. Any thread.
	std::vector<CaptureDevicePtr> cameras() const;
	/// The open camera, or null. Main thread.
	CaptureDevicePtr activeCamera() const;
	/// Any thread.
	bool isRunning() const;
	/// Whether the frame output runs. Main thread.
	bool isOutputingFrame() const;
	/// Whether the movie output records. Any thread.
	bool isRecording() const;
	/// The current flips. Any thread.
	FlipOptions flipOptions() const;

	/// The observer, held weakly. Any thread.
	std::shared_ptr<CameraUtilDelegate> delegate() const;
	void setDelegate(std::weak_ptr<CameraUtilDelegate> delegate);

	/// The session; never replaced. Any thread.
	const CaptureSessionPtr &session() const;
	/// The still-image output. Main thread.
	Capturable &capturable() const;

	/// Main thread.
	void startSession();
	/// Main thread. A running recording ends, reported with interrupted; pending snapshots
	/// complete with sysErr.
	void stopSession();
	/// Adds the input in a configuration bracket if the session can take it. Main thread.
	bool addInput(const std::shared_ptr<CaptureInput> &input);
	/// Main thread.
	void removeInput(const std::shared_ptr<CaptureInput> &input);
	/// Adds the output in a configuration bracket if the session can take it. Main thread.
	bool addOutput(const CaptureOutputPtr &output);
	/// Main thread.
	void removeOutput(const CaptureOutputPtr &output);

	/// Closes the open camera, then opens the device. False when no input can be made for it
	/// (the previous camera stays closed). An input that the session refuses is still kept and
	/// reported open. Posts the flip notification on success. Main thread.
	bool open(const CaptureDevicePtr &device);
	/// open(), giving why no input could be made for the device when it fails (deviceNotAvailable
	/// for a camera that is gone or cannot be opened, elementMissing without GStreamer). Main
	/// thread.
	KXBase::Result<void, CaptureServiceError> openWithReason(const CaptureDevicePtr &device);
	/// Closes the open camera, if any, and tells the delegate. Main thread.
	void close();

	/// Whether a camera closed by its disconnection is opened again when it comes back (the same
	/// unique identifier), with the format it had; flips stay as they are. On by default; an
	/// open() or close() of the application's own cancels a pending return. Main thread.
	bool reopensReturningCamera() const;
	void setReopensReturningCamera(bool reopens);

	/// A picture with the current flips; the completion runs on the main queue. Main thread.
	void captureSnapshot(Capturable::Completion completion);
	/// captureSnapshot(), the picture with the open camera's exposure, gain and white balance in
	/// force when it was asked for. Main thread.
	void captureSnapshotWithSettings(std::function<void(KXBase::Result<Snapshot, CaptureError>)> completion);

	/// The open camera's controls with the values read back from it; deviceNotAvailable without
	/// an open camera, unknownControl for a camera that has none here. May block for the
	/// device's answer (see CameraControls). Main thread.
	KXBase::Result<std::vector<CameraControl>, CaptureServiceError> controls();
	/// Sets a control of the open camera live and records the value in the camera's profile,
	/// which every later open() of that camera (after a replug or in a later run) applies before
	/// its first frame. Virtual cameras keep no profile: their identity is a count within the
	/// process. The value read back from the camera. Main thread.
	KXBase::Result<double, CaptureServiceError> setControl(const std::string &name, double value);
	/// Where the profiles are kept: ControlProfileStore() (under XDG_CONFIG_HOME) unless set.
	/// Main thread.
	const ControlProfileStore &controlProfiles() const;
	void setControlProfiles(ControlProfileStore store);
	/// Starts a recording with the current flips; see MovieFileOutput::startRecording(). A
	/// recording already running ends first (reported finished). Main thread.
	bool startRecording();
	/// startRecording(), giving the temporary file's URL or why no recording was asked for.
	/// Main thread.
	KXBase::Result<KXBase::URL, CaptureServiceError> startRecordingWithReason();
	/// Where the next recordings' files go: the temporary directory while this is empty (the
	/// default). A program that keeps its movies in one folder records there, so that a movie
	/// moved out of the delegate's finish call never crosses file systems, and one left by a
	/// killed process is found beside the others. The files are deleted after the finish call
	/// wherever they are. Main thread.
	const std::filesystem::path &recordingDirectory() const;
	void setRecordingDirectory(std::filesystem::path directory);
	/// Ends the running recording; the delegate is told once its file is finalized. Main thread.
	void finishRecording();

	/// Starts handing raw frames to the delegate on the queue; nothing if the frame output
	/// already runs (the first queue stays). Main thread.
	void startOutputFrame(std::shared_ptr<KXBase::DispatchQueue> queue);
	/// Main thread.
	void stopOutputingFrame();

	/// Stores the flips (also unchanged ones) and posts the flip notification. Main thread.
	void flip(FlipOptions flipOptions);
	/// A preview layer of the session. It shows the flips from the next flip notification on;
	/// its registration for it ends with the layer. Main thread.
	CapturePreviewLayerPtr makePreviewLayer();

	class Private;

private:
	CameraUtil();
	/// Opens the device if it is the camera lost to its disconnection. Main thread.
	void reopenIfReturning(const CaptureDevicePtr &device);
	/// Reaches the device's controls and applies its stored profile. Main thread.
	void applyControlProfile(const CaptureDevicePtr &device);
	std::shared_ptr<Private> d_;
};

using CameraUtilPtr = std::shared_ptr<CameraUtil>;

} // namespace KXCameraKit
