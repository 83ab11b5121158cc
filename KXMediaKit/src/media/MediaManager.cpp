#include <KXMediaKit/MediaManager.h>

#include "Log.h"
#include "MediaFileName.h"
#include "MediaListing.h"
#include "files/FilePlacement.h"
#include "files/UniformType.h"
#include "image/ImageEncoding.h"

#include <KXBase/DispatchQueue.h>
#include <KXBase/MainQueue.h>
#include <KXBase/UUID.h>
#include <KXMediaKit/VideoConverter.h>

#include <gio/gio.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <unistd.h>

namespace KXMediaKit {

namespace {

constexpr std::string_view logCategory = "MediaManager";

using KXBase::URL;
using Clock = std::chrono::system_clock;

/// The desktop's default handler for directories, through GIO.
bool openWithDesktop(const URL &directory)
{
	GError *error = nullptr;
	const bool launched = g_app_info_launch_default_for_uri(directory.absoluteString().c_str(), nullptr, &error);
	if (error) {
		Log::warning(logCategory, "cannot open ", directory.path().string(), ": ", error->message);
		g_error_free(error);
	}
	return launched;
}

/// Whether anything (a file, a directory, a dangling link) is at the path.
bool itemExists(const URL &url)
{
	std::error_code error;
	return std::filesystem::exists(std::filesystem::symlink_status(url.path(), error));
}

/// A second name for a recording that waits for its turn, beside it and with its extension, so
/// the camera deleting the original after its delegate returns does not lose it.
std::optional<URL> holdSource(const URL &source)
{
	const URL held = source.deletingLastPathComponent().appendingPathComponent(
		".kx-queued-" + KXBase::UUID().uuidString() + "." + source.pathExtension());
	if (::link(source.path().c_str(), held.path().c_str()) != 0) {
		Log::warning(logCategory, "cannot hold ", source.path().string(), " for a queued save");
		return std::nullopt;
	}
	return held;
}

/// Removes, off the main thread, the hidden files that saves and exports killed mid-way left in
/// a media directory; listings skip them, so they would pile up unseen.
void removeStaleSavesLater(const URL &directory)
{
	KXBase::DispatchQueue::global().async([path = directory.path()] {
		removeStalePendingFiles(path, [](std::string_view extension) {
			const auto type = UniformType::forExtension(extension);
			return type && (type->conforms(UniformType::image()) || type->conforms(UniformType::movie()));
		});
	});
}

std::string directoryName(MediaDirectory kind)
{
	return kind == MediaDirectory::image ? "image" : "video";
}

/// Encodes the picture and places it at the URL (or a numbered name beside it). Any thread.
MediaManager::SaveResult writeImageFile(const Image &image, const std::optional<ImageConverter::Metadata> &metadata,
					BitmapFileType fileType, const URL &url)
{
	KXBase::Result<std::filesystem::path, std::error_code> placed = KXBase::Failure(std::error_code());
	if (fileType == BitmapFileType::png) {
		// Written into the file while it is encoded: the encoded file never waits in memory
		// beside the frame. Unplaced, the pending file goes with the object.
		auto file = PendingFile::create(url.path());
		if (!file) {
			placed = KXBase::Failure(file.error());
		} else {
			// Called on the encoder's threads, one call at a time.
			std::error_code writeError;
			const auto streamed = streamPng(image, metadata, [&](std::span<const unsigned char> bytes) {
				writeError = file->write(bytes);
				return !writeError;
			});
			if (!streamed && !writeError)
				return KXBase::Failure(
					MediaSaveError(MediaSaveError::Code::encodingFailed, std::string(describe(streamed.error()))));
			placed = writeError ? KXBase::Failure(writeError) : file->place(NameConflict::appendNumber);
		}
	} else {
		const auto data = encodeImage(image, metadata, fileType);
		if (!data) {
			// A limit the type's writer has (a GIF's size, a JPEG's text) is said with its value.
			const auto refusal = ImageConverter::encodingRefusal(image, metadata, fileType);
			return KXBase::Failure(MediaSaveError(MediaSaveError::Code::encodingFailed,
							      std::string(describe(data.error())) + (refusal ? ": " + *refusal : "")));
		}
		placed = placeData(url.path(), *data, NameConflict::appendNumber);
	}
	if (!placed) {
		Log::error(logCategory, "saving ", url.path().string(), " failed: ", placed.error().message());
		return KXBase::Failure(MediaSaveError(MediaSaveError::Code::writingFailed,
						      "cannot write " + url.path().string() + ": " + placed.error().message()));
	}
	return URL::fileURL(*placed);
}

} // namespace

std::optional<MediaDirectory> mediaDirectory(int rawValue)
{
	if (rawValue < 0 || rawValue >= int(allMediaDirectories.size()))
		return std::nullopt;
	return allMediaDirectories[std::size_t(rawValue)];
}

std::string_view debugDescription(MediaDirectory directory)
{
	return directory == MediaDirectory::image ? "圖片資料夾" : "影片資料夾";
}

class MediaManager::Private : public DirectoryUtilDelegate, public std::enable_shared_from_this<Private>
{
public:
	/// A movie save waiting for the converter.
	struct VideoSave {
		URL source;
		URL destination;
		/// The second name that keeps a waiting source alive; removed once it is converted.
		std::optional<URL> heldSource;
		SaveResultCompletion completion;
	};

	~Private() override
	{
		// Saves still waiting when the manager goes: drop the second names of their sources.
		for (const VideoSave &save : videoSaves) {
			if (save.heldSource)
				::unlink(save.heldSource->path().c_str());
		}
	}

	std::optional<URL> &directory(MediaDirectory kind) { return kind == MediaDirectory::image ? imageDirectory : videoDirectory; }
	const std::optional<URL> &directory(MediaDirectory kind) const
	{
		return kind == MediaDirectory::image ? imageDirectory : videoDirectory;
	}

	template<typename Call>
	void tellDelegate(Call call)
	{
		if (auto target = delegate.lock())
			call(*target);
	}

	void clearDirectory(MediaDirectory kind)
	{
		auto &slot = directory(kind);
		if (!slot)
			return;
		const URL old = *slot;
		slot.reset();
		const MediaDirectory other = kind == MediaDirectory::image ? MediaDirectory::video : MediaDirectory::image;
		if (directory(other) == old)
			return;
		const auto &monitored = dirUtil->monitoredDirectoryURLs();
		if (std::ranges::find(monitored, old) != monitored.end())
			dirUtil->stopMonitoringDirectory(old);
	}

	SaveResult makeFileURL(const std::optional<UniformType> &type, MediaDirectory kind,
			       const std::optional<std::string> &info) const
	{
		using Code = MediaSaveError::Code;
		const auto &base = directory(kind);
		if (!base)
			return KXBase::Failure(MediaSaveError(Code::directoryUnset, "no " + directoryName(kind) + " directory is set"));
		if (!type)
			return KXBase::Failure(MediaSaveError(Code::unsupportedType, "the file type names no extension"));
		if (auto url = mediaFileURL(*base, *type, info, Clock::now()))
			return *url;
		if (info && !isSafeInfo(*info))
			return KXBase::Failure(MediaSaveError(Code::invalidInfo, "the info \"" + *info + "\" cannot be part of a file name"));
		return KXBase::Failure(MediaSaveError(Code::unsupportedType, "the file type names no extension"));
	}

	/// Starts waiting movie saves while the converter is free; a save that ends at once lets
	/// the next one start in the same loop rather than from inside its completion.
	void startVideoSaves()
	{
		if (pumping)
			return;
		pumping = true;
		while (!exporting && !videoSaves.empty()) {
			VideoSave save = std::move(videoSaves.front());
			videoSaves.pop_front();
			exporting = true;
			videoConverter.convertWithReason(
				save.heldSource.value_or(save.source), save.destination, VideoConverter::NameConflict::appendNumber,
				[weak = weak_from_this(), held = save.heldSource,
				 completion = std::move(save.completion)](const VideoConverter::ResultWithReason &result) {
					if (held)
						::unlink(held->path().c_str());
					auto self = weak.lock();
					if (self)
						self->exporting = false;
					if (completion)
						completion(result ? SaveResult(*result)
								  : KXBase::Failure(MediaSaveError(MediaSaveError::Code::exportFailed,
												   result.error().description())));
					if (self)
						self->startVideoSaves();
				});
		}
		pumping = false;
	}

	void directoryUtilDidReceiveFileEventsIn(DirectoryUtil &, const std::vector<URL> &directories) override
	{
		for (MediaDirectory kind : allMediaDirectories) {
			const auto &url = directory(kind);
			if (!url || std::ranges::find(directories, *url) == directories.end())
				continue;
			Log::info(logCategory, debugDescription(kind), " => 偵測到檔案變更");
			tellDelegate([&](MediaManagerDelegate &target) { target.mediaManagerDidReceiveFileEventsIn(*owner, kind); });
		}
	}

	void directoryUtilDirectoriesWasRemoved(DirectoryUtil &, const std::vector<URL> &) override
	{
		for (MediaDirectory kind : allMediaDirectories) {
			const auto &url = directory(kind);
			if (!url || itemExists(*url))
				continue;
			Log::info(logCategory, debugDescription(kind), " => 資料夾被移除");
			clearDirectory(kind);
			tellDelegate([&](MediaManagerDelegate &target) { target.mediaManagerDirectoryWasRemoved(*owner, kind); });
			tellDelegate([&](MediaManagerDelegate &target) {
				target.mediaManagerDirectoryDidChange(*owner, kind, std::nullopt);
			});
		}
	}

	MediaManager *owner = nullptr;
	DirectoryUtilPtr dirUtil;
	std::optional<URL> imageDirectory;
	std::optional<URL> videoDirectory;
	std::weak_ptr<MediaManagerDelegate> delegate;
	VideoConverter videoConverter;
	DirectoryOpener opener = openWithDesktop;
	std::deque<VideoSave> videoSaves;
	bool exporting = false;
	bool pumping = false;
};

MediaManager::MediaManager() : d_(std::make_shared<Private>()) {}

MediaManager::~MediaManager() = default;

/// Main thread.
const std::shared_ptr<MediaManager> &MediaManager::shared()
{
	KX_ASSERT_MAIN_THREAD();
	// Lives for the process, like the watcher it is the delegate of.
	static const auto *manager = new std::shared_ptr<MediaManager>(make(DirectoryUtil::defaultUtil()));
	return *manager;
}

/// Main thread.
std::shared_ptr<MediaManager> MediaManager::make(DirectoryUtilPtr directoryUtil)
{
	KX_ASSERT_MAIN_THREAD();
	std::shared_ptr<MediaManager> manager(new MediaManager);
	manager->d_->owner = manager.get();
	manager->d_->dirUtil = std::move(directoryUtil);
	manager->d_->dirUtil->setDelegate(manager->d_);
	return manager;
}

/// Main thread.
std::weak_ptr<MediaManagerDelegate> MediaManager::delegate() const
{
	KX_ASSERT_MAIN_THREAD();
	return d_->delegate;
}

/// Main thread.
void MediaManager::setDelegate(std::weak_ptr<MediaManagerDelegate> delegate)
{
	KX_ASSERT_MAIN_THREAD();
	d_->delegate = std::move(delegate);
}

/// Main thread.
std::optional<URL> MediaManager::directoryURL(MediaDirectory kind) const
{
	KX_ASSERT_MAIN_THREAD();
	return d_->directory(kind);
}

/// Main thread.
bool MediaManager::setDirectory(const URL &url, MediaDirectory kind)
{
	KX_ASSERT_MAIN_THREAD();
	if (d_->directory(kind) == url)
		return true;
	if (!d_->dirUtil->startMonitoringDirectory(url))
		return false;
	d_->clearDirectory(kind);
	d_->directory(kind) = url;
	removeStaleSavesLater(url);
	Log::info(logCategory, debugDescription(kind), " => ", url.path().string());
	d_->tellDelegate([&](MediaManagerDelegate &target) { target.mediaManagerDirectoryDidChange(*this, kind, url); });
	return true;
}

/// Main thread.
void MediaManager::unsetDirectory(MediaDirectory kind)
{
	KX_ASSERT_MAIN_THREAD();
	d_->clearDirectory(kind);
	d_->tellDelegate(
		[&](MediaManagerDelegate &target) { target.mediaManagerDirectoryDidChange(*this, kind, std::nullopt); });
}

/// Main thread.
std::optional<std::vector<URL>> MediaManager::fileURLs(MediaDirectory kind) const
{
	KX_ASSERT_MAIN_THREAD();
	const auto &url = d_->directory(kind);
	if (!url)
		return std::nullopt;
	return listFiles(*url, kind);
}

/// Any thread.
std::vector<URL> MediaManager::listFiles(const URL &directory, MediaDirectory kind)
{
	return listMediaFiles(directory, kind == MediaDirectory::image ? UniformType::image() : UniformType::movie());
}

/// Main thread.
bool MediaManager::saveImage(const Image &image, const std::optional<ImageConverter::Metadata> &metadata,
			     const std::optional<std::string> &info, BitmapFileType fileType)
{
	return bool(saveImageWithReason(image, metadata, info, fileType));
}

/// Main thread; the completion runs on the main queue.
void MediaManager::saveImage(const Image &image, const std::optional<ImageConverter::Metadata> &metadata,
			     const std::optional<std::string> &info, BitmapFileType fileType, SaveCompletion completion)
{
	saveImageWithReason(image, metadata, info, fileType, [completion = std::move(completion)](SaveResult result) {
		if (completion)
			completion(result ? std::optional<URL>(*result) : std::nullopt);
	});
}

/// Main thread.
void MediaManager::saveVideo(const URL &source, std::string_view fileType, SaveCompletion completion)
{
	saveVideoWithReason(source, fileType, [completion = std::move(completion)](SaveResult result) {
		if (completion)
			completion(result ? std::optional<URL>(*result) : std::nullopt);
	});
}

/// Main thread.
MediaManager::SaveResult MediaManager::saveImageWithReason(const Image &image,
							   const std::optional<ImageConverter::Metadata> &metadata,
							   const std::optional<std::string> &info, BitmapFileType fileType)
{
	KX_ASSERT_MAIN_THREAD();
	const auto url = d_->makeFileURL(UniformType::forIdentifier(uniformTypeIdentifier(fileType)), MediaDirectory::image, info);
	if (!url)
		return url;
	return writeImageFile(image, metadata, fileType, *url);
}

/// Main thread; the completion runs on the main queue.
void MediaManager::saveImageWithReason(const Image &image, const std::optional<ImageConverter::Metadata> &metadata,
				       const std::optional<std::string> &info, BitmapFileType fileType,
				       SaveResultCompletion completion)
{
	KX_ASSERT_MAIN_THREAD();
	auto url = d_->makeFileURL(UniformType::forIdentifier(uniformTypeIdentifier(fileType)), MediaDirectory::image, info);
	if (!url) {
		KXBase::MainQueue::async([url = std::move(url), completion = std::move(completion)] {
			if (completion)
				completion(url);
		});
		return;
	}
	KXBase::DispatchQueue::global().async([image, metadata, fileType, url = *url, completion = std::move(completion)]() mutable {
		SaveResult saved = writeImageFile(image, metadata, fileType, url);
		KXBase::MainQueue::async([saved = std::move(saved), completion = std::move(completion)] {
			if (completion)
				completion(saved);
		});
	});
}

/// Main thread.
void MediaManager::saveVideoWithReason(const URL &source, std::string_view fileType, SaveResultCompletion completion)
{
	KX_ASSERT_MAIN_THREAD();
	const auto url = d_->makeFileURL(UniformType::forIdentifier(fileType), MediaDirectory::video, std::nullopt);
	if (!url) {
		if (completion)
			completion(url);
		return;
	}
	Private::VideoSave save{ source, *url, std::nullopt, std::move(completion) };
	if (d_->exporting)
		save.heldSource = holdSource(source);
	d_->videoSaves.push_back(std::move(save));
	d_->startVideoSaves();
}

/// Main thread.
KXBase::Result<DatasetWriter, MediaSaveError> MediaManager::createDataset(const DatasetLayout &layout,
									  const std::optional<std::string> &info)
{
	KX_ASSERT_MAIN_THREAD();
	using Code = MediaSaveError::Code;
	const auto &base = d_->directory(MediaDirectory::image);
	if (!base)
		return KXBase::Failure(MediaSaveError(Code::directoryUnset, "no image directory is set"));
	if (info && !isSafeInfo(*info))
		return KXBase::Failure(MediaSaveError(Code::invalidInfo, "the info \"" + *info + "\" cannot be part of a file name"));
	std::string stem = timestampName(Clock::now());
	if (info)
		stem += "_" + *info;
	// Created under the name it keeps, so a run cut short leaves its dataset where it belongs.
	for (int number = 0;; ++number) {
		const std::string suffix = number == 0 ? std::string() : "-" + std::to_string(number);
		auto writer = DatasetWriter::create(base->appendingPathComponent(stem + suffix + ".ome.tif"), layout);
		if (writer)
			return std::move(*writer);
		switch (writer.error().code) {
		case DatasetWriter::Error::Code::fileExists:
			continue;
		case DatasetWriter::Error::Code::invalidLayout:
			return KXBase::Failure(MediaSaveError(Code::invalidLayout, writer.error().message));
		default:
			Log::error(logCategory, writer.error().message);
			return KXBase::Failure(MediaSaveError(Code::writingFailed, writer.error().message));
		}
	}
}

/// Main thread.
bool MediaManager::open(MediaDirectory kind)
{
	KX_ASSERT_MAIN_THREAD();
	const auto &url = d_->directory(kind);
	if (!url)
		return false;
	return d_->opener(*url);
}

/// Main thread.
void MediaManager::setDirectoryOpener(DirectoryOpener opener)
{
	KX_ASSERT_MAIN_THREAD();
	d_->opener = std::move(opener);
}

} // namespace KXMediaKit
