/*
 * Keeps a list of bookmarked URLs with their encoded bookmark data and mirrors it in a store file.
 * Loading decodes each stored entry, keeps those that still name the same item and can be
 * accessed, and holds them in memory; adding or removing one then rewrites the whole file. A store
 * that could not be read still works in memory, but its file is left untouched. URLs are
 * standardized before they are compared or stored, so lookups depend on that form.
 */
#include <KXMediaKit/Bookmark.h>

#include "Log.h"
#include "bookmark/BookmarkData.h"
#include "bookmark/DirectoryAccess.h"
#include "bookmark/StoreFile.h"

#include <KXMediaKit/Locations.h>

#include <algorithm>
#include <utility>

namespace KXMediaKit {

namespace {

constexpr std::string_view logCategory = "Bookmark";

std::string_view describe(Bookmark::ReadError error)
{
	switch (error) {
	case Bookmark::ReadError::unreadable:
		return "cannot be read";
	case Bookmark::ReadError::malformed:
		return "is not a bookmark store";
	case Bookmark::ReadError::newerVersion:
		return "was written by a newer version";
	}
	return "";
}

Bookmark::ReadError readError(StoreFile::ReadError error)
{
	switch (error) {
	case StoreFile::ReadError::unreadable:
		return Bookmark::ReadError::unreadable;
	case StoreFile::ReadError::malformed:
		return Bookmark::ReadError::malformed;
	case StoreFile::ReadError::newerVersion:
		return Bookmark::ReadError::newerVersion;
	}
	return Bookmark::ReadError::malformed;
}

} // namespace

class Bookmark::Private
{
public:
	using Entry = std::pair<KXBase::URL, std::vector<std::uint8_t>>;

	explicit Private(KXBase::URL url) : bookmarkURL(std::move(url)) {}

	// Compares by URL equality alone, so the caller must pass a standardized URL or an existing
	// entry is missed.
	std::vector<Entry>::iterator find(const KXBase::URL &url)
	{
		return std::find_if(entries.begin(), entries.end(), [&](const Entry &entry) { return entry.first == url; });
	}

	void load()
	{
		const auto &path = bookmarkURL.path();
		auto stored = StoreFile::read(path);
		if (!stored) {
			// The namespace is spelled out because inside this class plain readError names the
			// field, not the conversion function.
			readError = KXMediaKit::readError(stored.error());
			Log::error(logCategory, "the bookmark store ", path.string(), " ", describe(*readError),
				   "; running without stored bookmarks, and leaving that file as it is");
			return;
		}
		// The read succeeded but held no store: an empty one is written right away. readError is
		// unset here, so save() goes through.
		if (!*stored) {
			save();
			return;
		}
		// Entries dropped by restore() stay in the file until the next add or remove saves the
		// list.
		for (auto &[key, bytes] : **stored)
			restore(key, std::move(bytes));
	}

	/// Takes one stored entry back in, keyed by the path its data holds (not by the stored
	/// key), when it still names the same item and access to it starts.
	void restore(const std::string &key, std::vector<std::uint8_t> bytes)
	{
		const auto data = BookmarkData::decode(bytes);
		if (!data) {
			Log::warning(logCategory, "dropping the undecodable bookmark of ", key);
			return;
		}
		if (data->resolve() != BookmarkData::Resolution::fresh) {
			Log::info(logCategory, "dropping the bookmark of ", data->path(), ": it is gone or replaced");
			return;
		}
		const auto url = KXBase::URL::fileURL(data->path()).standardized();
		// Two stored entries may hold the same path; the first one wins. Checking before start()
		// means access is not started again for the duplicate.
		if (find(url) != entries.end())
			return;
		if (!DirectoryAccess::shared().start(data->path())) {
			Log::info(logCategory, "dropping the bookmark of ", data->path(), ": access refused");
			return;
		}
		entries.emplace_back(url, std::move(bytes));
	}

	void save() const
	{
		// Writing now would replace contents that were never loaded with the shorter list in
		// memory.
		if (readError) {
			Log::warning(logCategory, "not saving ", bookmarkURL.path().string(),
				     ": it could not be loaded, and is kept as it is");
			return;
		}
		StoreFile::Entries stored;
		for (const auto &[url, bytes] : entries)
			stored.emplace_back(url.absoluteString(), bytes);
		if (auto failure = StoreFile::write(bookmarkURL.path(), StoreFile::serialize(stored)))
			Log::error(logCategory, "cannot save the bookmark store: ", *failure);
	}

	const KXBase::URL bookmarkURL;
	// Set at most once, during construction, and never cleared; while it has a value, save()
	// writes nothing.
	std::optional<ReadError> readError;
	std::vector<Entry> entries;
};

Bookmark::Bookmark(KXBase::URL url, bool inMemory) : d_(std::make_unique<Private>(std::move(url)))
{
	// No load takes place; the error is set only to make save() skip writing.
	if (inMemory)
		d_->readError = ReadError::unreadable;
	else
		d_->load();
}

Bookmark::~Bookmark() = default;

/// Loads the store at once. Any thread, one at a time per store.
std::shared_ptr<Bookmark> Bookmark::make(const KXBase::URL &url)
{
	return std::shared_ptr<Bookmark>(new Bookmark(url.standardized(), false));
}

/// Created on first use (thread-safe), lives for the process.
const std::shared_ptr<Bookmark> &Bookmark::defaultStore()
{
	static const std::shared_ptr<Bookmark> store = [] {
		if (auto directory = supportDirectory())
			return make(directory->appendingPathComponent(defaultFileName));
		Log::error(logCategory, "no home directory: the bookmark store runs in memory only");
		// The path under "/" only fills the URL field: with inMemory true it is neither read nor
		// written.
		return std::shared_ptr<Bookmark>(
			new Bookmark(KXBase::URL::fileURL(std::filesystem::path("/") / defaultFileName), true));
	}();
	return store;
}

const KXBase::URL &Bookmark::bookmarkURL() const { return d_->bookmarkURL; }

std::optional<Bookmark::ReadError> Bookmark::readError() const { return d_->readError; }

std::vector<KXBase::URL> Bookmark::urls() const
{
	std::vector<KXBase::URL> urls;
	urls.reserve(d_->entries.size());
	for (const auto &entry : d_->entries)
		urls.push_back(entry.first);
	return urls;
}

/// Any thread.
bool Bookmark::bookmarkExists(const KXBase::URL &url)
{
	// Tests whether bookmark data can be made for the path now; the store's own entries are not
	// consulted.
	return BookmarkData::make(url.standardized().path().string()).has_value();
}

bool Bookmark::addBookmark(const KXBase::URL &url)
{
	const auto standard = url.standardized();
	// A repeated add succeeds without renewing the stored data or rewriting the file.
	if (d_->find(standard) != d_->entries.end())
		return true;
	const auto data = BookmarkData::make(standard.path().string());
	if (!data)
		return false;
	d_->entries.emplace_back(standard, data->encode());
	d_->save();
	// True means the entry is in the list; a failed or skipped write is only logged.
	return true;
}

std::optional<KXBase::URL> Bookmark::removeBookmark(const KXBase::URL &url)
{
	const auto standard = url.standardized();
	auto entry = d_->find(standard);
	if (entry == d_->entries.end())
		return std::nullopt;
	d_->entries.erase(entry);
	DirectoryAccess::shared().stop(standard.path().string());
	d_->save();
	// Hands back the URL as the caller passed it, not the standardized form used for the lookup.
	return url;
}

} // namespace KXMediaKit
