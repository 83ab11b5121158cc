// kx.media: the media directories, saving arrays as pictures, listing and converting.
#include "Bindings.h"
#include "Errors.h"
#include "LibraryThread.h"
#include "LoopChannel.h"
#include "Subscription.h"
#include "WaitTime.h"

#include <KXBase/RunLoop.h>
#include <KXMediaKit/BitmapFileType.h>
#include <KXMediaKit/DirectoryUtil.h>
#include <KXMediaKit/FileMonitor.h>
#include <KXMediaKit/Image.h>
#include <KXMediaKit/ImageConverter.h>
#include <KXMediaKit/ImageScale.h>
#include <KXMediaKit/MediaManager.h>
#include <KXMediaKit/VideoConverter.h>

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <optional>

namespace py = pybind11;

namespace kxpy {

using KXBase::URL;
using KXMediaKit::Image;
using KXMediaKit::MediaDirectory;
using KXMediaKit::MediaManager;

namespace {

/// The name of the bookmark store that keeps the directories between runs of scripts, apart
/// from the viewer's.
constexpr const char *bookmarkName = "python";

/// Library thread.
MediaManager &manager()
{
	static std::shared_ptr<MediaManager> instance;
	if (!instance) {
		auto util = KXMediaKit::DirectoryUtil::make(bookmarkName, KXMediaKit::DirectoryUtil::defaultLatency);
		if (!util)
			throw Error(ErrorKind::media, "no home directory for the bookmark store", "noHomeDirectory");
		instance = MediaManager::make(*util);
		LibraryThread::atStop([] { instance.reset(); });
	}
	return *instance;
}

MediaDirectory directoryKind(const std::string &kind)
{
	if (kind == "image")
		return MediaDirectory::image;
	if (kind == "video")
		return MediaDirectory::video;
	throw Error(ErrorKind::usage, "no media kind '" + kind + "' (image or video)");
}

std::string saveReason(KXMediaKit::MediaSaveError::Code code)
{
	using Code = KXMediaKit::MediaSaveError::Code;
	switch (code) {
	case Code::directoryUnset:
		return "directoryUnset";
	case Code::unsupportedType:
		return "unsupportedType";
	case Code::invalidInfo:
		return "invalidInfo";
	case Code::encodingFailed:
		return "encodingFailed";
	case Code::writingFailed:
		return "writingFailed";
	case Code::exportFailed:
		return "exportFailed";
	case Code::invalidLayout:
		return "invalidLayout";
	}
	return {};
}

void setDirectory(const std::string &kind, const std::filesystem::path &path)
{
	const auto directory = directoryKind(kind);
	const auto url = URL::fileURL(std::filesystem::absolute(path).lexically_normal());
	if (!LibraryThread::shared().call([url, directory] { return manager().setDirectory(url, directory); }))
		throw Error(ErrorKind::media, "cannot make " + url.path().string() + " the " + kind + " directory",
			    "notADirectory");
}

/// The array's pixels, read where they are: (height, width, 4) uint8, each pixel's four bytes
/// together and rows in order.
Image imageOfArray(const py::buffer &array, const std::string &channels)
{
	const py::buffer_info info = array.request();
	if (info.ndim != 3 || info.shape[2] != 4 || info.format != py::format_descriptor<std::uint8_t>::format())
		throw Error(ErrorKind::usage, "save_image takes a (height, width, 4) uint8 array");
	if (info.strides[2] != 1 || info.strides[1] != 4 || info.strides[0] < 4 * info.shape[1])
		throw Error(ErrorKind::usage, "save_image takes rows of packed pixels (numpy.ascontiguousarray makes them)");
	Image::PixelFormat format;
	if (channels == "bgra")
		format = Image::PixelFormat::bgra8;
	else if (channels == "rgba")
		format = Image::PixelFormat::rgba8;
	else
		throw Error(ErrorKind::usage, "no channel order '" + channels + "' (bgra or rgba)");
	const auto size = std::size_t(info.strides[0] * (info.shape[0] - 1) + 4 * info.shape[1]);
	auto image = Image::fromPixels({ static_cast<const std::uint8_t *>(info.ptr), size }, int(info.shape[1]),
				       int(info.shape[0]), std::size_t(info.strides[0]), format, Image::Alpha::ignored);
	if (!image)
		throw Error(ErrorKind::usage, "the array has no pixels, or more than a picture may have");
	return std::move(*image);
}

/// What save_image() runs on the library thread; checks the arguments first. GIL held.
std::function<std::string()> saveBlock(const py::buffer &array, const std::string &kind, const std::string &type,
				       const std::optional<std::string> &info, const std::optional<double> &pixelSize,
				       const std::string &channels)
{
	if (directoryKind(kind) != MediaDirectory::image)
		throw Error(ErrorKind::usage, "pictures are saved into the image directory (kind=\"image\")");
	// "png", "PNG" and ".png" alike: a type as an extension is written, with its dot or not.
	const auto fileType = KXMediaKit::bitmapFileTypeForExtension(type.starts_with('.') ? type.substr(1) : type);
	if (!fileType)
		throw Error(ErrorKind::usage, "no picture type '" + type + "' (png, tiff, jpeg, bmp, gif, jp2)");
	auto image = std::make_shared<Image>(imageOfArray(array, channels));
	// A snapshot taken through a microscope carries its scale; a pixel size given overrides it.
	if (py::hasattr(array, "_scale_record") && !pixelSize) {
		const py::object record = array.attr("_scale_record")();
		if (!record.is_none())
			image->setScale(KXMediaKit::ImageScale::fromRecord(record.cast<std::string>()));
	}
	if (pixelSize) {
		const auto scale = KXMediaKit::ImageScale::square(*pixelSize);
		if (!scale)
			throw Error(
				ErrorKind::usage,
				"the pixel size is refused: " +
					*KXMediaKit::ImageScale{ *pixelSize, *pixelSize, std::nullopt, std::nullopt, {} }.invalidity());
		image->setScale(scale);
	}
	return [image, info, fileType = *fileType] {
		const auto saved = manager().saveImageWithReason(*image, std::nullopt, info, fileType);
		if (!saved)
			throw Error(ErrorKind::media, "the picture was not saved: " + saved.error().message(),
				    saveReason(saved.error().code()));
		return saved->path().string();
	};
}

std::string saveImage(const py::buffer &array, const std::string &kind, const std::string &type,
		      const std::optional<std::string> &info, const std::optional<double> &pixelSize,
		      const std::string &channels, WaitTime timeout)
{
	return LibraryThread::shared().call(saveBlock(array, kind, type, info, pixelSize, channels), timeout.seconds,
					    "the save");
}

/// save_image() for a loop; the array must stay unchanged until the result comes (the Python
/// side holds it). GIL held.
void saveImageStart(LoopChannelPtr channel, std::uint64_t token, const py::buffer &array, const std::string &kind,
		    const std::string &type, const std::optional<std::string> &info,
		    const std::optional<double> &pixelSize, const std::string &channels)
{
	LibraryThread::shared().callAsync(std::move(channel), token,
					  saveBlock(array, kind, type, info, pixelSize, channels),
					  [](const std::string &path) { return py::str(path); });
}

std::vector<std::string> listMedia(const std::string &kind)
{
	const auto directory = directoryKind(kind);
	const auto urls = LibraryThread::shared().call([directory] { return manager().fileURLs(directory); });
	if (!urls)
		throw Error(ErrorKind::media, "the " + kind + " directory is not set (kx.media.set_directory())",
			    "directoryUnset");
	std::vector<std::string> paths;
	for (const URL &url : *urls)
		paths.push_back(url.path().string());
	return paths;
}

/// The name of a conversion's failure, as the media library's cases are named.
std::string conversionReason(KXMediaKit::ImageConverterError error)
{
	using E = KXMediaKit::ImageConverterError;
	switch (error) {
	case E::invalidInput:
		return "invalidInput";
	case E::invalidOutputFormat:
		return "invalidOutputFormat";
	case E::unableToCreateData:
		return "unableToCreateData";
	case E::unableToWriteFile:
		return "unableToWriteFile";
	}
	return {};
}

std::string conversionReason(KXMediaKit::VideoConverterError error)
{
	using E = KXMediaKit::VideoConverterError;
	switch (error) {
	case E::inputFileNotFound:
		return "inputFileNotFound";
	case E::invalidInputFormat:
		return "invalidInputFormat";
	case E::invalidOutputFormat:
		return "invalidOutputFormat";
	case E::busy:
		return "busy";
	case E::cancelled:
		return "cancelled";
	case E::failed:
		return "failed";
	case E::unknown:
		return "unknown";
	}
	return {};
}

/// Raises for a conversion whose source is missing or whose destination is taken or has no
/// folder, before any converter runs. Any thread.
void checkConversionFiles(const std::filesystem::path &source, const std::filesystem::path &destination)
{
	std::error_code error;
	if (!std::filesystem::exists(source, error))
		throw Error(ErrorKind::mediaFileNotFound, source.string() + ": no such file", "inputFileNotFound",
			    source.string());
	const auto status = std::filesystem::symlink_status(destination, error);
	if (status.type() != std::filesystem::file_type::not_found && status.type() != std::filesystem::file_type::none)
		throw Error(ErrorKind::mediaFileExists, destination.string() + ": exists; an existing file is never replaced",
			    "fileExists", destination.string());
	const auto folder = std::filesystem::absolute(destination).parent_path();
	if (!std::filesystem::is_directory(folder, error))
		throw Error(ErrorKind::mediaFileNotFound,
			    "cannot write " + destination.string() + ": the folder " + folder.string() + " does not exist",
			    "folderNotFound", folder.string());
}

/// The picture path of convert(): when the destination's extension names a bitmap file type,
/// decodes the source (by its content) and writes the new file, never replacing one. The new
/// file's path, or nothing when the destination is no picture by its extension. Library thread.
std::optional<std::string> convertImage(const std::string &source, const std::string &destination)
{
	using KXMediaKit::ImageConverter;
	const auto url = URL::fileURL(destination);
	const auto type = KXMediaKit::bitmapFileTypeForExtension(url.pathExtension());
	if (!type)
		return std::nullopt;
	const auto image = Image::loadExplaining(URL::fileURL(source));
	if (!image)
		throw Error(ErrorKind::media,
			    source + ": not a readable TIFF, BMP, GIF, JPEG, PNG, JPEG 2000, WebP, PPM or PGM picture: " +
				    image.error(),
			    conversionReason(KXMediaKit::ImageConverterError::invalidInput));
	if (const auto refusal = ImageConverter::encodingRefusal(*image, std::nullopt, *type))
		throw Error(ErrorKind::media,
			    destination + ": " +
				    std::string(KXMediaKit::describe(KXMediaKit::ImageConverterError::unableToCreateData)) +
				    ": " + *refusal,
			    conversionReason(KXMediaKit::ImageConverterError::unableToCreateData));
	const auto written = ImageConverter().write(*image, std::nullopt, url, ImageConverter::WriteOptions::withoutOverwriting);
	if (!written)
		throw Error(ErrorKind::media, destination + ": " + std::string(KXMediaKit::describe(written.error())),
			    conversionReason(written.error()));
	return written->path().string();
}

/// How often a movie conversion's wait looks whether it completed, in seconds.
constexpr double conversionCheckInterval = 0.1;

/// The movie path of convert(): re-wraps or copies the movie, never replacing a file. The new
/// file's path, or nothing when the source is no movie by its extension. Library thread.
std::optional<std::string> convertMovie(const std::string &source, const std::string &destination)
{
	using KXMediaKit::VideoConverter;
	VideoConverter converter;
	std::optional<VideoConverter::ResultWithReason> result;
	converter.convertWithReason(URL::fileURL(source), URL::fileURL(destination), VideoConverter::NameConflict::fail,
				    [&result](VideoConverter::ResultWithReason outcome) { result = std::move(outcome); });
	while (!result)
		KXBase::RunLoop::runUntil([&] { return result.has_value(); }, conversionCheckInterval);
	if (*result)
		return (*result)->path().string();
	if (result->error().error == KXMediaKit::VideoConverterError::invalidInputFormat)
		return std::nullopt;
	throw Error(ErrorKind::media, source + " to " + destination + ": " + result->error().description(),
		    conversionReason(result->error().error));
}

/// What convert() runs on the library thread.
std::function<std::string()> convertBlock(const std::string &source, const std::string &destination)
{
	return [source, destination] {
		checkConversionFiles(source, destination);
		if (auto image = convertImage(source, destination))
			return *image;
		if (auto movie = convertMovie(source, destination))
			return *movie;
		throw Error(ErrorKind::usage, "neither " + destination + " names a picture type nor " + source +
						      " a movie type by its extension");
	};
}

std::string convert(const std::filesystem::path &source, const std::filesystem::path &destination,
		    const py::object &progress,
		    WaitTime timeout)
{
	const std::string converted =
		LibraryThread::shared().call(convertBlock(source.string(), destination.string()), timeout.seconds,
					     "the conversion");
	if (!progress.is_none())
		progress(1.0);
	return converted;
}

void convertStart(LoopChannelPtr channel, std::uint64_t token, const std::filesystem::path &source,
		  const std::filesystem::path &destination)
{
	LibraryThread::shared().callAsync(std::move(channel), token, convertBlock(source.string(), destination.string()),
					  [](const std::string &path) { return py::str(path); });
}

/// The names of an event's flags, in the monitor's order.
py::list flagNames(KXMediaKit::FileMonitor::EventFlags flags)
{
	using Flags = KXMediaKit::FileMonitor::EventFlags;
	static const std::pair<Flags, const char *> names[] = {
		{ Flags::mustScanSubDirs, "mustScanSubDirs" },
		{ Flags::userDropped, "userDropped" },
		{ Flags::kernelDropped, "kernelDropped" },
		{ Flags::historyDone, "historyDone" },
		{ Flags::rootChanged, "rootChanged" },
		{ Flags::mount, "mount" },
		{ Flags::unmount, "unmount" },
		{ Flags::itemCreated, "created" },
		{ Flags::itemRemoved, "removed" },
		{ Flags::itemInodeMetaMod, "metadataChanged" },
		{ Flags::itemRenamed, "renamed" },
		{ Flags::itemModified, "modified" },
		{ Flags::itemIsFile, "file" },
		{ Flags::itemIsDir, "directory" },
		{ Flags::itemIsSymlink, "symlink" },
	};
	py::list listed;
	for (const auto &[flag, name] : names)
		if (flags.contains(flag))
			listed.append(name);
	return listed;
}

/// Starts a file monitor over the trees that hands every batch to the channel, one list of
/// {"path", "flags"} dicts per batch; the subscription ends the monitor. GIL held.
Subscription *watchStart(LoopChannelPtr channel, std::uint64_t token, std::vector<std::string> paths, double latency)
{
	using KXMediaKit::FileMonitor;
	for (auto &path : paths)
		path = std::filesystem::absolute(path).lexically_normal().string();
	auto monitor = LibraryThread::shared().call([channel, token, paths, latency] {
		auto monitor = FileMonitor::make(paths, FileMonitor::Type::host(),
						 FileMonitor::CreateFlags::fileEvents | FileMonitor::CreateFlags::watchRoot |
							 FileMonitor::CreateFlags::noDefer,
						 latency, FileMonitor::EventId::sinceNow());
		if (!monitor->isValid())
			throw Error(ErrorKind::media, "none of the paths can be watched", "watchFailed");
		monitor->setEventHandler([channel, token](const std::vector<FileMonitor::Event> &batch) {
			channel->push(token, [batch] {
				py::list events;
				for (const auto &event : batch) {
					py::dict item;
					item["path"] = event.path;
					item["flags"] = flagNames(event.flags);
					events.append(item);
				}
				return py::object(events);
			});
		});
		monitor->start();
		// Every directory is watched once this returns: no change after watch() started is lost.
		monitor->flush(FileMonitor::FlushMode::sync);
		return monitor;
	});
	return new Subscription([monitor] { monitor->invalidate(); });
}

} // namespace

void bindMedia(py::module_ &module)
{
	auto media = module.def_submodule("media", "The media directories: saving, listing, converting.");
	media.def("set_directory", &setDirectory, py::arg("kind"), py::arg("path"),
		  "Makes an existing directory the \"image\" or \"video\" directory; kept between runs.");
	media.def("save_image", &saveImage, py::arg("array"), py::arg("kind") = "image", py::arg("type") = "png",
		  py::arg("info") = py::none(), py::arg("pixel_size") = py::none(), py::arg("channels") = "bgra",
		  py::arg("timeout") = defaultTimeout,
		  "Saves a (height, width, 4) uint8 array (BGRA as snapshots have it, or channels=\"rgba\") under a "
		  "time-stamped name, with info appended to the name and pixel_size (micrometres) as its scale; "
		  "returns the path. Never replaces a file.");
	media.def("list", &listMedia, py::arg("kind"), "The files of the kind's directory, newest first.");
	media.def("convert", &convert, py::arg("src"), py::arg("dst"), py::arg("progress") = py::none(),
		  py::arg("timeout") = 600.0,
		  "Converts a picture or a movie by the types the extensions name, never replacing a file; returns "
		  "the new file's path. progress(fraction) is called when it is done.");
	media.def("_save_image_start", &saveImageStart);
	media.def("_convert_start", &convertStart);
	media.def("_watch_start", &watchStart, py::return_value_policy::take_ownership);
}

} // namespace kxpy
