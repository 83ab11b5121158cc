// The image codecs plugin's entry point: the one symbol it exports.
#include "PluginDecoding.h"
#include "PluginEncoding.h"

#include <KXMediaKit/Version.h>

#include <string_view>

namespace {

const KXMediaKit::ImagePlugin::Table table{ &KXMediaKit::decode, &KXMediaKit::encode };

} // namespace

/// Any thread.
extern "C" __attribute__((visibility("default"))) const KXMediaKit::ImagePlugin::Table *
kxmediakit_image_codecs(const char *libraryVersion)
{
	// The request and result types are the library's own: a plugin of another build would read
	// them wrongly.
	if (!libraryVersion || std::string_view(libraryVersion) != KXMEDIAKIT_VERSION_STRING)
		return nullptr;
	return &table;
}
