#pragma once

#include <KXBase/Result.h>
#include <KXBase/URL.h>
#include <KXMediaKit/Export.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace KXMediaKit {

/// Why a movie conversion produced no file; the case index is the error code.
enum class VideoConverterError {
	/// No file exists at the source's path.
	inputFileNotFound = 0,
	/// The source's extension does not name a movie type.
	invalidInputFormat = 1,
	/// The destination's extension does not name a movie type.
	invalidOutputFormat = 2,
	/// An export of this converter is still running.
	busy = 3,
	/// The export was cancelled.
	cancelled = 4,
	/// The export failed: the source is no readable movie, the destination type cannot hold one
	/// of its streams, the destination's name is taken, or reading or writing failed.
	failed = 5,
	/// Copying a movie to a destination of the same type failed.
	unknown = 6,
};

/// The error code of a case (its index). Any thread.
KXMEDIAKIT_EXPORT int errorCode(VideoConverterError error);
/// A short English text for a case. Any thread.
KXMEDIAKIT_EXPORT std::string_view describe(VideoConverterError error);

/// A conversion's failure with its cause: the case, and what the component that failed said (an
/// errno text, or FFmpeg's reason, "webm cannot hold h264 (stream 0)" say), for users. Any thread.
struct KXMEDIAKIT_EXPORT VideoConverterFailure {
	VideoConverterError error;
	/// Empty where the case says all there is.
	std::string reason;

	/// The reason, or the case's text without one.
	std::string description() const;
};

/// Turns a movie file into one of the container type that the destination's extension names:
/// QuickTime (mov, qt), MPEG-4 (mp4, m4v), Matroska (mkv), AVI (avi) or WebM (webm).
///
/// The same type is a byte copy. Another type is an export that re-wraps every stream of the
/// whole movie without re-encoding; MPEG-4 and QuickTime files get their index in front, so they
/// play while they stream. Streams that carry no picture, sound or subtitles (time codes, data)
/// are left out; a picture, sound or subtitle stream the destination type cannot hold (H.264 in
/// WebM, say) makes the conversion fail. One export runs at a time per converter, on a worker
/// thread; its progress can be read and it can be cancelled.
///
/// Nothing is ever written over: the new file is made beside the destination under a hidden
/// name and linked in only when it is complete, so a failure or a cancel leaves nothing behind
/// and a file at the destination stays as it is.
///
/// All members are for the main thread.
class KXMEDIAKIT_EXPORT VideoConverter
{
public:
	/// The file's URL, or why there is none.
	using Result = KXBase::Result<KXBase::URL, VideoConverterError>;
	using Completion = std::function<void(Result result)>;
	/// The file's URL, or why there is none with its cause.
	using ResultWithReason = KXBase::Result<KXBase::URL, VideoConverterFailure>;
	using CompletionWithReason = std::function<void(ResultWithReason result)>;

	/// What happens when the destination's name is taken.
	enum class NameConflict {
		/// The conversion fails (`unknown` for a copy, `failed` for an export).
		fail,
		/// The file gets the next free "name-1.ext", "name-2.ext", …; the completion has it.
		appendNumber,
	};

	VideoConverter();
	VideoConverter(const VideoConverter &) = delete;
	VideoConverter &operator=(const VideoConverter &) = delete;
	virtual ~VideoConverter();

	/// The running export's progress from 0 to 1, or nothing when no export runs (copies never
	/// report any). It stays below 1 until the file is complete, and lasts until the export's
	/// completion is called.
	virtual std::optional<float> progress() const;
	/// Asks the running export, if any, to stop; it then completes with `cancelled` and leaves
	/// no file. Changes nothing else; without a running export it does nothing.
	virtual void cancel();
	/// Converts the movie at `source` into a new file at `destination`, failing when that name is
	/// taken. See the other overload.
	virtual void convert(const KXBase::URL &source, const KXBase::URL &destination, Completion completion);
	/// Converts the movie at `source` into a new file at `destination`, or a numbered name
	/// beside it as `conflict` says, and calls `completion` exactly once with the file's URL.
	///
	/// The checks run in this order: an export running (`busy`), the source missing
	/// (`inputFileNotFound`), the source's extension naming no movie type
	/// (`invalidInputFormat`), the destination's naming none (`invalidOutputFormat`). A failed
	/// check, a copy (the two types are equal) and an export refused at once (the source is no
	/// movie, a stream does not fit the destination type, the destination directory is missing)
	/// complete before this returns, on the calling thread. Otherwise the source is opened
	/// before this returns (so it may be deleted right after), the export runs on a worker
	/// thread, and the completion runs on the main queue, after the converter is idle again, so
	/// it may start the next conversion. An export also completes if the converter is gone.
	virtual void convert(const KXBase::URL &source, const KXBase::URL &destination, NameConflict conflict,
			     Completion completion);
	/// The same, with the cause of a failure kept beside its case.
	virtual void convertWithReason(const KXBase::URL &source, const KXBase::URL &destination, NameConflict conflict,
				       CompletionWithReason completion);

private:
	class Private;
	std::shared_ptr<Private> d;
};

} // namespace KXMediaKit
