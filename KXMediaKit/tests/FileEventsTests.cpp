/*
 * Checks two parsers on input built in memory: the decoder of inotify read buffers and the reader
 * of mountinfo text. Buffers are put together record by record with appendRecord() and read back
 * as a list of names, and damaged input must cost no more than the damaged part.
 */
#include "fileevents/InotifyRecords.h"
#include "fileevents/MountTable.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>

#include <cstring>
#include <string>
#include <vector>

using namespace KXMediaKit;

namespace {

// The name field takes exactly padded bytes. resize() fills it with zeros, and a name as long as
// the field leaves no terminator.
void appendRecord(std::vector<std::byte> &buffer, int wd, std::uint32_t mask, std::string_view name, std::size_t padded)
{
	inotify_event header{};
	header.wd = wd;
	header.mask = mask;
	header.len = std::uint32_t(padded);
	std::size_t at = buffer.size();
	buffer.resize(at + sizeof header + padded);
	std::memcpy(buffer.data() + at, &header, sizeof header);
	std::memcpy(buffer.data() + at + sizeof header, name.data(), std::min(name.size(), padded));
}

std::vector<std::string> names(const std::vector<std::byte> &buffer, std::size_t *used = nullptr)
{
	std::vector<std::string> out;
	std::size_t n = decodeInotifyRecords(buffer, [&](const InotifyRecord &record) { out.emplace_back(record.name); });
	if (used)
		*used = n;
	return out;
}

} // namespace

TEST(InotifyRecords, WholeRecordsInOrderAndDamageEndsDecoding)
{
	std::vector<std::byte> buffer;
	appendRecord(buffer, 1, IN_CREATE, "first", 16);
	appendRecord(buffer, 2, IN_DELETE_SELF, "", 0);
	appendRecord(buffer, 3, IN_CREATE, "unterminated", 12);
	std::size_t whole = buffer.size();
	EXPECT_EQ(names(buffer), (std::vector<std::string>{ "first", "", "unterminated" }));

	// A record whose name runs past the end, then a header cut short.
	for (std::size_t cut : { whole - 1, whole - 12 - sizeof(inotify_event) + 3 }) {
		// With a 16-byte header the records end at 32, 48 and 76. The cuts at 75 and 51 both fall
		// inside the third, so decoding stops at 48.
		std::vector<std::byte> damaged(buffer.begin(), buffer.begin() + long(cut));
		std::size_t used = 0;
		EXPECT_EQ(names(damaged, &used), (std::vector<std::string>{ "first", "" }));
		EXPECT_EQ(used, sizeof(inotify_event) * 2 + 16);
	}
	EXPECT_TRUE(names({}).empty());
}

TEST(MountTable, ParsesMountInfoLines)
{
	const char *text = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
			   "30 22 0:25 / /mnt/with\\040space rw - tmpfs tmpfs rw\n"
			   "31 22 8:1 /srv/data /bind rw - ext4 /dev/sda1 rw\n"
			   "garbage line\n"
			   "32 22 x:y / /bad rw - tmpfs tmpfs rw\n"
			   "33 22 259:65536 / /wide rw - ext4 /dev/nvme rw";
	auto table = MountTable::parse(text);
	// Six lines, four mounts: the garbage line and the one with device x:y are skipped without
	// ending the parse.
	ASSERT_EQ(table.mounts().size(), 4u);
	EXPECT_EQ(table.mounts()[1].mountPoint, "/mnt/with space");
	EXPECT_EQ(table.mounts()[2].root, "/srv/data");
	EXPECT_EQ(table.mountPointOf(encodeDevice(8, 1)), "/") << "a bind mount of a subdirectory is not the file system's root";
	EXPECT_EQ(table.mountPointOf(encodeDevice(0, 25)), "/mnt/with space");
	EXPECT_EQ(table.mountPointOf(encodeDevice(259, 65536)), "/wide");
	EXPECT_FALSE(table.mountPointOf(encodeDevice(9, 9)));
	EXPECT_EQ(encodeDevice(8, 1), 0x801);
	// Major 259 is 0x103 and gives 0x10300; minor 0x10000 lies above the low eight bits and moves
	// up by twelve to 0x10000000.
	EXPECT_EQ(encodeDevice(259, 65536), 0x10010300);
}
