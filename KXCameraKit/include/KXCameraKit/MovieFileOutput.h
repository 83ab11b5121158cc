#pragma once

#include <KXCameraKit/CaptureMovieFileOutput.h>
#include <KXCameraKit/CaptureServiceError.h>
#include <KXCameraKit/CaptureSession.h>
#include <KXCameraKit/Export.h>
#include <KXCameraKit/FlipOptions.h>

#include <KXBase/Result.h>
#include <KXBase/URL.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace KXCameraKit {

/// Records the session's video into movie files in the temporary directory, one new file per
/// recording, and reports each start and end through two callbacks.
class KXCAMERAKIT_EXPORT MovieFileOutput
{
public:
	using DidStart = std::function<void(const KXBase::URL &fileURL)>;
	using DidFinish =
		std::function<void(const KXBase::URL &fileURL, const std::optional<CaptureServiceError> &error)>;

	/// Creates the movie output and adds it to the session; stops the program with
	/// "Init `FileOutput` failed." when the session refuses it. Main thread.
	explicit MovieFileOutput(const CaptureSessionPtr &session);
	/// Ends a running recording and waits until its file is finalized and didFinish has run.
	/// Main thread.
	~MovieFileOutput();
	MovieFileOutput(const MovieFileOutput &) = delete;
	MovieFileOutput &operator=(const MovieFileOutput &) = delete;

	/// The layer's output; never replaced.
	const std::shared_ptr<CaptureMovieFileOutput> &output() const;
	/// Called when a recording has started; runs on the recording's thread. Any thread.
	void setDidStart(DidStart didStart);
	/// Called once per recording when it has ended (error empty for an ordinary stop); runs on
	/// the recording's thread. Any thread.
	void setDidFinish(DidFinish didFinish);

	/// Where the files of the next recordings go: the temporary directory while this is empty
	/// (the default). Main thread.
	const std::filesystem::path &directory() const;
	void setDirectory(std::filesystem::path directory);

	/// Starts recording with the flips into a new file "<UUID>.mov" in directory().
	/// False without a video connection or when no file URL can be formed; true means asked
	/// for: whether it started is told through the callbacks. Main thread.
	bool startRecording(FlipOptions flipOptions);
	/// startRecording(), giving the new file's URL, or why no recording was asked for
	/// (noVideoConnection, or outputNotWritable without a temporary directory). Main thread.
	KXBase::Result<KXBase::URL, CaptureServiceError> startRecordingWithReason(FlipOptions flipOptions);

	class Private;

private:
	std::shared_ptr<Private> d_;
};

} // namespace KXCameraKit
