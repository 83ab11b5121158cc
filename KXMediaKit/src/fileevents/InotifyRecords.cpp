#include "InotifyRecords.h"

#include <sys/inotify.h>

#include <cstring>

namespace KXMediaKit {

std::size_t decodeInotifyRecords(std::span<const std::byte> buffer, const std::function<void(const InotifyRecord &)> &record)
{
	constexpr std::size_t headerSize = sizeof(inotify_event);
	std::size_t offset = 0;
	while (buffer.size() - offset >= headerSize) {
		// Copied out: a buffer handed over from elsewhere need not be aligned for the header.
		inotify_event header;
		std::memcpy(&header, buffer.data() + offset, headerSize);
		if (header.len > buffer.size() - offset - headerSize)
			break;
		const char *nameStart = reinterpret_cast<const char *>(buffer.data() + offset + headerSize);
		// The kernel pads the name with NULs up to len; strnlen keeps a missing terminator inside.
		std::string_view name(nameStart, strnlen(nameStart, header.len));
		record(InotifyRecord{ header.wd, header.mask, header.cookie, name });
		offset += headerSize + header.len;
	}
	return offset;
}

} // namespace KXMediaKit
