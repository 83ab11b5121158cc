// Reads arbitrary text as the scale record a picture file's description ends with, as loading
// an outside file does. Checks that only a valid scale comes out and that it survives being
// written and read again.
#include "FuzzCheck.h"

#include <KXMediaKit/ImageScale.h>

#include <cstdint>
#include <string_view>

using namespace KXMediaKit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
	const auto scale = ImageScale::fromRecord(std::string_view(reinterpret_cast<const char *>(bytes), size));
	if (!scale)
		return 0;
	fuzzCheck(scale->isValid());
	const std::string record = scale->record();
	fuzzCheck(record.find('\n') == std::string::npos);
	fuzzCheck(ImageScale::fromRecord(record) == scale);
	return 0;
}
