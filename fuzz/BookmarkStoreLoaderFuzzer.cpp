// Reads arbitrary bytes as the bookmark store's file. The loader may only refuse; a document it
// accepts must keep its entries through a save and a load, and hold only file URLs.
#include "FuzzCheck.h"

#include "bookmark/StoreFile.h"

#include <KXBase/URL.h>

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	const std::string_view text(reinterpret_cast<const char *>(data), size);
	const auto entries = KXMediaKit::StoreFile::parse(text);
	if (!entries)
		return 0;
	fuzzCheck(entries->size() <= KXMediaKit::StoreFile::maxEntries);
	for (const auto &[key, bytes] : *entries) {
		fuzzCheck(KXBase::URL::fromString(key).has_value());
		fuzzCheck(bytes.size() <= KXMediaKit::StoreFile::maxDataLength);
	}
	const auto again = KXMediaKit::StoreFile::parse(KXMediaKit::StoreFile::serialize(*entries));
	fuzzCheck(again && *again == *entries);
	return 0;
}
