/*
 * Turns the text of /proc/self/mountinfo into a list of mounts and answers which mount point
 * belongs to an encoded device number. current() reads the file and hands the text to parse(),
 * which cuts it into lines; parseLine() splits each line at spaces, checks it and undoes the
 * escapes, and a line it refuses leaves no entry. The entries keep the order of the text, and
 * mountPointOf() depends on that order.
 */
#include "MountTable.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace KXMediaKit {

namespace {

/// Undoes the kernel's \ooo escapes of space, tab, newline and backslash.
std::string unescape(std::string_view field)
{
	std::string out;
	out.reserve(field.size());
	for (std::size_t i = 0; i < field.size(); ++i) {
		// The bound asks for three characters after the backslash; a shorter tail is copied as it
		// stands. "a\040b" has the digits 0, 4, 0, giving 4 << 3 = 32, a space.
		if (field[i] == '\\' && i + 3 < field.size()) {
			auto digits = field.substr(i + 1, 3);
			bool octal = true;
			for (char c : digits)
				octal = octal && c >= '0' && c <= '7';
			if (octal) {
				out.push_back(char(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) | (digits[2] - '0')));
				i += 3;
				continue;
			}
		}
		out.push_back(field[i]);
	}
	return out;
}

std::vector<std::string_view> splitFields(std::string_view line)
{
	std::vector<std::string_view> fields;
	std::size_t start = 0;
	while (start < line.size()) {
		std::size_t end = line.find(' ', start);
		if (end == std::string_view::npos)
			end = line.size();
		// Two spaces in a row yield no empty field, so the indexes used by parseLine() do not
		// shift.
		if (end > start)
			fields.push_back(line.substr(start, end - start));
		start = end + 1;
	}
	return fields;
}

std::optional<Mount> parseLine(std::string_view line)
{
	auto fields = splitFields(line);
	// id, parent, major:minor, root, mount point, options, [optional...], "-", type, source, super options
	if (fields.size() < 7)
		return std::nullopt;
	std::string_view device = fields[2];
	auto colon = device.find(':');
	if (colon == std::string_view::npos)
		return std::nullopt;
	Mount mount;
	auto major = std::from_chars(device.data(), device.data() + colon, mount.major);
	auto minor = std::from_chars(device.data() + colon + 1, device.data() + device.size(), mount.minor);
	// Each number must fill its side of the colon: "8:1x" stops at the x and is refused.
	if (major.ec != std::errc() || major.ptr != device.data() + colon || minor.ec != std::errc() ||
	    minor.ptr != device.data() + device.size())
		return std::nullopt;
	mount.root = unescape(fields[3]);
	mount.mountPoint = unescape(fields[4]);
	if (mount.mountPoint.empty() || mount.mountPoint.front() != '/')
		return std::nullopt;
	return mount;
}

} // namespace

std::int32_t encodeDevice(unsigned major, unsigned minor)
{
	// 8:1 gives 1 | 8 << 8 = 2049; a minor of 256 has no low bits and lands at 256 << 12.
	return std::int32_t((minor & 0xffu) | ((major & 0xfffu) << 8) | ((minor & ~0xffu) << 12));
}

MountTable MountTable::parse(std::string_view text)
{
	MountTable table;
	std::size_t start = 0;
	while (start < text.size()) {
		std::size_t end = text.find('\n', start);
		if (end == std::string_view::npos)
			end = text.size();
		if (auto mount = parseLine(text.substr(start, end - start)))
			table.mounts_.push_back(std::move(*mount));
		start = end + 1;
	}
	return table;
}

MountTable MountTable::current()
{
	std::ifstream file("/proc/self/mountinfo");
	std::ostringstream text;
	// If the file did not open, nothing is inserted and the parsed text is empty, hence an empty
	// table.
	text << file.rdbuf();
	return parse(text.str());
}

std::optional<std::string> MountTable::mountPointOf(std::int32_t encodedDevice) const
{
	// Searched from the end so that the later of two mounts of a device wins; bind mounts of a
	// subdirectory have another root and are passed over.
	for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
		if (it->root == "/" && encodeDevice(it->major, it->minor) == encodedDevice)
			return it->mountPoint;
	}
	return std::nullopt;
}

} // namespace KXMediaKit
