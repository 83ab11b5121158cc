#include <KXCameraKit/CameraUtil.h>

#include "Log.h"
#include "RecordingClaim.h"

#include <KXBase/MainQueue.h>
#include <KXBase/NotificationCenter.h>
#include <KXCameraKit/ApplyFlip.h>
#include <KXCameraKit/CameraControls.h>
#include <KXCameraKit/CameraUtilDelegate.h>
#include <KXCameraKit/CaptureDeviceInput.h>
#include <KXCameraKit/FrameDataOutput.h>
#include <KXCameraKit/MovieFileOutput.h>
#include <KXCameraKit/PhotoOutput.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

namespace KXCameraKit {

namespace {

constexpr std::string_view logCategory = "CameraUtil";

/// A CameraUtil taken from a weak reference on a thread other than the main thread is given
/// back on the main queue: if that reference turns out to be the last one, the destruction
/// (which stops the session and joins its threads) must not run on one of those threads.
void releaseOnMainQueue(std::shared_ptr<CameraUtil> &&util)
{
	if (KXBase::MainQueue::isCurrentThread())
		return;
	KXBase::MainQueue::async([util = std::move(util)] {});
}

/// A preview layer handed out with its registration for the flip notification, so that the
/// registration ends with the layer.
struct PreviewLayerHolder {
	CapturePreviewLayerPtr layer;
	KXBase::ObserverToken flipObserver;
};

} // namespace

class CameraUtil::Private
{
public:
	CaptureSessionPtr session = CaptureSession::make();
	std::unique_ptr<Capturable> capturable;
	std::unique_ptr<MovieFileOutput> movieFileOutput;
	std::unique_ptr<FrameDataOutput> frameDataOutput;
	std::shared_ptr<CaptureDeviceInput> cameraInput;
	std::vector<KXBase::ObserverToken> observers;
	// Written on the main thread only; read by recordings and frame deliveries too.
	std::atomic<FlipOptions::RawValue> flipOptions = FlipOptions::normal.rawValue();

	// The delegate is read on the frame queue as well.
	mutable std::mutex delegateMutex;
	std::weak_ptr<CameraUtilDelegate> delegate;

	/// The camera closed by its disconnection, awaited back. Main thread.
	struct Returning {
		std::string uniqueID;
		CaptureDeviceFormat format;
	};
	std::optional<Returning> returning;
	bool reopensReturningCamera = true;

	/// The open camera's controls, when it has any. Main thread.
	std::unique_ptr<CameraControls> controls;
	ControlProfileStore controlProfiles;

	/// The recordings in the temporary directory not deleted yet, claimed against the sweep of
	/// other processes. Main thread.
	std::map<std::filesystem::path, std::unique_ptr<RecordingClaim>> claims;
};

CameraUtil::CameraUtil() : d_(std::make_shared<Private>()) {}

/// Main thread.
std::shared_ptr<CameraUtil> CameraUtil::make()
{
	KX_ASSERT_MAIN_THREAD();
	std::shared_ptr<CameraUtil> util(new CameraUtil);
	Private &d = *util->d_;
	// This build always has the photo output; ImageOutput serves where there is none.
	d.capturable = std::make_unique<PhotoOutput>(d.session);
	d.movieFileOutput = std::make_unique<MovieFileOutput>(d.session);

	const std::weak_ptr<CameraUtil> weak = util;
	// The delegate hears of recordings on the main context, as of everything else.
	d.movieFileOutput->setDidStart([weak](const KXBase::URL &fileURL) {
		KXBase::MainQueue::async([weak, fileURL] {
			auto self = weak.lock();
			if (auto delegate = self ? self->delegate() : nullptr)
				delegate->cameraUtilDidStartRecording(*self, fileURL);
		});
	});
	d.movieFileOutput->setDidFinish([weak](const KXBase::URL &fileURL, const std::optional<CaptureServiceError> &error) {
		auto removeFile = [fileURL] {
			std::error_code ignored;
			std::filesystem::remove(fileURL.path(), ignored);
		};
		// Finalized by the destruction: nobody is told, and the file goes before it returns.
		if (weak.expired())
			return removeFile();
		KXBase::MainQueue::async([weak, fileURL, error, removeFile] {
			auto self = weak.lock();
			if (auto delegate = self ? self->delegate() : nullptr)
				delegate->cameraUtilDidFinishRecording(*self, fileURL, error);
			// Also when the CameraUtil went meanwhile: a finished recording leaves no file.
			removeFile();
			if (self)
				self->d_->claims.erase(fileURL.path());
		});
	});

	std::error_code noTemporaryDirectory;
	RecordingClaim::sweep(std::filesystem::temp_directory_path(noTemporaryDirectory));

	// Without it no real camera's arrival is ever announced.
	CaptureDevice::startMonitoring();
	auto &center = KXBase::NotificationCenter::defaultCenter();
	d.observers.push_back(center.addObserver(
		CaptureDevice::wasConnectedNotification, nullptr, [weak](const KXBase::Notification &notification) {
			auto self = weak.lock();
			auto device = notification.object<CaptureDevice>();
			if (!self || !device)
				return;
			Log::info(logCategory, "攝影機已連接 => ", device->localizedName());
			if (auto delegate = self->delegate())
				delegate->cameraUtilDeviceWasConnected(*self, device);
			self->reopenIfReturning(device);
		}));
	d.observers.push_back(center.addObserver(
		CaptureDevice::wasDisconnectedNotification, nullptr, [weak](const KXBase::Notification &notification) {
			auto self = weak.lock();
			auto device = notification.object<CaptureDevice>();
			if (!self || !device)
				return;
			Log::info(logCategory, "攝影機已移除 => ", device->localizedName());
			if (self->d_->cameraInput && *self->d_->cameraInput->device() == *device) {
				self->close();
				if (self->d_->reopensReturningCamera)
					self->d_->returning = Private::Returning{ device->uniqueID(), device->activeFormat() };
			}
			if (auto delegate = self->delegate())
				delegate->cameraUtilDeviceWasDisconnected(*self, device);
		}));
	d.observers.push_back(center.addObserver(
		CaptureSession::runtimeErrorNotification, d.session.get(), [weak](const KXBase::Notification &notification) {
			auto self = weak.lock();
			const auto *error = notification.userInfoValue<CaptureServiceError>(CaptureSession::errorKey);
			if (!self || !error)
				return;
			Log::error(logCategory, "攝影機工作階段失敗 => ", error->description());
			if (auto delegate = self->delegate())
				delegate->cameraUtilSessionDidFail(*self, *error);
		}));
	d.observers.push_back(center.addObserver(
		CaptureSession::streamStalledNotification, d.session.get(), [weak](const KXBase::Notification &) {
			auto self = weak.lock();
			if (auto delegate = self ? self->delegate() : nullptr)
				delegate->cameraUtilCameraDidStall(*self);
		}));
	d.observers.push_back(center.addObserver(
		CaptureSession::streamResumedNotification, d.session.get(), [weak](const KXBase::Notification &) {
			auto self = weak.lock();
			if (auto delegate = self ? self->delegate() : nullptr)
				delegate->cameraUtilCameraDidResume(*self);
		}));
	return util;
}

/// Main thread. The session goes to the NULL state and joins its threads before anything that
/// its callbacks reach is released; a running recording is finalized on the way and its file
/// deleted by the finish callback, which no longer finds this CameraUtil.
CameraUtil::~CameraUtil()
{
	KX_ASSERT_MAIN_THREAD();
	d_->observers.clear();
	const CaptureSessionPtr &session = d_->session;
	session->stopRunning();
	for (const auto &input : session->inputs())
		session->removeInput(input);
	for (const auto &output : session->outputs())
		session->removeOutput(output);
	d_->frameDataOutput.reset();
	// Waits until a recording still being finalized has reported its end.
	d_->movieFileOutput.reset();
	d_->capturable.reset();
	d_->cameraInput.reset();
}

/// Any thread.
std::vector<CaptureDevicePtr> CameraUtil::cameras() const
{
	std::vector<CaptureDevicePtr> videoDevices;
	for (auto &device : CaptureDevice::devices()) {
		if (device->hasMediaType(MediaType::video))
			videoDevices.push_back(std::move(device));
	}
	return videoDevices;
}

/// Main thread.
CaptureDevicePtr CameraUtil::activeCamera() const
{
	KX_ASSERT_MAIN_THREAD();
	return d_->cameraInput ? d_->cameraInput->device() : nullptr;
}

/// Any thread.
bool CameraUtil::isRunning() const
{
	return d_->session->isRunning();
}

/// Main thread.
bool CameraUtil::isOutputingFrame() const
{
	KX_ASSERT_MAIN_THREAD();
	return d_->frameDataOutput != nullptr;
}

/// Any thread.
bool CameraUtil::isRecording() const
{
	return d_->movieFileOutput->output()->isRecording();
}

/// Any thread.
FlipOptions CameraUtil::flipOptions() const
{
	return FlipOptions(d_->flipOptions.load());
}

/// Any thread.
std::shared_ptr<CameraUtilDelegate> CameraUtil::delegate() const
{
	std::lock_guard lock(d_->delegateMutex);
	return d_->delegate.lock();
}

/// Any thread.
void CameraUtil::setDelegate(std::weak_ptr<CameraUtilDelegate> delegate)
{
	std::lock_guard lock(d_->delegateMutex);
	d_->delegate = std::move(delegate);
}

/// Any thread.
const CaptureSessionPtr &CameraUtil::session() const
{
	return d_->session;
}

/// Main thread.
Capturable &CameraUtil::capturable() const
{
	KX_ASSERT_MAIN_THREAD();
	return *d_->capturable;
}

/// Main thread.
void CameraUtil::startSession()
{
	KX_ASSERT_MAIN_THREAD();
	d_->session->startRunning();
}

/// Main thread.
void CameraUtil::stopSession()
{
	KX_ASSERT_MAIN_THREAD();
	d_->session->stopRunning();
}

/// Main thread.
bool CameraUtil::addInput(const std::shared_ptr<CaptureInput> &input)
{
	KX_ASSERT_MAIN_THREAD();
	if (!d_->session->canAddInput(input))
		return false;
	d_->session->beginConfiguration();
	d_->session->addInput(input);
	d_->session->commitConfiguration();
	return true;
}

/// Main thread.
void CameraUtil::removeInput(const std::shared_ptr<CaptureInput> &input)
{
	KX_ASSERT_MAIN_THREAD();
	d_->session->beginConfiguration();
	d_->session->removeInput(input);
	d_->session->commitConfiguration();
}

/// Main thread.
bool CameraUtil::addOutput(const CaptureOutputPtr &output)
{
	KX_ASSERT_MAIN_THREAD();
	if (!d_->session->canAddOutput(output))
		return false;
	d_->session->beginConfiguration();
	d_->session->addOutput(output);
	d_->session->commitConfiguration();
	return true;
}

/// Main thread.
void CameraUtil::removeOutput(const CaptureOutputPtr &output)
{
	KX_ASSERT_MAIN_THREAD();
	d_->session->beginConfiguration();
	d_->session->removeOutput(output);
	d_->session->commitConfiguration();
}

/// Main thread.
bool CameraUtil::open(const CaptureDevicePtr &device)
{
	return bool(openWithReason(device));
}

/// Main thread.
KXBase::Result<void, CaptureServiceError> CameraUtil::openWithReason(const CaptureDevicePtr &device)
{
	KX_ASSERT_MAIN_THREAD();
	close();
	d_->returning.reset();
	auto input = CaptureDeviceInput::make(device);
	if (!input) {
		Log::error(logCategory, "無法開啟攝影機 => ", device->localizedName(), " ", input.error().description());
		return KXBase::Failure(input.error());
	}
	// Before the session takes the input, so its first frame is taken with the profile.
	applyControlProfile(device);
	if (!addInput(*input))
		Log::warning(logCategory, "工作階段不接受輸入 => ", device->localizedName());
	d_->cameraInput = *input;
	Log::good(logCategory, "已開啟攝影機 => ", device->localizedName());
	KXBase::NotificationCenter::defaultCenter().post(flipOptionsWasChangedNotification, shared_from_this());
	if (auto delegate = this->delegate())
		delegate->cameraUtilDidOpen(*this, device);
	return {};
}

/// Main thread.
void CameraUtil::close()
{
	KX_ASSERT_MAIN_THREAD();
	d_->returning.reset();
	if (!d_->cameraInput)
		return;
	const auto input = std::exchange(d_->cameraInput, nullptr);
	removeInput(input);
	d_->controls.reset();
	Log::info(logCategory, "已關閉攝影機 => ", input->device()->localizedName());
	if (auto delegate = this->delegate())
		delegate->cameraUtilDidClose(*this, input->device());
}

/// Main thread.
bool CameraUtil::reopensReturningCamera() const
{
	KX_ASSERT_MAIN_THREAD();
	return d_->reopensReturningCamera;
}

/// Main thread.
void CameraUtil::setReopensReturningCamera(bool reopens)
{
	KX_ASSERT_MAIN_THREAD();
	d_->reopensReturningCamera = reopens;
	if (!reopens)
		d_->returning.reset();
}

/// Main thread. The device is a new object for the returning camera: the format it had is
/// looked up among the new one's formats.
void CameraUtil::reopenIfReturning(const CaptureDevicePtr &device)
{
	KX_ASSERT_MAIN_THREAD();
	if (!d_->returning || d_->returning->uniqueID != device->uniqueID() || d_->cameraInput)
		return;
	const auto format = std::exchange(d_->returning, std::nullopt)->format;
	if (!device->lockForConfiguration()) {
		const auto formats = device->formats();
		if (std::find(formats.begin(), formats.end(), format) != formats.end())
			device->setActiveFormat(format);
		device->unlockForConfiguration();
	}
	Log::info(logCategory, "攝影機已重新連接 => ", device->localizedName());
	if (!open(device))
		return;
	if (auto delegate = this->delegate())
		delegate->cameraUtilDidReopen(*this, device);
}

/// Main thread.
void CameraUtil::captureSnapshot(Capturable::Completion completion)
{
	KX_ASSERT_MAIN_THREAD();
	d_->capturable->capture(flipOptions(), std::move(completion));
}

/// Main thread. The settings are read when the picture is asked for: the frame it comes from
/// was exposed with them.
void CameraUtil::captureSnapshotWithSettings(std::function<void(KXBase::Result<Snapshot, CaptureError>)> completion)
{
	KX_ASSERT_MAIN_THREAD();
	const CaptureSettings settings = d_->controls ? d_->controls->settingsInForce() : CaptureSettings{};
	captureSnapshot([settings, completion = std::move(completion)](KXBase::Result<PixelBufferPtr, CaptureError> result) {
		if (!result)
			completion(KXBase::Failure(result.error()));
		else
			completion(Snapshot{ std::move(*result), settings });
	});
}

/// Main thread.
void CameraUtil::applyControlProfile(const CaptureDevicePtr &device)
{
	KX_ASSERT_MAIN_THREAD();
	auto controls = CameraControls::make(device);
	if (!controls) {
		d_->controls.reset();
		Log::info(logCategory, "攝影機沒有可用的控制項 => ", device->localizedName(), " ", controls.error().description());
		return;
	}
	d_->controls = std::move(*controls);
	// A virtual camera's identity is a count within the process, not a camera's.
	if (device->isVirtual())
		return;
	const auto profile = d_->controlProfiles.profile(device->uniqueID());
	if (profile.empty())
		return;
	if (auto error = d_->controls->apply(profile))
		Log::warning(logCategory, "無法套用攝影機設定檔 => ", device->localizedName(), " ", error->description());
	else
		Log::info(logCategory, "已套用攝影機設定檔 => ", device->localizedName());
}

/// Main thread.
KXBase::Result<std::vector<CameraControl>, CaptureServiceError> CameraUtil::controls()
{
	KX_ASSERT_MAIN_THREAD();
	if (!d_->cameraInput)
		return KXBase::Failure(CaptureServiceError(CaptureServiceError::Code::deviceNotAvailable, "no camera is open"));
	if (!d_->controls)
		return KXBase::Failure(CaptureServiceError(CaptureServiceError::Code::unknownControl,
							   "the open camera offers no controls here"));
	return d_->controls->controls();
}

/// Main thread.
KXBase::Result<double, CaptureServiceError> CameraUtil::setControl(const std::string &name, double value)
{
	KX_ASSERT_MAIN_THREAD();
	if (!d_->cameraInput)
		return KXBase::Failure(CaptureServiceError(CaptureServiceError::Code::deviceNotAvailable, "no camera is open"));
	if (!d_->controls)
		return KXBase::Failure(CaptureServiceError(CaptureServiceError::Code::unknownControl,
							   "the open camera offers no controls here"));
	auto result = d_->controls->setValue(name, value);
	const auto &device = d_->cameraInput->device();
	if (result && !device->isVirtual() && !d_->controlProfiles.setValue(device->uniqueID(), name, *result))
		Log::warning(logCategory, "無法儲存攝影機設定檔 => ", d_->controlProfiles.file().string());
	return result;
}

/// Main thread.
const ControlProfileStore &CameraUtil::controlProfiles() const
{
	KX_ASSERT_MAIN_THREAD();
	return d_->controlProfiles;
}

/// Main thread.
void CameraUtil::setControlProfiles(ControlProfileStore store)
{
	KX_ASSERT_MAIN_THREAD();
	d_->controlProfiles = std::move(store);
}

/// Main thread.
bool CameraUtil::startRecording()
{
	return bool(startRecordingWithReason());
}

/// Main thread.
KXBase::Result<KXBase::URL, CaptureServiceError> CameraUtil::startRecordingWithReason()
{
	KX_ASSERT_MAIN_THREAD();
	auto started = d_->movieFileOutput->startRecordingWithReason(flipOptions());
	// Files elsewhere belong to the folder the application chose; only temporary ones are swept.
	if (started && d_->movieFileOutput->directory().empty())
		if (auto claim = RecordingClaim::make(started->path()))
			d_->claims[started->path()] = std::move(claim);
	return started;
}

/// Main thread.
const std::filesystem::path &CameraUtil::recordingDirectory() const
{
	KX_ASSERT_MAIN_THREAD();
	return d_->movieFileOutput->directory();
}

/// Main thread.
void CameraUtil::setRecordingDirectory(std::filesystem::path directory)
{
	KX_ASSERT_MAIN_THREAD();
	d_->movieFileOutput->setDirectory(std::move(directory));
}

/// Main thread.
void CameraUtil::finishRecording()
{
	KX_ASSERT_MAIN_THREAD();
	d_->movieFileOutput->output()->stopRecording();
}

/// Main thread.
void CameraUtil::startOutputFrame(std::shared_ptr<KXBase::DispatchQueue> queue)
{
	KX_ASSERT_MAIN_THREAD();
	if (d_->frameDataOutput)
		return;
	auto output = std::make_unique<FrameDataOutput>(d_->session, std::move(queue));
	output->setOutputHandler([weak = weak_from_this()](const SampleBufferPtr &sampleBuffer) {
		auto self = weak.lock();
		if (!self)
			return;
		if (auto delegate = self->delegate())
			delegate->cameraUtilDidOutput(*self, sampleBuffer);
		releaseOnMainQueue(std::move(self));
	});
	d_->frameDataOutput = std::move(output);
}

/// Main thread.
void CameraUtil::stopOutputingFrame()
{
	KX_ASSERT_MAIN_THREAD();
	if (!d_->frameDataOutput)
		return;
	removeOutput(d_->frameDataOutput->output());
	d_->frameDataOutput.reset();
}

/// Main thread.
void CameraUtil::flip(FlipOptions flipOptions)
{
	KX_ASSERT_MAIN_THREAD();
	d_->flipOptions.store(flipOptions.rawValue());
	KXBase::NotificationCenter::defaultCenter().post(flipOptionsWasChangedNotification, shared_from_this());
}

/// Main thread. The layer handed out shares its lifetime with a holder of the flip
/// registration, so dropping the layer also ends the registration (and the layer's branch).
CapturePreviewLayerPtr CameraUtil::makePreviewLayer()
{
	KX_ASSERT_MAIN_THREAD();
	auto holder = std::make_shared<PreviewLayerHolder>();
	holder->layer = CapturePreviewLayer::make(d_->session);
	CapturePreviewLayerPtr layer(holder, holder->layer.get());
	holder->flipObserver = KXBase::NotificationCenter::defaultCenter().addObserver(
		flipOptionsWasChangedNotification, this,
		[weakLayer = std::weak_ptr(layer)](const KXBase::Notification &notification) {
			auto layer = weakLayer.lock();
			auto util = notification.object<CameraUtil>();
			if (!layer || !util)
				return;
			if (auto connection = layer->connection())
				applyFlip(util->flipOptions(), *connection);
		});
	return layer;
}

} // namespace KXCameraKit
