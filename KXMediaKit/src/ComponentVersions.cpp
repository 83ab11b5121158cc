#include <KXMediaKit/ComponentVersions.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

namespace KXMediaKit {

namespace {

// FFmpeg's libraries give one number per version; the header's macros would tell what we were
// built against, not what runs.
std::string dotted(unsigned major, unsigned minor, unsigned patch)
{
	return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

} // namespace

/// Any thread.
std::string ffmpegVersion()
{
	// The release text where the build recorded one, else libavformat's own version.
	const std::string release = av_version_info();
	if (!release.empty())
		return release;
	const unsigned version = avformat_version();
	return "libavformat " + dotted(AV_VERSION_MAJOR(version), AV_VERSION_MINOR(version), AV_VERSION_MICRO(version));
}

/// Any thread.
std::string openImageIOVersion()
{
	// Asking the loaded library would load it, and the hundreds of libraries behind it, only to
	// print a number: the plugin is built in the same build as this library.
	return KX_IMAGE_CODECS_OPENIMAGEIO_VERSION;
}

} // namespace KXMediaKit
