#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace KXMediaKit {

/// What a bookmark remembers of one item: its absolute path and who the item is, so that a later
/// run can tell whether the path still names the same item. Linux has no bookmark service of
/// its own, so this is ours; the encoded form is versioned and checked strictly when decoded,
/// since it comes back from a file that anyone may have edited. Plain value type, any thread.
class BookmarkData
{
public:
	/// The encoding written by this version; decode() refuses any other.
	static constexpr std::uint8_t formatVersion = 1;
	/// Longest path a bookmark holds (PATH_MAX, terminator excluded).
	static constexpr std::size_t maxPathLength = 4095;
	/// Longest file handle the kernel gives (MAX_HANDLE_SZ).
	static constexpr std::size_t maxHandleLength = 128;

	/// The item's identity. A file handle survives a reboot and a remount; where the file
	/// system gives none, the inode number with the birth time (where the file system keeps
	/// one) tells a re-created item from the old one in almost every case.
	struct Identity {
		enum class Kind : std::uint8_t {
			fileHandle = 1,
			inode = 2
		};
		Kind kind = Kind::inode;
		std::int32_t handleType = 0;
		std::vector<std::uint8_t> handle;
		std::uint64_t inode = 0;
		bool hasBirthTime = false;
		std::int64_t birthSeconds = 0;
		std::uint32_t birthNanoseconds = 0;

		bool operator==(const Identity &) const = default;
	};

	/// What resolution finds at the path: the same item, another item, or nothing.
	enum class Resolution {
		fresh,
		stale,
		gone
	};

	/// Bookmark data for the item at an absolute path, following a final symbolic link as the
	/// item's users do; nothing when the path is not absolute or the item cannot be reached.
	static std::optional<BookmarkData> make(const std::string &path);
	/// The data from its encoded form; nothing for anything but a well-formed encoding of this
	/// version.
	static std::optional<BookmarkData> decode(std::span<const std::uint8_t> bytes);

	std::vector<std::uint8_t> encode() const;
	/// Looks at the path now. The item is never searched for elsewhere: finding it by its file
	/// handle needs CAP_DAC_READ_SEARCH, which desktop users lack.
	Resolution resolve() const;

	const std::string &path() const { return path_; }
	bool isDirectory() const { return isDirectory_; }
	const Identity &identity() const { return identity_; }
	/// The device number when the bookmark was made: information only, since a removable
	/// device's number changes across boots.
	std::uint64_t device() const { return device_; }

	bool operator==(const BookmarkData &) const = default;

private:
	BookmarkData() = default;

	std::string path_;
	bool isDirectory_ = false;
	Identity identity_;
	std::uint64_t device_ = 0;
};

} // namespace KXMediaKit
