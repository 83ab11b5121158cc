#pragma once

#include <KXMediaKit/DatasetWriter.h>
#include <KXMediaKit/DirectoryUtil.h>
#include <KXMediaKit/Export.h>
#include <KXMediaKit/ImageConverter.h>
#include <KXMediaKit/MediaManagerDelegate.h>
#include <KXMediaKit/MediaSaveError.h>

#include <KXBase/Result.h>
#include <KXBase/URL.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KXMediaKit {

/// The two kinds of media directory.
enum class MediaDirectory : int {
	image = 0,
	video = 1,
};

/// Both kinds, in raw-value order.
inline constexpr std::array<MediaDirectory, 2> allMediaDirectories{ MediaDirectory::image, MediaDirectory::video };

/// The kind for a raw value, or nothing. Any thread.
KXMEDIAKIT_EXPORT std::optional<MediaDirectory> mediaDirectory(int rawValue);
/// "圖片資料夾" for image, "影片資料夾" for video. Any thread.
KXMEDIAKIT_EXPORT std::string_view debugDescription(MediaDirectory directory);

/// The media library's entry point: one directory for still images and one for videos, both
/// watched through a DirectoryUtil (the manager is its delegate); lists each directory's media
/// files newest first, saves snapshots and recordings under time-stamped names
/// ("yyyyMMddHHmmss.SSS", optionally "_" and an info text, then the type's extension), opens a
/// directory in the desktop's file browser, and tells one delegate when a directory is set,
/// cleared or vanishes and when files in it change.
///
/// Saving never replaces a file: a taken name gets "-1", "-2", … before its extension. Movie
/// saves wait for each other, so a second recording saved while the first is still being
/// exported is kept too.
///
/// Main-thread object: every method asserts the main thread.
class KXMEDIAKIT_EXPORT MediaManager
{
public:
	using Directory = MediaDirectory;
	/// Opens a directory in the desktop's file browser; true when the desktop took the request.
	using DirectoryOpener = std::function<bool(const KXBase::URL &directory)>;
	using SaveCompletion = std::function<void(std::optional<KXBase::URL>)>;
	/// The saved file's URL, or why there is none.
	using SaveResult = KXBase::Result<KXBase::URL, MediaSaveError>;
	using SaveResultCompletion = std::function<void(SaveResult)>;

	/// The manager over DirectoryUtil::defaultUtil(); created on first use, lives for the process.
	static const std::shared_ptr<MediaManager> &shared();
	/// A manager over a watcher of the caller's, for tools and tests that must keep away from
	/// the user's bookmark store. It becomes the watcher's delegate.
	static std::shared_ptr<MediaManager> make(DirectoryUtilPtr directoryUtil);
	~MediaManager();
	MediaManager(const MediaManager &) = delete;
	MediaManager &operator=(const MediaManager &) = delete;

	std::weak_ptr<MediaManagerDelegate> delegate() const;
	void setDelegate(std::weak_ptr<MediaManagerDelegate> delegate);

	/// The kind's directory, or nothing.
	std::optional<KXBase::URL> directoryURL(MediaDirectory kind) const;
	/// Watches the directory and makes it the kind's; true at once, telling no one, when it is
	/// the kind's already. False, changing nothing, when it is no existing directory or cannot
	/// be stored. The old directory stops being watched unless the other kind has it.
	bool setDirectory(const KXBase::URL &url, MediaDirectory kind);
	/// Clears the kind, as setDirectory() would before setting another, and always tells the
	/// delegate (with nothing), also when the kind had no directory.
	void unsetDirectory(MediaDirectory kind);
	/// The kind's image (or movie) files by extension, hidden files left out, newest first by
	/// creation time (the modification time where the file system keeps none), ties by name
	/// from Z to A, so that of two files of one time the later time-stamped name comes first.
	/// A file whose time cannot be read (deleted meanwhile, say) is left out. Nothing when the
	/// kind has no directory; empty when the directory cannot be read.
	std::optional<std::vector<KXBase::URL>> fileURLs(MediaDirectory kind) const;
	/// The files of the kind in any directory, listed as fileURLs() lists them, without setting,
	/// storing or watching it. Any thread.
	static std::vector<KXBase::URL> listFiles(const KXBase::URL &directory, MediaDirectory kind);

	/// Encodes and writes a snapshot into the image directory. False when the kind is unset, the
	/// info is no safe part of a file name ("/" or a NUL in it, or "." or ".."), or encoding or
	/// writing fails.
	bool saveImage(const Image &image, const std::optional<ImageConverter::Metadata> &metadata,
		       const std::optional<std::string> &info, BitmapFileType fileType);
	/// The same, encoded and written on a worker thread; the completion gets the file's URL (or
	/// nothing) on the main queue. The name is taken from the time of this call.
	void saveImage(const Image &image, const std::optional<ImageConverter::Metadata> &metadata,
		       const std::optional<std::string> &info, BitmapFileType fileType, SaveCompletion completion);
	/// Saves a finished movie into the video directory as the type (a uniform type identifier,
	/// "video/mp4" say), named from the time of this call; the completion gets the file's URL or
	/// nothing. Saves run one after another; the source may be deleted as soon as this returns.
	/// When the save ends at once (a failure, or a copy), the completion runs before this
	/// returns; otherwise on the main queue.
	void saveVideo(const KXBase::URL &source, std::string_view fileType, SaveCompletion completion);

	/// Starts an acquisition's dataset in the image directory: an OME-TIFF created at once under
	/// its final name ("yyyyMMddHHmmss.SSS", optionally "_" and the info, then ".ome.tif"; a taken
	/// name gets "-1", "-2", … before ".ome.tif"), which the caller fills through the writer.
	/// The file is never a hidden or temporary one that a sweep of leftovers could take, and
	/// never replaces a file. Fails when the kind is unset, the info is unsafe (as for
	/// saveImage()), the layout cannot be written or the file cannot be created.
	KXBase::Result<DatasetWriter, MediaSaveError> createDataset(const DatasetLayout &layout,
								    const std::optional<std::string> &info);

	/// saveImage(), giving the file's URL or why it failed.
	SaveResult saveImageWithReason(const Image &image, const std::optional<ImageConverter::Metadata> &metadata,
				       const std::optional<std::string> &info, BitmapFileType fileType);
	/// The asynchronous saveImage(), giving the file's URL or why it failed.
	void saveImageWithReason(const Image &image, const std::optional<ImageConverter::Metadata> &metadata,
				 const std::optional<std::string> &info, BitmapFileType fileType,
				 SaveResultCompletion completion);
	/// saveVideo(), giving the file's URL or why it failed.
	void saveVideoWithReason(const KXBase::URL &source, std::string_view fileType, SaveResultCompletion completion);

	/// Shows the kind's directory in the desktop's file browser; false when the kind is unset,
	/// else the opener's answer.
	bool open(MediaDirectory kind);
	/// Replaces the opener (by default the desktop's handler for directories, through GIO).
	void setDirectoryOpener(DirectoryOpener opener);

private:
	MediaManager();
	class Private;
	std::shared_ptr<Private> d_;
};

using MediaManagerPtr = std::shared_ptr<MediaManager>;

} // namespace KXMediaKit
