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

namespace KXCameraKit {

namespace {

constexpr const char *logCategory = "CaptureSession";
constexpr GstClockTime startTimeout = 3 * GST_SECOND;
// How often a stalled camera is opened again while it stays stalled.
constexpr auto restartInterval = std::chrono::seconds(3);

// What a pipeline error means for the application.
CaptureServiceError errorOf(GstMessage *message)
{
	using Code = CaptureServiceError::Code;
	if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR)
		return {Code::streamFailed, "the camera stream ended"};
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
	return {code, text};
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
	case CaptureSession::Preset::hd1280x720: wanted = {1280, 720}; break;
	case CaptureSession::Preset::hd1920x1080: wanted = {1920, 1080}; break;
	case CaptureSession::Preset::hd4K3840x2160: wanted = {3840, 2160}; break;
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

/// What one pipeline's bus handler knows of its session: the handler outlives no pipeline, and
/// reports the pipeline's first failure only.
struct CaptureSession::Private::BusWatch {
	BusWatch(std::weak_ptr<CaptureSession> session, std::uint64_t generation)
		: session(std::move(session)), generation(generation) {}
	const std::weak_ptr<CaptureSession> session;
	const std::uint64_t generation;
	std::atomic<bool> failed{false};
};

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

void CaptureSession::Private::updateOwnersLocked(bool newInput)
{
	const auto device = deviceOf(input);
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

void CaptureSession::Private::startPipelineLocked(bool inBackground)
{
	const auto device = deviceOf(input);
	if (!device || !device->isConnected() || !Capture::ensureGStreamer())
		return;
	const auto format = formatFor(*device, preset);
	const double rate = device->internals().frameRateFor(format);
	const Capture::StreamFormat stream{format.videoDimensions(), rate > 0 ? rate : 30};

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
	pipeline = gst_pipeline_new("capture-session");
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
	watchStreamLocked(tee, stream.frameRate);
	// Each message is handled, and dropped, on the thread that posts it: no thread of ours pops
	// the bus, so no message is handed to another thread through the bus's lock-free queue.
	GstBus *bus = gst_element_get_bus(pipeline);
	auto watch = std::make_unique<BusWatch>(self, generation);
	gst_bus_set_sync_handler(bus, busMessage, watch.release(),
				 [](gpointer data) { delete static_cast<BusWatch *>(data); });
	gst_object_unref(bus);

	auto session = inBackground ? self.lock() : nullptr;
	if (!session) {
		play(pipeline);
		return;
	}
	starting = pipeline;
	gst_element_call_async(pipeline, startInBackground, new std::shared_ptr<Private>(session->d_),
			       [](gpointer d) { delete static_cast<std::shared_ptr<Private> *>(d); });
}

void CaptureSession::Private::startInBackground(GstElement *element, gpointer data)
{
	Private &d = **static_cast<std::shared_ptr<Private> *>(data);
	play(element);
	std::unique_ptr<Capture::StreamWatch> watch;
	{
		std::lock_guard lock(d.mutex);
		if (d.starting == element)
			d.starting = nullptr;
		if (d.pipeline == element)
			return;
		watch = std::move(d.leftWatch);
	}
	gst_element_set_state(element, GST_STATE_NULL);
	watch.reset();
	gst_object_unref(element);
}

void CaptureSession::Private::stopPipelineLocked()
{
	if (!pipeline)
		return;
	// Still starting: the thread starting it closes it, since waiting for that here would hold
	// the lock as long as the start takes. Its messages are dropped from now on.
	const bool left = pipeline == starting;
	// NULL closes the device node, so the next pipeline can open it again.
	if (!left)
		gst_element_set_state(pipeline, GST_STATE_NULL);
	// In NULL no streaming thread is left to post, so the handler can go before the pipeline.
	GstBus *bus = gst_element_get_bus(pipeline);
	gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
	gst_object_unref(bus);
	for (const auto &owner : ownersLocked())
		if (auto connection = owner->currentConnection())
			connection->internals().attachFlipElement(nullptr);
	if (left)
		leftWatch = std::move(streamWatch);
	else {
		streamWatch.reset();
		gst_object_unref(pipeline);
	}
	pipeline = nullptr;
}

/// The thread that posts the message: a streaming thread, or the one changing the pipeline's state.
GstBusSyncReply CaptureSession::Private::busMessage(GstBus *, GstMessage *message, gpointer data)
{
	auto &watch = *static_cast<BusWatch *>(data);
	const auto type = GST_MESSAGE_TYPE(message);
	if ((type != GST_MESSAGE_ERROR && type != GST_MESSAGE_EOS) || watch.failed.exchange(true)) {
		gst_message_unref(message);
		return GST_BUS_DROP;
	}
	const CaptureServiceError failure = errorOf(message);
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
	}
	if (auto session = self.lock()) {
		session->stopRunning();
		post(runtimeErrorNotification, KXBase::Notification::UserInfo{{errorKey, cause}});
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
	streamWatch = std::make_unique<Capture::StreamWatch>(pad, frameRate, std::move(callbacks));
	gst_object_unref(pad);
}

void CaptureSession::Private::streamSilent(std::uint64_t pipelineGeneration, std::chrono::milliseconds silence)
{
	std::lock_guard lock(mutex);
	if (generation != pipelineGeneration || !running || !pipeline)
		return;
	if (!stalled) {
		stalled = true;
		Log::warning(logCategory, "no frame for ", silence.count(), " ms: the camera stalled");
		post(streamStalledNotification);
	}
	const auto now = std::chrono::steady_clock::now();
	// One background start at a time: the next report tries again.
	if (now - lastRestart < restartInterval || starting)
		return;
	lastRestart = now;
	Log::info(logCategory, "opening the stalled camera again");
	stopPipelineLocked();
	// Not on the callback queue: a frozen camera's start would hold up every completion behind it.
	startPipelineLocked(true);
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
	if (event == static_cast<int>(CaptureDevice::Private::Event::disconnected))
		disconnectedLocked();
	else
		changedLocked();
}

void CaptureSession::Private::addLayer(const std::shared_ptr<Capture::BranchOwner> &layer)
{
	std::lock_guard lock(mutex);
	layers.push_back(layer);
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
		return {d_->input};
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
	if (--d_->configurationDepth == 0 && d_->changed)
		d_->changedLocked();
}

void CaptureSession::startRunning()
{
	std::lock_guard lock(d_->mutex);
	if (d_->running)
		return;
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
