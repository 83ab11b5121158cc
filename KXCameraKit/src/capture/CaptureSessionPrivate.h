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

	GstElement *pipeline = nullptr;
	/// Counts pipelines, so a late error of an old one stops nothing.
	std::uint64_t generation = 0;
	/// The running pipeline's frames at the tee.
	std::unique_ptr<Capture::StreamWatch> streamWatch;
	/// Reported stalled and not resumed yet; survives the restarts of the pipeline.
	bool stalled = false;
	std::chrono::steady_clock::time_point lastRestart;
	/// A stall restart's pipeline while a GStreamer thread sets it playing without the lock: a
	/// frozen camera's source can hold its start for half a minute. Stopped meanwhile, it is left,
	/// with its stream watch, to that thread to close once the start returns.
	GstElement *starting = nullptr;
	std::unique_ptr<Capture::StreamWatch> leftWatch;

	/// Every branch owner: outputs, then the layers that still exist.
	std::vector<std::shared_ptr<Capture::BranchOwner>> ownersLocked() const;
	/// Applies a change now or at the end of the bracket.
	void changedLocked();
	/// Gives every owner a connection when there is an input (new ones for a new input) and
	/// tells it whether frames can come.
	void updateOwnersLocked(bool newInput);
	/// Builds and starts the pipeline; in the background, the start runs on a GStreamer thread.
	void startPipelineLocked(bool inBackground = false);
	/// A GStreamer thread: the background start, and the close of a pipeline stopped meanwhile.
	static void startInBackground(GstElement *pipeline, gpointer d);
	void stopPipelineLocked();
	void interruptLocked(const std::vector<std::shared_ptr<Capture::BranchOwner>> &owners, const char *reason);
	struct BusWatch;
	static GstBusSyncReply busMessage(GstBus *bus, GstMessage *message, gpointer watch);
	/// Watches the new pipeline's frames at the tee.
	void watchStreamLocked(GstElement *tee, double frameRate);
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
