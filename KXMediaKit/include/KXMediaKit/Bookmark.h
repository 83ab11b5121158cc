#pragma once

#include <KXMediaKit/Export.h>

#include <KXBase/URL.h>

#include <memory>
#include <optional>
#include <vector>

namespace KXMediaKit {

/// Keeps the items a user chose (in practice directories) across runs: each item's URL with
/// bookmark data that tells, at the next start, whether the path still names the same item.
/// The whole map lives in one file, a versioned JSON document written atomically (a temporary
/// file renamed over the old one), so a write cut short never loses the store. A store reached
/// through a symbolic link is written beside the link's target, and the link stays. Every save
/// takes an exclusive lock on the file, reads it again and applies just its own change, so
/// processes sharing a store keep each other's entries; loading removes the temporary files of
/// writes that were killed.
///
/// Loading resolves every entry: an item that is gone, or whose path now names another item,
/// is dropped (and so left out of the next save), and access is started on the rest. A file
/// that cannot be read, does not parse, or was written by a newer version is a read error: it
/// is logged, the store runs empty in memory, and that file is never overwritten, so a user
/// who goes back to an older program version keeps the newer one's bookmarks.
///
/// Not thread-safe: one thread at a time (the main thread, through DirectoryUtil).
class KXMEDIAKIT_EXPORT Bookmark
{
public:
	/// Why the store file could not be loaded.
	enum class ReadError {
		/// It exists but cannot be read (permissions, I/O error), or no home directory
		/// exists to hold it.
		unreadable,
		/// Not a store document, or larger than a store may be.
		malformed,
		/// Written by a newer version of the library.
		newerVersion,
	};

	/// The name of the shared store's file in supportDirectory().
	static constexpr const char *defaultFileName = ".bookmark";

	/// A store backed by the file at the URL, loaded at once. A missing file starts an empty
	/// store and is written (empty) when its directory exists; the store never creates a
	/// directory.
	static std::shared_ptr<Bookmark> make(const KXBase::URL &url);
	/// The shared store, ".bookmark" in supportDirectory(); created on first use, lives for
	/// the process. Without a home directory it runs in memory only (readError() says so).
	static const std::shared_ptr<Bookmark> &defaultStore();

	~Bookmark();
	Bookmark(const Bookmark &) = delete;
	Bookmark &operator=(const Bookmark &) = delete;

	/// The store file.
	const KXBase::URL &bookmarkURL() const;
	/// Why loading failed; while set, nothing is ever written to bookmarkURL().
	std::optional<ReadError> readError() const;
	/// The stored items, in the order they were stored.
	std::vector<KXBase::URL> urls() const;

	/// Whether a bookmark can be made for the URL now: the item exists and can be reached.
	/// Looks at the item only, never at a store.
	static bool bookmarkExists(const KXBase::URL &url);
	/// Stores a bookmark for the URL and saves; true when the URL is stored afterwards (at once,
	/// without a save, when it was already). False when no bookmark can be made: nothing
	/// changes then. A failed save is logged; the entry stays in memory and the file keeps its
	/// old content. Access is not started: the caller holds the item the user just chose.
	bool addBookmark(const KXBase::URL &url);
	/// Removes the URL, stops the access that loading started on it, and saves; the URL when
	/// it was stored, nothing (and no save) otherwise.
	std::optional<KXBase::URL> removeBookmark(const KXBase::URL &url);

private:
	Bookmark(KXBase::URL url, bool inMemory);
	class Private;
	std::unique_ptr<Private> d_;
};

} // namespace KXMediaKit
