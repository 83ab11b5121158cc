#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace KXMediaKit {

/// One record read from an inotify descriptor.
struct InotifyRecord {
	int wd;
	std::uint32_t mask;
	std::uint32_t cookie;
	/// The entry's name in the watched directory; empty for events on the directory itself.
	std::string_view name;
};

/// Splits a buffer filled by read() on an inotify descriptor into records, in order. A record
/// that does not fit the buffer, or whose name is not terminated inside it, ends the decoding:
/// the kernel never splits records, so such bytes can only be damage. Returns the number of
/// bytes that held whole records. Any thread.
std::size_t decodeInotifyRecords(std::span<const std::byte> buffer, const std::function<void(const InotifyRecord &)> &record);

} // namespace KXMediaKit
