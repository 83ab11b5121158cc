#pragma once

#include <KXBase/Result.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace KXMediaKit {

/// The bookmark store's file: one versioned JSON document mapping each item's file URL to its
/// bookmark data in base64,
///
///     { "format": "KXMediaKit bookmark store", "version": 1,
///       "bookmarks": { "file:///home/ada/Pictures": "S1hCTQEB…" } }
///
/// read strictly (the file is outside input) and written atomically. Any thread.
class StoreFile
{
public:
	enum class ReadError {
		/// The file exists but cannot be read.
		unreadable,
		/// Not a document of this schema, or larger than the caps.
		malformed,
		/// A document of a later version: a newer program wrote it.
		newerVersion,
	};

	/// The entries in the document's order: file URL text and bookmark data.
	using Entries = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;

	static constexpr std::string_view format = "KXMediaKit bookmark store";
	static constexpr std::int64_t version = 1;
	static constexpr std::size_t maxFileSize = 1 << 20;
	static constexpr std::size_t maxEntries = 1024;
	static constexpr std::size_t maxKeyLength = 3 * 4096 + 16;
	static constexpr std::size_t maxDataLength = 8192;

	/// The entries of a document; a key that is not a file URL or data that is not canonical
	/// base64 makes the whole document malformed.
	static KXBase::Result<Entries, ReadError> parse(std::string_view text);
	static std::string serialize(const Entries &entries);

	/// An exclusive `flock` on the store file as it stands at its path, so that a read, a change
	/// and a write of one process are never interleaved with another's. Held until destroyed.
	class Lock
	{
	public:
		Lock(Lock &&other) noexcept;
		Lock &operator=(Lock &&) = delete;
		Lock(const Lock &) = delete;
		Lock &operator=(const Lock &) = delete;
		~Lock();
		/// The file locked: the store's path with symbolic links resolved.
		const std::filesystem::path &path() const { return path_; }

	private:
		friend class StoreFile;
		Lock(int descriptor, std::filesystem::path path);
		int descriptor_;
		std::filesystem::path path_;
	};

	/// The file's entries; nothing when no file exists at the path.
	static KXBase::Result<std::optional<Entries>, ReadError> read(const std::filesystem::path &path);
	/// Replaces the file as a whole or not at all: a temporary file (mode 0600) in the directory
	/// of the file a symbolic link at `path` leads to is written, synced and renamed over that
	/// file (the link stays), and the directory synced. The temporary file has no name until it
	/// is complete where the file system allows. On a failure the temporary file is removed, the
	/// old file stands, and the reason is returned.
	static std::optional<std::string> write(const std::filesystem::path &path, std::string_view contents);
	/// Locks the store, waiting for another process's lock to end. A missing store is created
	/// empty first, never in place of one another process created meanwhile.
	static KXBase::Result<Lock, std::string> lock(const std::filesystem::path &path);
	/// Removes the temporary files that writes killed before their rename left beside the locked
	/// store; while the lock is held no write of ours is under way.
	static void removeStaleTemporaries(const Lock &lock);
	/// The path with the symbolic links of its last component followed (relative ones from the
	/// link's directory), as far as they lead; the path itself when it is no link.
	static std::filesystem::path resolveLinks(const std::filesystem::path &path);
};

} // namespace KXMediaKit
