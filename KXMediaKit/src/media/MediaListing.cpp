#include "MediaListing.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <tuple>

namespace KXMediaKit {

namespace {

/// Birth time where the file system keeps one, else the modification time.
std::optional<std::pair<std::int64_t, std::uint32_t>> creationTime(int directory, const char *name)
{
	struct statx status {};
	if (::statx(directory, name, AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_MTIME | STATX_TYPE, &status) != 0)
		return std::nullopt;
	if (S_ISDIR(status.stx_mode))
		return std::nullopt;
	if (status.stx_mask & STATX_BTIME)
		return std::pair{ std::int64_t(status.stx_btime.tv_sec), status.stx_btime.tv_nsec };
	if (status.stx_mask & STATX_MTIME)
		return std::pair{ std::int64_t(status.stx_mtime.tv_sec), status.stx_mtime.tv_nsec };
	return std::nullopt;
}

} // namespace

/// Ties by descending name: of two saves within the clock's resolution, the later time-stamped
/// name comes first, as the newest does.
void orderNewestFirst(std::vector<MediaFileEntry> &entries)
{
	std::ranges::sort(entries, [](const MediaFileEntry &a, const MediaFileEntry &b) {
		return std::tie(b.seconds, b.nanoseconds, b.name) < std::tie(a.seconds, a.nanoseconds, a.name);
	});
}

std::vector<KXBase::URL> listMediaFiles(const KXBase::URL &directory, const UniformType &supertype)
{
	std::unique_ptr<DIR, int (*)(DIR *)> stream(::opendir(directory.path().c_str()), ::closedir);
	if (!stream)
		return {};
	const int fd = ::dirfd(stream.get());

	std::vector<MediaFileEntry> entries;
	while (const dirent *item = ::readdir(stream.get())) {
		const std::string_view name = item->d_name;
		if (name.starts_with('.'))
			continue;
		const auto dot = name.rfind('.');
		if (dot == std::string_view::npos)
			continue;
		const auto type = UniformType::forExtension(name.substr(dot + 1));
		if (!type || !type->conforms(supertype))
			continue;
		// Read once here: a file deleted meanwhile drops out instead of disturbing the sort.
		const auto time = creationTime(fd, item->d_name);
		if (!time)
			continue;
		entries.push_back({ time->first, time->second, std::string(name) });
	}

	orderNewestFirst(entries);
	std::vector<KXBase::URL> urls;
	urls.reserve(entries.size());
	for (const MediaFileEntry &entry : entries)
		urls.push_back(directory.appendingPathComponent(entry.name));
	return urls;
}

} // namespace KXMediaKit
