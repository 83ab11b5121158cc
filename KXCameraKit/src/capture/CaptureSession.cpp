#include "CaptureSessionPrivate.h"

#include "../Log.h"
#include "CallbackQueue.h"
#include "CaptureDevicePrivate.h"
#include "CaptureInputPrivate.h"
#include "CaptureOutputPrivate.h"
#include "GStreamer.h"

#include <KXCameraKit/CaptureDeviceInput.h>

#include <KXBase/NotificationCenter.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>

namespace KXCameraKit {

namespace {

constexpr const char *logCategory = "CaptureSession";
constexpr GstClockTime startTimeout = 3 * GST_SECOND;
// The waits between the tries to open a stalled camera again (the first comes with the stall):
// doubled from the first up to the last, and kept up for as long as it stays stalled.
constexpr std::chrono::milliseconds firstRestartDelay{ 1000 };
constexpr std::chrono::milliseconds longestRestartDelay{ 10000 };
// How long a new pipeline waits for the ones let go before it to close: a V4L2 node opens
// once, while a PipeWire source stuck in its start must not hold up the next try.
constexpr auto closeWait = std::chrono::seconds(2);

// Whether the error is a source's stop for want of a format: the camera offered the format when
// it was listed, so it refuses it now.
bool isNotNegotiated(GstMessage *message)
{
	const GstStructure *details = nullptr;
	gst_message_parse_error_details(message, &details);
	gint flow = GST_FLOW_OK;
	return details && gst_structure_get_int(details, "flow-return", &flow) && flow == GST_FLOW_NOT_NEGOTIATED;
}

// What a pipeline error means for the application, streaming the format described.
CaptureServiceError errorOf(GstMessage *message, const std::string &format)
{
	using Code = CaptureServiceError::Code;
	if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR)
		return { Code::streamFailed, "the camera stream ended" };
	// A camera shared through PipeWire streams one format to all its users: another program has
	// it at another one.
	if (isNotNegotiated(message))
		return { Code::deviceInUse, "the camera is in use at another format: " + format +
						    " is not available now (the camera refused it: not-negotiated)" };
	GError *error = nullptr;
	gchar *debug = nullptr;
	gst_message_parse_error(message, &error, &debug);
	std::string text = error ? error->message : "unknown error";
	Code code = Code::streamFailed;
	if (error && error->domain == GST_RESOURCE_ERROR) {
		if (error->code == GST_RESOURCE_ERROR_BUSY)
			code = Code::deviceInUse;
		else if (error->code == GST_RESOURCE_ERROR_NOT_FOUND || error->code == GST_RESOURCE_ERROR_OPEN_READ ||
			 error->code == GST_RESOURCE_ERROR_OPEN_READ_WRITE || error->code == GST_RESOURCE_ERROR_READ)
			code = Code::deviceNotAvailable;
	} else if (error && error->domain == GST_CORE_ERROR && error->code == GST_CORE_ERROR_MISSING_PLUGIN) {
		code = Code::elementMissing;
	} else if (error && error->domain == GST_STREAM_ERROR && error->code == GST_STREAM_ERROR_FORMAT) {
		code = Code::formatUnsupported;
	}
	if (debug)
		text += std::string(" (") + debug + ")";
	g_clear_error(&error);
	g_free(debug);
	return { code, text };
}

CaptureDevicePtr deviceOf(const std::shared_ptr<CaptureInput> &input)
{
	return input ? input->internals().device : nullptr;
}

CaptureDeviceFormat formatFor(const CaptureDevice &device, CaptureSession::Preset preset)
{
	VideoDimensions wanted;
	switch (preset) {
	case CaptureSession::Preset::inputPriority: return device.activeFormat();
	case CaptureSession::Preset::hd1280x720: wanted = { 1280, 720 }; break;
	case CaptureSession::Preset::hd1920x1080: wanted = { 1920, 1080 }; break;
	case CaptureSession::Preset::hd4K3840x2160: wanted = { 3840, 2160 }; break;
	}
	const auto active = device.activeFormat();
	if (active.videoDimensions() == wanted)
		return active;
	std::optional<CaptureDeviceFormat> best;
	for (const auto &format : device.formats())
		if (format.videoDimensions() == wanted && (!best || format.maxFrameRate() > best->maxFrameRate()))
			best = format;
	return best.value_or(active);
}

void play(GstElement *pipeline)
{
	if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
		Log::error(logCategory, "the pipeline does not start");
	else if (gst_element_get_state(pipeline, nullptr, nullptr, startTimeout) != GST_STATE_CHANGE_SUCCESS)
		Log::warning(logCategory, "the pipeline is not playing after ", startTimeout / GST_MSECOND, " ms");
}

} // namespace

struct CaptureSession::Private::Closing {
	std::mutex mutex;
	std::condition_variable closed;
	/// Pipelines let go and not closed yet.
	int pending = 0;
};

struct CaptureSession::Private::Run {
	Run(GstElement *pipeline, std::shared_ptr<Closing> closing) : pipeline(pipeline), closing(std::move(closing)) {}
	~Run() { gst_object_unref(pipeline); }
	Run(const Run &) = delete;
	Run &operator=(const Run &) = delete;

	GstElement *const pipeline;
	const std::shared_ptr<Closing> closing;
	/// Destroyed after the close: the pad's streaming must have stopped.
	std::unique_ptr<Capture::StreamWatch> streamWatch;
	/// Under closing->mutex: the start returned; the session let the pipeline go.
	bool started = false;
	bool released = false;
	/// Read without a lock by the bus handler, which stays silent from then on.
	std::atomic<bool> quiet{ false };
};

/// What one pipeline's bus handler knows of its session: the handler outlives no pipeline, and
/// reports the pipeline's first failure only.
struct CaptureSession::Private::BusWatch {
	BusWatch(std::weak_ptr<CaptureSession> session, std::uint64_t generation, std::weak_ptr<Run> run,
		 std::string format)
		: session(std::move(session)), generation(generation), run(std::move(run)), format(std::move(format))
	{
	}
	const std::weak_ptr<CaptureSession> session;
	const std::uint64_t generation;
	const std::weak_ptr<Run> run;
	/// The format streamed, for the failures' reasons.
	const std::string format;
	std::atomic<bool> failed{ false };
};

CaptureSession::Private::Private() : closing(std::make_shared<Closing>()) {}

CaptureSession::Private::~Private() = default;

std::vector<std::shared_ptr<Capture::BranchOwner>> CaptureSession::Private::ownersLocked() const
{
	std::vector<std::shared_ptr<Capture::BranchOwner>> owners;
	for (const auto &output : outputs)
		owners.push_back(std::static_pointer_cast<Capture::BranchOwner>(output->internals().shared_from_this()));
	for (const auto &layer : layers)
		if (auto owner = layer.lock())
			owners.push_back(owner);
	return owners;
}

// A new input gives each owner a fresh connection. Otherwise an existing connection stays, so what
// the caller set on it survives a rebuild, and owners without one get theirs. Without an input the
// connections are taken away.
void CaptureSession::Private::updateOwnersLocked(bool newInput)
{
	const auto device = deviceOf(input);
	// False while the camera is disconnected, though the session itself stays running.
	const bool streaming = running && device && device->isConnected();
	for (const auto &owner : ownersLocked()) {
		if (!input)
			owner->setConnection(nullptr);
		else if (newInput || !owner->currentConnection())
			owner->setConnection(std::make_shared<CaptureConnection>(
				std::make_shared<CaptureConnection::Private>(MediaType::video, true, true)));
		owner->setRunning(streaming);
	}
}

/// The owners no longer run by then: what a capture asks for afterwards fails at once, and what it
/// asked for before is failed here, so no request waits for frames that never come.
void CaptureSession::Private::interruptLocked(const std::vector<std::shared_ptr<Capture::BranchOwner>> &owners,
					      const char *reason)
{
	const CaptureServiceError error(CaptureServiceError::Code::interrupted, reason);
	for (const auto &owner : owners)
		owner->interrupt(error);
}

// Inside a configuration this just notes the change. Otherwise a running pipeline is torn down and
// built anew without interrupting the outputs, so waiting photos and a recording are not ended by
// it.
void CaptureSession::Private::changedLocked()
{
	if (configurationDepth > 0) {
		changed = true;
		return;
	}
	changed = false;
	updateOwnersLocked(false);
	if (running) {
		stopPipelineLocked();
		startPipelineLocked();
	}
}

void CaptureSession::Private::startPipelineLocked()
{
	const auto device = deviceOf(input);
	if (!device || !device->isConnected() || !Capture::ensureGStreamer())
		return;
	const auto format = formatFor(*device, preset);
	const double rate = device->internals().frameRateFor(format);
	const Capture::StreamFormat stream{ format.videoDimensions(), rate > 0 ? rate : 30 };

	std::optional<CaptureServiceError> error;
	GstElement *source = device->internals().makeSource(format, error);
	GstElement *tee = Capture::makeElement("tee", error);
	if (!source || !tee) {
		Log::error(logCategory, "cannot build the pipeline: ", error ? error->description() : "unknown error");
		if (source)
			gst_object_unref(gst_object_ref_sink(source));
		if (tee)
			gst_object_unref(gst_object_ref_sink(tee));
		return;
	}
	// A tee without branches, or with a branch that is not linked yet, must still run.
	g_object_set(tee, "allow-not-linked", TRUE, nullptr);
	Capture::publishFrames(tee);
	GstElement *pipeline = gst_pipeline_new("capture-session");
	gst_bin_add_many(GST_BIN(pipeline), source, tee, nullptr);
	gst_element_link(source, tee);
	for (const auto &owner : ownersLocked()) {
		std::optional<CaptureServiceError> branchError;
		GstElement *branch = owner->makeBranch(stream, branchError);
		if (!branch) {
			Log::error(logCategory, "a branch is left out: ",
				   branchError ? branchError->description() : "unknown error");
			continue;
		}
		gst_bin_add(GST_BIN(pipeline), branch);
		if (!gst_element_link(tee, branch))
			Log::error(logCategory, "a branch cannot be linked to the tee");
	}

	++generation;
	run = std::make_shared<Run>(pipeline, closing);
	watchStreamLocked(tee, stream.frameRate);
	// Each message is handled, and dropped, on the thread that posts it: no thread of ours pops
	// the bus, so no message is handed to another thread through the bus's lock-free queue.
	GstBus *bus = gst_element_get_bus(pipeline);
	auto watch = std::make_unique<BusWatch>(self, generation, run, format.description());
	gst_bus_set_sync_handler(bus, busMessage, watch.release(),
				 [](gpointer data) { delete static_cast<BusWatch *>(data); });
	gst_object_unref(bus);

	gst_element_call_async(pipeline, startInBackground, new std::shared_ptr<Run>(run),
			       [](gpointer data) { delete static_cast<std::shared_ptr<Run> *>(data); });
}

void CaptureSession::Private::startInBackground(GstElement *, gpointer data)
{
	const std::shared_ptr<Run> &run = *static_cast<std::shared_ptr<Run> *>(data);
	Closing &closing = *run->closing;
	{
		std::unique_lock lock(closing.mutex);
		closing.closed.wait_for(lock, closeWait, [&] { return closing.pending == 0 || run->released; });
		if (run->released) {
			lock.unlock();
			close(run);
			return;
		}
	}
	play(run->pipeline);
	{
		std::lock_guard lock(closing.mutex);
		run->started = true;
		if (!run->released)
			return;
	}
	close(run);
}

void CaptureSession::Private::close(const std::shared_ptr<Run> &run)
{
	gst_element_set_state(run->pipeline, GST_STATE_NULL);
	run->streamWatch.reset();
	Closing &closing = *run->closing;
	{
		std::lock_guard lock(closing.mutex);
		--closing.pending;
	}
	closing.closed.notify_all();
}

void CaptureSession::Private::stopPipelineLocked()
{
	if (!run)
		return;
	const auto released = std::exchange(run, nullptr);
	released->quiet = true;
	if (const auto measured = released->streamWatch ? released->streamWatch->longestInterval() : std::chrono::milliseconds(0);
	    measured.count() > 0)
		measuredInterval = measured;
	// From here on no frame reaches an output nor a window: the close may come much later.
	Capture::detachOutputs(released->pipeline);
	for (const auto &owner : ownersLocked())
		if (auto connection = owner->currentConnection())
			connection->internals().attachFlipElement(nullptr);
	bool started;
	{
		std::lock_guard lock(closing->mutex);
		released->released = true;
		++closing->pending;
		started = released->started;
	}
	closing->closed.notify_all();
	// Still starting: the starting thread closes it once its start returns.
	if (started)
		gst_element_call_async(
			released->pipeline, [](GstElement *, gpointer data) { close(*static_cast<std::shared_ptr<Run> *>(data)); }, new std::shared_ptr<Run>(released), [](gpointer data) { delete static_cast<std::shared_ptr<Run> *>(data); });
}

/// The thread that posts the message: a streaming thread, or the one changing the pipeline's state.
GstBusSyncReply CaptureSession::Private::busMessage(GstBus *, GstMessage *message, gpointer data)
{
	auto &watch = *static_cast<BusWatch *>(data);
	const auto type = GST_MESSAGE_TYPE(message);
	const auto run = watch.run.lock();
	if ((type != GST_MESSAGE_ERROR && type != GST_MESSAGE_EOS) || !run || run->quiet || watch.failed.exchange(true)) {
		gst_message_unref(message);
		return GST_BUS_DROP;
	}
	const CaptureServiceError failure = errorOf(message, watch.format);
	Log::error(logCategory, "the pipeline failed: ", failure.description());
	gst_message_unref(message);
	// Not here: the pipeline's state cannot change from one of its own threads.
	Capture::callbackQueue().async([weak = watch.session, pipelineGeneration = watch.generation, failure] {
		if (auto session = weak.lock())
			session->d_->pipelineFailed(pipelineGeneration, failure);
	});
	return GST_BUS_DROP;
}

void CaptureSession::Private::pipelineFailed(std::uint64_t pipelineGeneration, const CaptureServiceError &cause)
{
	{
		std::lock_guard lock(mutex);
		if (generation != pipelineGeneration || !running)
			return;
		// A camera pulled out fails its source before (or instead of) its removal is announced.
		if (const auto device = deviceOf(input); device && device->internals().vanished()) {
			disconnectedLocked();
			return;
		}
		// A stalled camera's source gives up waiting for it: the session stays stalled, and the
		// silence still reported drives the next try.
		if (stalled) {
			Log::warning(logCategory, "the stalled camera's pipeline failed: ", cause.description());
			return;
		}
	}
	if (auto session = self.lock()) {
		session->stopRunning();
		post(runtimeErrorNotification, KXBase::Notification::UserInfo{ { errorKey, cause } });
	}
}

void CaptureSession::Private::watchStreamLocked(GstElement *tee, double frameRate)
{
	GstPad *pad = gst_element_get_static_pad(tee, "sink");
	const std::uint64_t pipelineGeneration = generation;
	auto onQueue = [weak = std::weak_ptr(self), pipelineGeneration](auto report) {
		Capture::callbackQueue().async([weak, pipelineGeneration, report] {
			if (auto session = weak.lock())
				report(*session->d_, pipelineGeneration);
		});
	};
	Capture::StreamWatch::Callbacks callbacks;
	callbacks.silent = [onQueue](std::chrono::milliseconds silence) {
		onQueue([silence](Private &d, std::uint64_t g) { d.streamSilent(g, silence); });
	};
	callbacks.flowing = [onQueue] { onQueue([](Private &d, std::uint64_t g) { d.streamFlowing(g); }); };
	// The virtual camera sends one frame per exposure: one set longer is not a stall.
	if (const auto device = deviceOf(input); device && device->internals().virtualExposure) {
		callbacks.exposure = [exposure = device->internals().virtualExposure] {
			// In units of 100 µs.
			return std::chrono::milliseconds(exposure->exposure.load() / 10);
		};
	}
	run->streamWatch = std::make_unique<Capture::StreamWatch>(pad, frameRate, measuredInterval, std::move(callbacks));
	gst_object_unref(pad);
}

void CaptureSession::Private::streamSilent(std::uint64_t pipelineGeneration, std::chrono::milliseconds silence)
{
	std::lock_guard lock(mutex);
	if (generation != pipelineGeneration || !running || !run)
		return;
	const auto now = std::chrono::steady_clock::now();
	if (!stalled) {
		stalled = true;
		Log::warning(logCategory, "no frame for ", silence.count(), " ms: the camera stalled");
		post(streamStalledNotification);
		// The first try at once.
		restartDelay = {};
		nextRestart = now;
	}
	restartIfDueLocked(now);
}

void CaptureSession::Private::restartIfDueLocked(std::chrono::steady_clock::time_point now)
{
	if (now < nextRestart)
		return;
	restartDelay = std::clamp(restartDelay * 2, firstRestartDelay, longestRestartDelay);
	nextRestart = now + restartDelay;
	Log::info(logCategory, "opening the stalled camera again");
	// A start still held up by the camera is left to its thread: a new source may get frames
	// where that one never will.
	stopPipelineLocked();
	startPipelineLocked();
}

void CaptureSession::Private::streamFlowing(std::uint64_t pipelineGeneration)
{
	std::lock_guard lock(mutex);
	if (generation != pipelineGeneration || !stalled)
		return;
	stalled = false;
	Log::info(logCategory, "the camera sends frames again");
	post(streamResumedNotification);
}

void CaptureSession::Private::post(const char *notification,
				   std::optional<KXBase::Notification::UserInfo> userInfo) const
{
	if (auto session = self.lock())
		KXBase::NotificationCenter::defaultCenter().post(notification, session, std::move(userInfo));
}

void CaptureSession::Private::disconnectedLocked()
{
	stopPipelineLocked();
	updateOwnersLocked(false);
	interruptLocked(ownersLocked(), "the camera was disconnected");
}

void CaptureSession::Private::inputEvent(int event)
{
	std::lock_guard lock(mutex);
	if (event == static_cast<int>(CaptureDevice::Private::Event::disconnected)) {
		disconnectedLocked();
		return;
	}
	// Another format, another frame rate to learn.
	measuredInterval = {};
	changedLocked();
}

void CaptureSession::Private::addLayer(const std::shared_ptr<Capture::BranchOwner> &layer)
{
	std::lock_guard lock(mutex);
	layers.push_back(layer);
	// Done here as well as in changedLocked, which puts it off during a configuration: the new
	// layer has its connection at once.
	updateOwnersLocked(false);
	changedLocked();
}

void CaptureSession::Private::removeLayer(const Capture::BranchOwner *layer)
{
	std::lock_guard lock(mutex);
	std::erase_if(layers, [layer](const std::weak_ptr<Capture::BranchOwner> &weak) {
		auto strong = weak.lock();
		return !strong || strong.get() == layer;
	});
	changedLocked();
}

std::shared_ptr<CaptureSession> CaptureSession::make()
{
	std::shared_ptr<CaptureSession> session(new CaptureSession);
	session->d_->self = session;
	return session;
}

CaptureSession::CaptureSession() : d_(std::make_shared<Private>()) {}

CaptureSession::~CaptureSession()
{
	std::lock_guard lock(d_->mutex);
	d_->stopPipelineLocked();
	d_->running = false;
	auto owners = d_->ownersLocked();
	for (const auto &owner : owners) {
		owner->setRunning(false);
		owner->setConnection(nullptr);
	}
	d_->interruptLocked(owners, "the session was destroyed");
	for (const auto &output : d_->outputs)
		output->internals().setSession(nullptr);
	if (d_->input) {
		deviceOf(d_->input)->internals().removeListener(d_->inputListener);
		d_->input->internals().inSession = false;
	}
}

CaptureSession::Preset CaptureSession::sessionPreset() const
{
	std::lock_guard lock(d_->mutex);
	return d_->preset;
}

void CaptureSession::setSessionPreset(Preset preset)
{
	std::lock_guard lock(d_->mutex);
	if (d_->preset == preset)
		return;
	d_->preset = preset;
	d_->changedLocked();
}

bool CaptureSession::canAddInput(const std::shared_ptr<CaptureInput> &input) const
{
	std::lock_guard lock(d_->mutex);
	return input && !d_->input && !input->internals().inSession;
}

bool CaptureSession::addInput(const std::shared_ptr<CaptureInput> &input)
{
	std::lock_guard lock(d_->mutex);
	bool unclaimed = false;
	if (!input || d_->input || !input->internals().inSession.compare_exchange_strong(unclaimed, true))
		return false;
	d_->input = input;
	d_->measuredInterval = {};
	d_->inputListener = deviceOf(input)->internals().addListener(
		[weak = std::weak_ptr<Private>(d_), device = std::weak_ptr<CaptureDevice>(deviceOf(input))](
			CaptureDevice::Private::Event event) {
			auto d = weak.lock();
			if (!d)
				return;
			{
				std::lock_guard lock(d->mutex);
				if (deviceOf(d->input) != device.lock())
					return;
			}
			d->inputEvent(static_cast<int>(event));
		});
	d_->updateOwnersLocked(true);
	d_->changedLocked();
	return true;
}

void CaptureSession::removeInput(const std::shared_ptr<CaptureInput> &input)
{
	std::lock_guard lock(d_->mutex);
	if (!input || d_->input != input)
		return;
	d_->stopPipelineLocked();
	deviceOf(input)->internals().removeListener(d_->inputListener);
	input->internals().inSession = false;
	d_->input = nullptr;
	d_->updateOwnersLocked(false);
	d_->interruptLocked(d_->ownersLocked(), "the input was removed");
	d_->changedLocked();
}

std::vector<std::shared_ptr<CaptureInput>> CaptureSession::inputs() const
{
	std::lock_guard lock(d_->mutex);
	if (d_->input)
		return { d_->input };
	return {};
}

bool CaptureSession::canAddOutput(const CaptureOutputPtr &output) const
{
	if (!output)
		return false;
	{
		std::lock_guard outputLock(output->internals().mutex);
		if (output->internals().inSession)
			return false;
	}
	std::lock_guard lock(d_->mutex);
	const auto kind = output->internals().kind;
	// Several videoData outputs may be added, but one of each other kind.
	return kind == CaptureOutput::Private::Kind::videoData ||
	       std::none_of(d_->outputs.begin(), d_->outputs.end(),
			    [kind](const CaptureOutputPtr &other) { return other->internals().kind == kind; });
}

bool CaptureSession::addOutput(const CaptureOutputPtr &output)
{
	if (!canAddOutput(output))
		return false;
	std::lock_guard lock(d_->mutex);
	{
		std::lock_guard outputLock(output->internals().mutex);
		// Checked again, because another session may have claimed the output since canAddOutput
		// let go of its mutex.
		if (output->internals().inSession)
			return false;
		output->internals().inSession = true;
		output->internals().session = d_->self;
	}
	d_->outputs.push_back(output);
	d_->updateOwnersLocked(false);
	d_->changedLocked();
	return true;
}

void CaptureSession::removeOutput(const CaptureOutputPtr &output)
{
	std::lock_guard lock(d_->mutex);
	auto it = std::find(d_->outputs.begin(), d_->outputs.end(), output);
	if (it == d_->outputs.end())
		return;
	d_->outputs.erase(it);
	auto &owner = output->internals();
	owner.setRunning(false);
	owner.setConnection(nullptr);
	owner.setSession(nullptr);
	owner.interrupt(CaptureServiceError(CaptureServiceError::Code::interrupted, "the output was removed"));
	d_->changedLocked();
}

std::vector<CaptureOutputPtr> CaptureSession::outputs() const
{
	std::lock_guard lock(d_->mutex);
	return d_->outputs;
}

void CaptureSession::beginConfiguration()
{
	std::lock_guard lock(d_->mutex);
	++d_->configurationDepth;
}

void CaptureSession::commitConfiguration()
{
	std::lock_guard lock(d_->mutex);
	if (d_->configurationDepth == 0)
		return;
	// Calls nest: after two begins the first commit leaves the depth at 1, and the second, at 0,
	// does one rebuild for all the changes.
	if (--d_->configurationDepth == 0 && d_->changed)
		d_->changedLocked();
}

void CaptureSession::startRunning()
{
	std::lock_guard lock(d_->mutex);
	if (d_->running)
		return;
	// Records the request even with no input; addInput then starts the pipeline through
	// changedLocked.
	d_->running = true;
	d_->updateOwnersLocked(false);
	d_->startPipelineLocked();
}

void CaptureSession::stopRunning()
{
	std::lock_guard lock(d_->mutex);
	if (!d_->running)
		return;
	d_->running = false;
	d_->stopPipelineLocked();
	d_->updateOwnersLocked(false);
	d_->interruptLocked(d_->ownersLocked(), "the session stopped");
}

bool CaptureSession::isRunning() const
{
	std::lock_guard lock(d_->mutex);
	return d_->running;
}

} // namespace KXCameraKit
