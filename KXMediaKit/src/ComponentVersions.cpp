#include <KXMediaKit/ComponentVersions.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <OpenImageIO/imageio.h>

namespace KXMediaKit {

namespace {

// FFmpeg's and OpenImageIO's libraries give one number per version; the header's macros would
// tell what we were built against, not what runs.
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
	const int version = OIIO::openimageio_version();
	return dotted(unsigned(version / 10000), unsigned(version / 100 % 100), unsigned(version % 100));
}

} // namespace KXMediaKit
