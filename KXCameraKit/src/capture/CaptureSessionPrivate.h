#pragma once

#include "BranchOwner.h"
#include "StreamWatch.h"

#include <KXCameraKit/CaptureSession.h>

#include <KXBase/NotificationCenter.h>

#include <gst/gst.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace KXCameraKit {

/// The session's state and its pipeline. One lock guards everything; the pipeline is rebuilt
/// as a whole when inputs, outputs, layers or the input's format change while running.
class CaptureSession::Private
{
public:
	Private();
	~Private();

	/// A preview layer's branch joins or leaves the session. Any thread.
	void addLayer(const std::shared_ptr<Capture::BranchOwner> &layer);
	void removeLayer(const Capture::BranchOwner *layer);

	std::weak_ptr<CaptureSession> self;
	mutable std::mutex mutex;
	Preset preset = Preset::inputPriority;
	std::shared_ptr<CaptureInput> input;
	int inputListener = 0;
	std::vector<CaptureOutputPtr> outputs;
	std::vector<std::weak_ptr<Capture::BranchOwner>> layers;
	int configurationDepth = 0;
	bool changed = false;
	bool running = false;

	/// One pipeline from its build to its close; the running one is run.
	struct Run;
	/// What the pipelines' threads share with the session, which they may outlive.
	struct Closing;
	std::shared_ptr<Run> run;
	const std::shared_ptr<Closing> closing;
	/// Counts pipelines, so a late error of an old one stops nothing.
	std::uint64_t generation = 0;
	/// Reported stalled and not resumed yet; survives the restarts of the pipeline.
	bool stalled = false;
	/// While stalled: when the camera is opened again next, and the wait after that try.
	std::chrono::steady_clock::time_point nextRestart;
	std::chrono::milliseconds restartDelay{ 0 };
	/// The longest frame interval measured on the camera, handed to each new pipeline's watch.
	std::chrono::milliseconds measuredInterval{ 0 };

	/// Every branch owner: outputs, then the layers that still exist.
	std::vector<std::shared_ptr<Capture::BranchOwner>> ownersLocked() const;
	/// Applies a change now or at the end of the bracket.
	void changedLocked();
	/// Gives every owner a connection when there is an input (new ones for a new input) and
	/// tells it whether frames can come.
	void updateOwnersLocked(bool newInput);
	/// Builds the pipeline and has a GStreamer thread set it playing: never on the caller's
	/// thread nor under the lock, since a frozen camera holds its source's start for half a minute.
	void startPipelineLocked();
	/// A GStreamer thread: waits briefly for the pipelines let go before (a camera node opens
	/// once), starts the pipeline, and closes it if it was let go meanwhile.
	static void startInBackground(GstElement *pipeline, gpointer run);
	/// Lets the pipeline go: no frame reaches an output from now on, and a GStreamer thread (the
	/// starting one, if the start has not returned) closes it.
	void stopPipelineLocked();
	/// A GStreamer thread: sets the pipeline to NULL, which closes the device node.
	static void close(const std::shared_ptr<Run> &run);
	void interruptLocked(const std::vector<std::shared_ptr<Capture::BranchOwner>> &owners, const char *reason);
	struct BusWatch;
	static GstBusSyncReply busMessage(GstBus *bus, GstMessage *message, gpointer watch);
	/// Watches the new pipeline's frames at the tee.
	void watchStreamLocked(GstElement *tee, double frameRate);
	/// Opens the stalled camera again when its back-off has passed.
	void restartIfDueLocked(std::chrono::steady_clock::time_point now);
	void inputEvent(int event);
	/// The input's camera stopped: the pipeline goes, the configuration stays for its return.
	void disconnectedLocked();
	/// The streaming failed (callback queue): a camera that is gone counts as disconnected;
	/// any other cause stops the session and is posted with runtimeErrorNotification.
	void pipelineFailed(std::uint64_t pipelineGeneration, const CaptureServiceError &cause);
	/// The stream watch's reports, on the callback queue.
	void streamSilent(std::uint64_t pipelineGeneration, std::chrono::milliseconds silence);
	void streamFlowing(std::uint64_t pipelineGeneration);
	void post(const char *notification, std::optional<KXBase::Notification::UserInfo> userInfo = std::nullopt) const;
};

} // namespace KXCameraKit
