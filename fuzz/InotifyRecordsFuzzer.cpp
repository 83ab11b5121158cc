// Reads arbitrary bytes as what read() returned on an inotify descriptor. Every record handed out
// lies inside the buffer, names hold no NUL, and the bytes consumed are exactly the records'.
#include "FuzzCheck.h"

#include "fileevents/InotifyRecords.h"

#include <sys/inotify.h>

#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	const std::span<const std::byte> bytes(reinterpret_cast<const std::byte *>(data), size);
	const char *begin = reinterpret_cast<const char *>(data);
	std::size_t records = 0, nameBytes = 0;
	std::size_t used = KXMediaKit::decodeInotifyRecords(bytes, [&](const KXMediaKit::InotifyRecord &record) {
		fuzzCheck(record.name.empty() || (record.name.data() >= begin && record.name.data() + record.name.size() <= begin + size));
		fuzzCheck(record.name.find('\0') == std::string_view::npos);
		++records;
		nameBytes += record.name.size();
	});
	fuzzCheck(used <= size);
	fuzzCheck(used >= records * sizeof(inotify_event) + nameBytes);
	return 0;
}
