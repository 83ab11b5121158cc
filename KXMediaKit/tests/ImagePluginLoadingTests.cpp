// The image library is loaded only with the image codecs plugin, on the first picture of a type
// the library does not read and write itself (PNG and JPEG it does, a camera's snapshot with its
// scale and a conversion between them included), and a plugin that cannot be opened is an error
// with its reason, not a crash. Each case runs in a fresh process of this program (a DISABLED_
// case, run by name), so nothing loaded before it can hide what it checks.
#include <KXBase/Log.h>
#include <KXMediaKit/ComponentVersions.h>
#include <KXMediaKit/DirectoryUtil.h>
#include <KXMediaKit/ImageConverter.h>
#include <KXMediaKit/MediaManager.h>

#include <gtest/gtest.h>

#include "ScratchDirectory.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace KXMediaKit;
namespace fs = std::filesystem;

namespace {

std::string mappings()
{
	std::ifstream maps("/proc/self/maps");
	std::stringstream text;
	text << maps.rdbuf();
	return text.str();
}

bool imageLibraryMapped()
{
	return mappings().find("libOpenImageIO.so") != std::string::npos;
}

bool pluginMapped()
{
	return mappings().find("/imagecodecs.so") != std::string::npos;
}

/// The path of a loaded library whose file name contains the text.
std::optional<fs::path> mappedLibrary(std::string_view name)
{
	std::istringstream lines(mappings());
	for (std::string line; std::getline(lines, line);) {
		const std::size_t slash = line.find('/');
		if (slash != std::string::npos && line.find(name, slash) != std::string::npos)
			return fs::path(line.substr(slash));
	}
	return std::nullopt;
}

Image smallImage()
{
	std::vector<std::uint8_t> bgra(40 * 40 * 4, 0x80);
	return *Image::fromPixels(bgra, 40, 40, 40 * 4, Image::PixelFormat::bgra8, Image::Alpha::ignored);
}

/// Runs one DISABLED_ case of this program in a new process with extra environment; its exit
/// status (0 when the case passed).
int runAlone(const std::string &caseName, const std::vector<std::pair<std::string, std::string>> &environment = {})
{
	const pid_t child = ::fork();
	if (child == 0) {
		for (const auto &[name, value] : environment)
			::setenv(name.c_str(), value.c_str(), 1);
		const std::string filter = "--gtest_filter=ImagePluginLoading." + caseName;
		::execl("/proc/self/exe", "test", filter.c_str(), "--gtest_also_run_disabled_tests", nullptr);
		::_exit(127);
	}
	int status = 0;
	::waitpid(child, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

TEST(ImagePluginLoading, PngAndJpegLeaveTheImageLibraryUnloadedUntilATiffIsRead)
{
	ScratchDirectory scratch;
	EXPECT_EQ(runAlone("DISABLED_PngAndJpeg", { { "KX_SCRATCH", scratch.path().string() } }), 0);
}

TEST(ImagePluginLoading, JpegMetadataOurWriterHasNoPlaceForLoadsIt)
{
	EXPECT_EQ(runAlone("DISABLED_ForeignJpegMetadata"), 0);
}

TEST(ImagePluginLoading, AMediaManagerLeavesItUnloaded)
{
	ScratchDirectory home;
	EXPECT_EQ(runAlone("DISABLED_MediaManager", { { "HOME", home.path().string() },
						      { "XDG_DATA_HOME", (home.path() / "data").string() },
						      { "XDG_CONFIG_HOME", (home.path() / "config").string() } }),
		  0);
}

TEST(ImagePluginLoading, AMissingPluginIsAnErrorWithItsReason)
{
	// The library alone in a directory, without the plugin's directory beside it, found first.
	const auto library = mappedLibrary("libKXMediaKit.so");
	ASSERT_TRUE(library);
	ScratchDirectory lonely;
	// Under the name the programs ask for (libKXMediaKit.so.0), not the file's (….so.0.1.0).
	const std::string file = library->filename().string();
	const std::size_t major = file.find(".so.") + 4;
	fs::copy_file(*library, lonely.path() / file.substr(0, file.find('.', major)));
	EXPECT_EQ(runAlone("DISABLED_WithoutPlugin", { { "LD_LIBRARY_PATH", lonely.path().string() } }), 0);
}

TEST(ImagePluginLoading, DISABLED_PngAndJpeg)
{
	ASSERT_FALSE(imageLibraryMapped());
	// Naming the version it was built against does not load it.
	EXPECT_FALSE(openImageIOVersion().empty());

	const fs::path scratch = std::getenv("KX_SCRATCH");
	Image picture = smallImage();
	picture.setScale(ImageScale::square(2.5));
	const ImageConverter converter;
	const ImageConverter::Metadata described{ { "ImageDescription", std::string("specimen 7") } };
	for (const char *name : { "snapshot.png", "snapshot.jpg" }) {
		SCOPED_TRACE(name);
		ASSERT_TRUE(converter.write(picture, described, KXBase::URL::fileURL(scratch / name)));
		const auto loaded = Image::load(KXBase::URL::fileURL(scratch / name));
		ASSERT_TRUE(loaded);
		EXPECT_EQ(loaded->width(), 40);
		ASSERT_TRUE(loaded->scale());
		EXPECT_DOUBLE_EQ(loaded->scale()->pixelWidthMicrometres, 2.5);
	}
	ASSERT_TRUE(converter.convert(KXBase::URL::fileURL(scratch / "snapshot.png"), KXBase::URL::fileURL(scratch / "converted.jpg")));
	ASSERT_TRUE(converter.convert(KXBase::URL::fileURL(scratch / "snapshot.jpg"), KXBase::URL::fileURL(scratch / "converted.png")));
	EXPECT_FALSE(pluginMapped());
	EXPECT_FALSE(imageLibraryMapped());

	const auto tiff = converter.createFileData(picture, std::nullopt, BitmapFileType::tiff);
	ASSERT_TRUE(tiff.has_value());
	EXPECT_TRUE(pluginMapped());
	EXPECT_TRUE(imageLibraryMapped());
	const auto decoded = Image::decode(tiff->span());
	ASSERT_TRUE(decoded);
	EXPECT_EQ(decoded->width(), 40);
}

TEST(ImagePluginLoading, DISABLED_ForeignJpegMetadata)
{
	// Our EXIF writer has no place for an exposure time; the image library's has.
	const ImageConverter::Metadata metadata{ { "ExposureTime", 0.02 } };
	const auto jpeg = ImageConverter().createFileData(smallImage(), metadata, BitmapFileType::jpeg);
	ASSERT_TRUE(jpeg.has_value());
	EXPECT_TRUE(imageLibraryMapped());
}

TEST(ImagePluginLoading, DISABLED_MediaManager)
{
	auto directories = DirectoryUtil::make("codecs-loading-test.bookmark", 0.05);
	ASSERT_TRUE(directories.has_value());
	const auto manager = MediaManager::make(*directories);
	const fs::path images = fs::path(std::getenv("HOME")) / "images";
	fs::create_directories(images);
	ASSERT_TRUE(manager->setDirectory(KXBase::URL::fileURL(images), MediaDirectory::image));
	const auto saved = manager->saveImageWithReason(smallImage(), std::nullopt, "light", BitmapFileType::jpeg);
	ASSERT_TRUE(saved) << saved.error().message();
	// Nothing opens it on the manager's behalf either.
	EXPECT_FALSE(imageLibraryMapped());
}

TEST(ImagePluginLoading, DISABLED_WithoutPlugin)
{
	std::mutex lock;
	std::vector<std::string> errors;
	KXBase::LogSink::install([&](KXBase::LogLevel level, std::string_view, std::string_view, std::string_view message) {
		if (level == KXBase::LogLevel::Error) {
			std::lock_guard guard(lock);
			errors.emplace_back(message);
		}
	});
	// PNG needs no plugin.
	const auto png = ImageConverter().createFileData(smallImage(), std::nullopt, BitmapFileType::png);
	ASSERT_TRUE(png.has_value());
	EXPECT_TRUE(Image::decode(png->span()));
	const auto tiff = ImageConverter().createFileData(smallImage(), std::nullopt, BitmapFileType::tiff);
	ASSERT_FALSE(tiff.has_value());
	EXPECT_EQ(tiff.error(), ImageConverterError::unableToCreateData);
	// A TIFF header: only the missing reader stops it.
	const std::vector<std::uint8_t> tiffHead{ 'I', 'I', 0x2A, 0x00, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
	EXPECT_FALSE(Image::decode(tiffHead));
	const auto bmp = ImageConverter().createFileData(smallImage(), std::nullopt, BitmapFileType::bmp);
	EXPECT_FALSE(bmp.has_value());
	KXBase::LogSink::install({});

	// Said once, with the loader's reason, however often it is asked.
	ASSERT_EQ(errors.size(), 1u);
	EXPECT_NE(errors[0].find("imagecodecs.so"), std::string::npos) << errors[0];
	EXPECT_NE(errors[0].find("No such file"), std::string::npos) << errors[0];
	EXPECT_FALSE(imageLibraryMapped());
}
