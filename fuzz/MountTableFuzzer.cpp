// Reads arbitrary text as /proc/self/mountinfo. Every mount kept has an absolute mount point, and
// a device lookup only ever answers with one of them.
#include "FuzzCheck.h"

#include "fileevents/MountTable.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	auto table = KXMediaKit::MountTable::parse(std::string_view(reinterpret_cast<const char *>(data), size));
	for (const auto &mount : table.mounts()) {
		fuzzCheck(mount.mountPoint.starts_with('/'));
		auto found = table.mountPointOf(KXMediaKit::encodeDevice(mount.major, mount.minor));
		if (found)
			fuzzCheck(std::any_of(table.mounts().begin(), table.mounts().end(),
					      [&](const auto &other) { return other.mountPoint == *found && other.root == "/"; }));
	}
	return 0;
}
