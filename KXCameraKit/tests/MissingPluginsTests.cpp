// The camera library on a machine without GStreamer's plugins: the start-up check and the
// failing operation name the Debian package to install.
#include <KXBase/Log.h>
#include <KXCameraKit/CaptureDevice.h>
#include <KXCameraKit/CaptureDeviceInput.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

using namespace KXCameraKit;

namespace {

// Before GStreamer's first start, in each test process: an empty plugin directory and a
// registry of its own, so no installed plugin is found.
struct NoPlugins {
	NoPlugins() : directory(std::filesystem::temp_directory_path() / ("kx-no-plugins-" + std::to_string(::getpid())))
	{
		std::filesystem::create_directories(directory);
		::setenv("GST_PLUGIN_SYSTEM_PATH_1_0", directory.c_str(), 1);
		::setenv("GST_PLUGIN_PATH_1_0", directory.c_str(), 1);
		::setenv("GST_REGISTRY_1_0", (directory / "registry.bin").c_str(), 1);
	}
	~NoPlugins()
	{
		std::error_code ignored;
		std::filesystem::remove_all(directory, ignored);
	}
	std::filesystem::path directory;
} noPlugins;

struct Errors {
	std::mutex mutex;
	std::vector<std::string> messages;
};

} // namespace

TEST(MissingPlugins, StartUpNamesThePackageOfEveryMissingElement)
{
	auto errors = std::make_shared<Errors>();
	KXBase::LogSink::install([errors](KXBase::LogLevel level, std::string_view, std::string_view, std::string_view message) {
		std::lock_guard lock(errors->mutex);
		if (level == KXBase::LogLevel::Error)
			errors->messages.emplace_back(message);
	});
	CaptureDevice::startMonitoring();
	KXBase::LogSink::install({});

	struct Case {
		const char *element;
		const char *package;
	};
	for (const Case &expected : { Case{ "x264enc", "gstreamer1.0-plugins-ugly" }, Case{ "qtmux", "gstreamer1.0-plugins-good" },
				      Case{ "videotestsrc", "gstreamer1.0-plugins-base" }, Case{ "tee", "libgstreamer1.0-0" },
				      Case{ "ximagesink", "gstreamer1.0-x" } }) {
		const std::string wanted = std::string("GStreamer element \"") + expected.element +
					   "\" is not installed (Debian package " + expected.package + ")";
		EXPECT_NE(std::find(errors->messages.begin(), errors->messages.end(), wanted), errors->messages.end())
			<< wanted;
	}
}

TEST(MissingPlugins, AnInputWithoutItsSourceNamesThePackage)
{
	auto input = CaptureDeviceInput::make(CaptureDevice::addVirtualCamera("No Plugins Camera"));
	ASSERT_FALSE(input);
	EXPECT_EQ(input.error().code(), CaptureServiceError::Code::elementMissing);
	EXPECT_NE(input.error().message().find("gstreamer1.0-plugins-base"), std::string::npos) << input.error().message();
}
