#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KXMediaKit {

/// One line of /proc/self/mountinfo, as far as watching needs it.
struct Mount {
	unsigned major = 0;
	unsigned minor = 0;
	/// The directory inside the file system that is mounted ("/" for the whole file system).
	std::string root;
	/// Where it is mounted, with the kernel's octal escapes undone.
	std::string mountPoint;
	friend bool operator==(const Mount &, const Mount &) = default;
};

/// The mount table of this process. Any thread; a value.
class MountTable
{
public:
	/// Parses the text of /proc/self/mountinfo; malformed lines are skipped.
	static MountTable parse(std::string_view text);
	/// Reads /proc/self/mountinfo; empty when it cannot be read.
	static MountTable current();

	const std::vector<Mount> &mounts() const { return mounts_; }
	/// The mount point of the whole file system whose st_dev has this 32-bit encoding
	/// (minor & 0xff | major << 8 | (minor & ~0xff) << 12), the last mounted one first.
	std::optional<std::string> mountPointOf(std::int32_t encodedDevice) const;

private:
	std::vector<Mount> mounts_;
};

/// The 32-bit encoding of a device number, as FileMonitor::Type::disk takes it.
std::int32_t encodeDevice(unsigned major, unsigned minor);

} // namespace KXMediaKit
