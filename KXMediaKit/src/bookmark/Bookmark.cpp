#include <KXMediaKit/Bookmark.h>

#include "BookmarkData.h"
#include "DirectoryAccess.h"
#include "Log.h"
#include "StoreFile.h"

#include <KXMediaKit/Locations.h>

#include <algorithm>
#include <optional>
#include <string>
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

/// One add (with its data) or remove (without) of a stored item, by its key in the file.
struct StoreChange {
	std::string key;
	std::optional<std::vector<std::uint8_t>> data;
};

} // namespace

class Bookmark::Private
{
public:
	using Entry = std::pair<KXBase::URL, std::vector<std::uint8_t>>;

	explicit Private(KXBase::URL url) : bookmarkURL(std::move(url)) {}

	std::vector<Entry>::iterator find(const KXBase::URL &url)
	{
		return std::find_if(entries.begin(), entries.end(), [&](const Entry &entry) { return entry.first == url; });
	}

	void load()
	{
		const auto &path = bookmarkURL.path();
		auto lock = StoreFile::lock(path);
		if (lock)
			StoreFile::removeStaleTemporaries(*lock);
		else
			Log::error(logCategory, "cannot lock the bookmark store: ", lock.error());
		// Without the lock the file is still read, so an unreadable one is a read error as ever.
		auto stored = StoreFile::read(lock ? lock->path() : path);
		if (!stored) {
			readError = KXMediaKit::readError(stored.error());
			Log::error(logCategory, "the bookmark store ", path.string(), " ", describe(*readError),
				   "; running without stored bookmarks, and leaving that file as it is");
			return;
		}
		if (!*stored)
			return;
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
		if (find(url) != entries.end())
			return;
		if (!DirectoryAccess::shared().start(data->path())) {
			Log::info(logCategory, "dropping the bookmark of ", data->path(), ": access refused");
			return;
		}
		entries.emplace_back(url, std::move(bytes));
	}

	/// Applies the change, and any earlier one that could not be written, to the file as it is
	/// now, under its lock: another process's entries stay. Entries whose item is gone or
	/// replaced are dropped on the way, whoever stored them.
	void save(StoreChange change)
	{
		if (readError) {
			Log::warning(logCategory, "not saving ", bookmarkURL.path().string(),
				     ": it could not be loaded, and is kept as it is");
			return;
		}
		unsaved.push_back(std::move(change));
		auto lock = StoreFile::lock(bookmarkURL.path());
		if (!lock) {
			Log::error(logCategory, "cannot save the bookmark store: ", lock.error());
			return;
		}
		auto stored = StoreFile::read(lock->path());
		if (!stored) {
			Log::error(logCategory, "not saving ", bookmarkURL.path().string(), ": it ",
				   describe(KXMediaKit::readError(stored.error())), " now");
			return;
		}
		// Each entry with the key its data resolves to, which is how this store keys it in memory.
		std::vector<std::pair<StoreFile::Entries::value_type, std::string>> current;
		for (auto &entry : *stored ? **stored : StoreFile::Entries()) {
			const auto data = BookmarkData::decode(entry.second);
			if (!data || data->resolve() != BookmarkData::Resolution::fresh)
				continue;
			std::string resolvedKey = KXBase::URL::fileURL(data->path()).standardized().absoluteString();
			current.emplace_back(std::move(entry), std::move(resolvedKey));
		}
		for (const StoreChange &pending : unsaved) {
			const auto matching = [&](const auto &entry) {
				return entry.first.first == pending.key || entry.second == pending.key;
			};
			if (!pending.data)
				std::erase_if(current, matching);
			else if (std::ranges::none_of(current, matching))
				current.push_back({ { pending.key, *pending.data }, pending.key });
		}
		StoreFile::Entries written;
		for (auto &entry : current)
			written.push_back(std::move(entry.first));
		if (auto failure = StoreFile::write(lock->path(), StoreFile::serialize(written))) {
			Log::error(logCategory, "cannot save the bookmark store: ", *failure);
			return;
		}
		unsaved.clear();
	}

	const KXBase::URL bookmarkURL;
	std::optional<ReadError> readError;
	std::vector<Entry> entries;
	/// Changes not yet in the file, oldest first; the next save tries them again.
	std::vector<StoreChange> unsaved;
};

Bookmark::Bookmark(KXBase::URL url, bool inMemory) : d_(std::make_unique<Private>(std::move(url)))
{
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
	return BookmarkData::make(url.standardized().path().string()).has_value();
}

bool Bookmark::addBookmark(const KXBase::URL &url)
{
	const auto standard = url.standardized();
	if (d_->find(standard) != d_->entries.end())
		return true;
	const auto data = BookmarkData::make(standard.path().string());
	if (!data)
		return false;
	d_->entries.emplace_back(standard, data->encode());
	d_->save({ standard.absoluteString(), d_->entries.back().second });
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
	d_->save({ standard.absoluteString(), std::nullopt });
	return url;
}

} // namespace KXMediaKit
