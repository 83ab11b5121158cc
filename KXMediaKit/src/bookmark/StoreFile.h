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

	/// The file's entries; nothing when no file exists at the path.
	static KXBase::Result<std::optional<Entries>, ReadError> read(const std::filesystem::path &path);
	/// Replaces the file as a whole or not at all: a temporary file (mode 0600) in the same
	/// directory is written, synced and renamed over it, and the directory synced. On a failure
	/// the temporary file is removed, the old file stands, and the reason is returned.
	static std::optional<std::string> write(const std::filesystem::path &path, std::string_view contents);
};

} // namespace KXMediaKit
