#include <KXCameraKit/MovieFileOutput.h>

#include "Log.h"

#include <KXBase/Fatal.h>
#include <KXBase/MainQueue.h>
#include <KXBase/UUID.h>
#include <KXCameraKit/ApplyFlip.h>

#include <filesystem>
#include <mutex>

namespace KXCameraKit {

namespace {
constexpr std::string_view logCategory = "MovieFileOutput";
}

/// The recording delegate of the layer's output. The callbacks are set on the main thread and
/// called on the recording's thread, so they sit behind a lock; they run outside it.
class MovieFileOutput::Private : public CaptureFileOutputRecordingDelegate
{
public:
	void fileOutputDidStartRecording(CaptureMovieFileOutput &, const KXBase::URL &fileURL) override
	{
		Log::info(logCategory, "開始錄影 => ", fileURL.path().string());
		DidStart callback;
		{
			std::lock_guard lock(mutex);
			callback = didStart;
		}
		if (callback)
			callback(fileURL);
	}

	void fileOutputDidFinishRecording(CaptureMovieFileOutput &, const KXBase::URL &fileURL,
					  const std::optional<CaptureServiceError> &error) override
	{
		if (error)
			Log::warning(logCategory, "錄影結束 => ", fileURL.path().string(), " ", error->description());
		else
			Log::info(logCategory, "錄影結束 => ", fileURL.path().string());
		DidFinish callback;
		{
			std::lock_guard lock(mutex);
			callback = didFinish;
		}
		if (callback)
			callback(fileURL, error);
	}

	std::mutex mutex;
	DidStart didStart;
	DidFinish didFinish;
	/// Main thread.
	std::filesystem::path directory;
	std::shared_ptr<CaptureMovieFileOutput> output = CaptureMovieFileOutput::make();
};

/// Main thread.
MovieFileOutput::MovieFileOutput(const CaptureSessionPtr &session) : d_(std::make_shared<Private>())
{
	KX_ASSERT_MAIN_THREAD();
	if (!session->canAddOutput(d_->output))
		KX_FATAL("MovieFileOutput(session:)", "Init `FileOutput` failed.");
	session->beginConfiguration();
	session->addOutput(d_->output);
	session->commitConfiguration();
}

/// Main thread. The layer's output finalizes a running recording when it is destroyed; it goes
/// first, while the callbacks it reports to still exist.
MovieFileOutput::~MovieFileOutput()
{
	KX_ASSERT_MAIN_THREAD();
	if (auto session = d_->output->session())
		session->removeOutput(d_->output);
	d_->output.reset();
}

/// Any thread.
const std::shared_ptr<CaptureMovieFileOutput> &MovieFileOutput::output() const
{
	return d_->output;
}

/// Any thread.
void MovieFileOutput::setDidStart(DidStart didStart)
{
	std::lock_guard lock(d_->mutex);
	d_->didStart = std::move(didStart);
}

/// Any thread.
void MovieFileOutput::setDidFinish(DidFinish didFinish)
{
	std::lock_guard lock(d_->mutex);
	d_->didFinish = std::move(didFinish);
}

/// Main thread.
const std::filesystem::path &MovieFileOutput::directory() const
{
	KX_ASSERT_MAIN_THREAD();
	return d_->directory;
}

/// Main thread.
void MovieFileOutput::setDirectory(std::filesystem::path directory)
{
	KX_ASSERT_MAIN_THREAD();
	d_->directory = std::move(directory);
}

/// Main thread.
bool MovieFileOutput::startRecording(FlipOptions flipOptions)
{
	return bool(startRecordingWithReason(flipOptions));
}

/// Main thread.
KXBase::Result<KXBase::URL, CaptureServiceError> MovieFileOutput::startRecordingWithReason(FlipOptions flipOptions)
{
	KX_ASSERT_MAIN_THREAD();
	auto connection = d_->output->connection(MediaType::video);
	if (!connection)
		return KXBase::Failure(CaptureServiceError(CaptureServiceError::Code::noVideoConnection,
							   "the movie output has no video connection; no camera is open"));
	std::error_code failure;
	const std::filesystem::path directory =
		d_->directory.empty() ? std::filesystem::temp_directory_path(failure) : d_->directory;
	if (failure || directory.empty()) {
		Log::error(logCategory, "無法取得暫存目錄 => ", failure.message());
		return KXBase::Failure(CaptureServiceError(CaptureServiceError::Code::outputNotWritable,
							   "no temporary directory: " + failure.message()));
	}
	const KXBase::URL fileURL = KXBase::URL::fileURL(directory)
					    .appendingPathComponent(KXBase::UUID().uuidString())
					    .appendingPathExtension("mov");
	applyFlip(flipOptions, *connection);
	d_->output->startRecording(fileURL, d_);
	return fileURL;
}

} // namespace KXCameraKit
