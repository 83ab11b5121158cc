// Reads arbitrary bytes as bookmark data from the store file. The decoder may only refuse; what it
// accepts has exactly one encoding (its own) and an absolute path within the limit.
#include "FuzzCheck.h"

#include "bookmark/BookmarkData.h"

#include <algorithm>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	const std::span<const std::uint8_t> bytes(data, size);
	const auto decoded = KXMediaKit::BookmarkData::decode(bytes);
	if (!decoded)
		return 0;
	fuzzCheck(decoded->path().starts_with('/'));
	fuzzCheck(decoded->path().size() <= KXMediaKit::BookmarkData::maxPathLength);
	const auto encoded = decoded->encode();
	fuzzCheck(std::equal(encoded.begin(), encoded.end(), bytes.begin(), bytes.end()));
	return 0;
}
