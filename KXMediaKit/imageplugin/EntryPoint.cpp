// The image codecs plugin's entry point: the one symbol it exports.
#include "Decoding.h"
#include "Encoding.h"

#include <KXMediaKit/Version.h>

#include <string_view>

namespace {

const KXMediaKit::ImageCodecs::Table table{ &KXMediaKit::decode, &KXMediaKit::encode };

} // namespace

/// Any thread.
extern "C" __attribute__((visibility("default"))) const KXMediaKit::ImageCodecs::Table *
kxmediakit_image_codecs(const char *libraryVersion)
{
	// The request and result types are the library's own: a plugin of another build would read
	// them wrongly.
	if (!libraryVersion || std::string_view(libraryVersion) != KXMEDIAKIT_VERSION_STRING)
		return nullptr;
	return &table;
}
