/*
 * Starts GStreamer once for the process, reports what the installation lacks, and reads text
 * properties of devices. The first ensureGStreamer() call looks up both tables in GStreamer's
 * registry and logs the gaps; later calls return the stored result. A missing pipeline element is
 * logged as an error and a missing device provider as information, but neither makes the start
 * count as failed.
 */
#include "GStreamer.h"

#include "../Log.h"

#include <gst/gst.h>

#include <mutex>
#include <string_view>

namespace KXCameraKit::Capture {

namespace {

constexpr const char *logCategory = "GStreamer";

struct Provider {
	const char *factory;
	const char *package;
};

// Every element factory that the pipelines create, with the Debian package that holds it. The
// library's package depends on these packages; tests/packages/ checks both against the sources.
constexpr Provider pipelineElements[] = {
	{ "appsrc", "gstreamer1.0-plugins-base" },
	{ "videoscale", "gstreamer1.0-plugins-base" },
	{ "videoconvert", "gstreamer1.0-plugins-base" },
	{ "videotestsrc", "gstreamer1.0-plugins-base" },
	{ "capsfilter", "libgstreamer1.0-0" },
	{ "fakesink", "libgstreamer1.0-0" },
	{ "filesink", "libgstreamer1.0-0" },
	{ "queue", "libgstreamer1.0-0" },
	{ "tee", "libgstreamer1.0-0" },
	{ "jpegdec", "gstreamer1.0-plugins-good" },
	{ "qtmux", "gstreamer1.0-plugins-good" },
	{ "v4l2src", "gstreamer1.0-plugins-good" },
	{ "videoflip", "gstreamer1.0-plugins-good" },
	{ "x264enc", "gstreamer1.0-plugins-ugly" },
	{ "ximagesink", "gstreamer1.0-x" },
};

// Device providers that list more cameras where they are installed; the package recommends them.
constexpr Provider optionalDeviceProviders[] = {
	{ "pipewiredeviceprovider", "gstreamer1.0-pipewire" },
	{ "libcameraprovider", "gstreamer1.0-libcamera" },
};

const char *packageOf(std::string_view factory)
{
	for (const Provider &element : pipelineElements) {
		// The string_view operand makes this compare characters, not pointers.
		if (factory == element.factory)
			return element.package;
	}
	return nullptr;
}

void checkInstalledElements()
{
	// The registry is filled by GStreamer's initialisation, so this runs after it. A successful
	// find returns a reference, dropped at once because only presence matters.
	for (const Provider &element : pipelineElements) {
		if (GstElementFactory *factory = gst_element_factory_find(element.factory))
			gst_object_unref(factory);
		else
			Log::error(logCategory, missingElementMessage(element.factory));
	}
	for (const Provider &provider : optionalDeviceProviders) {
		if (GstDeviceProviderFactory *factory = gst_device_provider_factory_find(provider.factory))
			gst_object_unref(factory);
		else
			Log::info(logCategory, "no ", provider.factory, ": the cameras it lists need the Debian package ",
				  provider.package);
	}
}

} // namespace

bool ensureGStreamer()
{
	static std::once_flag once;
	static bool started = false;
	// Concurrent first callers block here until the checks are done, so started needs no lock. A
	// failed start is not retried: later calls return false too.
	std::call_once(once, [] {
		GError *error = nullptr;
		started = gst_init_check(nullptr, nullptr, &error);
		if (!started) {
			Log::error(logCategory, "GStreamer cannot start: ", error ? error->message : "unknown error");
			g_clear_error(&error);
			return;
		}
		checkInstalledElements();
	});
	return started;
}

std::string missingElementMessage(const char *factory)
{
	std::string message = std::string("GStreamer element \"") + factory + "\" is not installed";
	// A factory outside the table still gets a message, without the package part.
	if (const char *package = packageOf(factory))
		message += std::string(" (Debian package ") + package + ")";
	return message;
}

std::string deviceProperty(GstDevice *device, const char *key)
{
	std::string value;
	if (GstStructure *properties = gst_device_get_properties(device)) {
		// Null for an absent key or a value that is not a string, so a numeric property reads as
		// empty. The text belongs to the structure and must be copied before the free.
		if (const gchar *text = gst_structure_get_string(properties, key))
			value = text;
		gst_structure_free(properties);
	}
	return value;
}

} // namespace KXCameraKit::Capture
