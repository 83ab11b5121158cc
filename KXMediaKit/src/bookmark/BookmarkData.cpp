/*
 * Records which item a path names, and later tells whether the path still leads to that item. make
 * and resolve open the path the same way and ask the same helpers for its type and identity, so
 * that what one stores the other can compare. encode and decode carry the record through a byte
 * string using Writer and Reader, and must agree on the order and width of the fields. decode also
 * repeats make's rules for paths and gives nothing as soon as one check fails.
 */
#include "BookmarkData.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <type_traits>
#include <unistd.h>

namespace KXMediaKit {

namespace {

constexpr std::uint8_t magic[] = { 'K', 'X', 'B', 'M' };
// These two values are part of the stored format; changing them makes existing bookmarks
// undecodable or swaps their meaning.
constexpr std::uint8_t directoryItem = 1;
constexpr std::uint8_t otherItem = 2;

/// The descriptor of one path opened only to look at the item: O_PATH needs no read
/// permission, and asking handle and status through one descriptor keeps them of one item.
class PathDescriptor
{
public:
	explicit PathDescriptor(const std::string &path) : fd_(::open(path.c_str(), O_PATH | O_CLOEXEC)) {}
	~PathDescriptor()
	{
		if (fd_ >= 0)
			::close(fd_);
	}
	// A copy would close the same descriptor twice.
	PathDescriptor(const PathDescriptor &) = delete;
	PathDescriptor &operator=(const PathDescriptor &) = delete;

	int fd() const { return fd_; }

private:
	int fd_;
};

struct ItemStatus {
	bool isDirectory;
	std::uint64_t device;
	BookmarkData::Identity inodeIdentity;
};

// Reads type, device and inode identity through the descriptor itself: the empty path with
// AT_EMPTY_PATH means no second lookup by name.
std::optional<ItemStatus> itemStatus(int fd)
{
	struct statx status {};
	if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_BTIME, &status) != 0)
		return std::nullopt;
	ItemStatus item{ S_ISDIR(status.stx_mode), ::makedev(status.stx_dev_major, status.stx_dev_minor), {} };
	item.inodeIdentity.kind = BookmarkData::Identity::Kind::inode;
	item.inodeIdentity.inode = status.stx_ino;
	// The kernel clears this bit when the file system has no birth time. The fields then stay
	// zero, as decode demands when the flag is off.
	if (status.stx_mask & STATX_BTIME) {
		item.inodeIdentity.hasBirthTime = true;
		item.inodeIdentity.birthSeconds = status.stx_btime.tv_sec;
		item.inodeIdentity.birthNanoseconds = status.stx_btime.tv_nsec;
	}
	return item;
}

/// The item's file handle; nothing when its file system gives none.
std::optional<BookmarkData::Identity> handleIdentity(int fd)
{
	// file_handle ends in an array without a size of its own, so the union reserves room for the
	// longest handle behind it.
	union {
		struct file_handle handle;
		std::uint8_t bytes[sizeof(struct file_handle) + BookmarkData::maxHandleLength];
	} buffer{};
	// Goes in as the room available and comes back as the length used.
	buffer.handle.handle_bytes = BookmarkData::maxHandleLength;
	int mountId = 0;
	// An empty handle counts as none, since decode refuses length zero; make then falls back to
	// the inode.
	if (::name_to_handle_at(fd, "", &buffer.handle, &mountId, AT_EMPTY_PATH) != 0 ||
	    buffer.handle.handle_bytes == 0 || buffer.handle.handle_bytes > BookmarkData::maxHandleLength)
		return std::nullopt;
	BookmarkData::Identity identity;
	identity.kind = BookmarkData::Identity::Kind::fileHandle;
	identity.handleType = buffer.handle.handle_type;
	const auto *bytes = buffer.bytes + offsetof(struct file_handle, f_handle);
	identity.handle.assign(bytes, bytes + buffer.handle.handle_bytes);
	return identity;
}

class Writer
{
public:
	// Writes the lowest byte first whatever the machine's byte order, so a 16-bit 300 becomes 44,
	// 1. T sets the stored width, so changing an argument's type changes the format.
	template<typename T>
	void integer(T value)
	{
		for (std::size_t i = 0; i < sizeof(T); ++i)
			bytes.push_back(std::uint8_t(static_cast<std::make_unsigned_t<T>>(value) >> (8 * i)));
	}
	void raw(std::span<const std::uint8_t> data) { bytes.insert(bytes.end(), data.begin(), data.end()); }

	std::vector<std::uint8_t> bytes;
};

// Takes fields off the front of a byte view it does not own. A read that finds too few bytes
// returns false and leaves both the position and the output untouched.
class Reader
{
public:
	explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

	template<typename T>
	bool integer(T &value)
	{
		if (bytes_.size() < sizeof(T))
			return false;
		std::make_unsigned_t<T> result = 0;
		for (std::size_t i = 0; i < sizeof(T); ++i)
			result |= static_cast<std::make_unsigned_t<T>>(bytes_[i]) << (8 * i);
		value = static_cast<T>(result);
		bytes_ = bytes_.subspan(sizeof(T));
		return true;
	}
	bool raw(std::size_t length, std::span<const std::uint8_t> &data)
	{
		if (bytes_.size() < length)
			return false;
		// Only a view into the input, so it must be copied before the input goes away.
		data = bytes_.first(length);
		bytes_ = bytes_.subspan(length);
		return true;
	}
	bool atEnd() const { return bytes_.empty(); }

private:
	std::span<const std::uint8_t> bytes_;
};

} // namespace

std::optional<BookmarkData> BookmarkData::make(const std::string &path)
{
	// An embedded zero byte would cut the path short in open, which would then look at another
	// item than the one recorded. The length limit also keeps the size within the 16 bits that
	// encode gives it.
	if (path.empty() || path.front() != '/' || path.size() > maxPathLength || path.find('\0') != std::string::npos)
		return std::nullopt;
	PathDescriptor descriptor(path);
	if (descriptor.fd() < 0)
		return std::nullopt;
	auto status = itemStatus(descriptor.fd());
	if (!status)
		return std::nullopt;
	BookmarkData data;
	data.path_ = path;
	data.isDirectory_ = status->isDirectory;
	data.device_ = status->device;
	// The handle is preferred; the inode serves only when there is none, and kind records which
	// was taken.
	data.identity_ = handleIdentity(descriptor.fd()).value_or(status->inodeIdentity);
	return data;
}

BookmarkData::Resolution BookmarkData::resolve() const
{
	PathDescriptor descriptor(path_);
	// Any failure to open counts as gone, a denied directory on the way included.
	if (descriptor.fd() < 0)
		return Resolution::gone;
	auto status = itemStatus(descriptor.fd());
	if (!status)
		return Resolution::gone;
	if (status->isDirectory != isDirectory_)
		return Resolution::stale;
	// Compared in the kind stored: a path that now lies on a file system without handles
	// names another item.
	const auto now = identity_.kind == Identity::Kind::fileHandle ? handleIdentity(descriptor.fd())
								      : std::optional(status->inodeIdentity);
	// A handle that cannot be had now is an empty optional, which equals no identity and so gives
	// stale. The device number takes no part in the comparison.
	return now == identity_ ? Resolution::fresh : Resolution::stale;
}

// The layout has no padding: the path "/tmp/a" with an inode identity takes 8 bytes of header, 6
// of path, 8 of device, 1 of kind and 21 of identity, 44 in all.
std::vector<std::uint8_t> BookmarkData::encode() const
{
	Writer writer;
	writer.raw(magic);
	writer.integer(formatVersion);
	writer.integer(isDirectory_ ? directoryItem : otherItem);
	writer.integer(std::uint16_t(path_.size()));
	writer.raw({ reinterpret_cast<const std::uint8_t *>(path_.data()), path_.size() });
	writer.integer(device_);
	writer.integer(std::uint8_t(identity_.kind));
	if (identity_.kind == Identity::Kind::fileHandle) {
		writer.integer(identity_.handleType);
		// One byte is enough, as handles end at 128 bytes.
		writer.integer(std::uint8_t(identity_.handle.size()));
		writer.raw(identity_.handle);
	} else {
		writer.integer(identity_.inode);
		writer.integer(std::uint8_t(identity_.hasBirthTime));
		writer.integer(identity_.birthSeconds);
		writer.integer(identity_.birthNanoseconds);
	}
	// A member is not moved from implicitly on return, so without std::move the bytes would be
	// copied.
	return std::move(writer.bytes);
}

std::optional<BookmarkData> BookmarkData::decode(std::span<const std::uint8_t> bytes)
{
	Reader reader(bytes);
	std::span<const std::uint8_t> header;
	std::uint8_t version = 0;
	std::uint8_t item = 0;
	std::uint16_t pathLength = 0;
	std::span<const std::uint8_t> pathBytes;
	BookmarkData data;
	std::uint8_t kind = 0;
	// The order of these tests is the order of the fields: each read moves the reader on, and the
	// first failure stops the chain, so no later test sees a value that was not read.
	if (!reader.raw(sizeof(magic), header) || !std::equal(header.begin(), header.end(), magic) ||
	    !reader.integer(version) || version != formatVersion || !reader.integer(item) ||
	    (item != directoryItem && item != otherItem) || !reader.integer(pathLength) ||
	    !reader.raw(pathLength, pathBytes) || !reader.integer(data.device_) || !reader.integer(kind))
		return std::nullopt;
	data.isDirectory_ = item == directoryItem;
	data.path_.assign(pathBytes.begin(), pathBytes.end());
	if (data.path_.empty() || data.path_.front() != '/' || data.path_.size() > maxPathLength ||
	    data.path_.find('\0') != std::string::npos)
		return std::nullopt;

	// Only the fields of the stored kind are filled in. The others keep their defaults, as they do
	// in a fresh identity, so that the two can compare equal.
	auto &identity = data.identity_;
	if (kind == std::uint8_t(Identity::Kind::fileHandle)) {
		identity.kind = Identity::Kind::fileHandle;
		std::uint8_t handleLength = 0;
		std::span<const std::uint8_t> handle;
		if (!reader.integer(identity.handleType) || !reader.integer(handleLength) || handleLength == 0 ||
		    handleLength > maxHandleLength || !reader.raw(handleLength, handle))
			return std::nullopt;
		identity.handle.assign(handle.begin(), handle.end());
	} else if (kind == std::uint8_t(Identity::Kind::inode)) {
		identity.kind = Identity::Kind::inode;
		std::uint8_t hasBirthTime = 0;
		// Refuses values that encode does not produce from a real item: a flag other than 0 or 1,
		// a full second or more of nanoseconds, or a time without its flag.
		if (!reader.integer(identity.inode) || !reader.integer(hasBirthTime) || hasBirthTime > 1 ||
		    !reader.integer(identity.birthSeconds) || !reader.integer(identity.birthNanoseconds) ||
		    identity.birthNanoseconds >= 1'000'000'000u ||
		    (!hasBirthTime && (identity.birthSeconds != 0 || identity.birthNanoseconds != 0)))
			return std::nullopt;
		identity.hasBirthTime = hasBirthTime == 1;
	} else {
		return std::nullopt;
	}
	// Trailing bytes would make two encodings of one bookmark; one form only.
	if (!reader.atEnd())
		return std::nullopt;
	return data;
}

} // namespace KXMediaKit
