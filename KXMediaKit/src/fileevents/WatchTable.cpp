#include "WatchTable.h"

#include <sys/inotify.h>

#include <algorithm>
#include <cerrno>

namespace KXMediaKit {

namespace {

// Never open, access or close: an application re-listing a folder, or opening a file for writing
// and writing nothing, would otherwise count as a change to it.
constexpr std::uint32_t watchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
				    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// Above a root only the name that leads to it matters; a busy directory there (/tmp) would
// otherwise send every write in it.
constexpr std::uint32_t aboveRootMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

} // namespace

int WatchTable::watch(const std::string &path, bool followLink, const WatchLocation &location)
{
	// IN_MASK_ADD: a directory that is both above one root and inside another gets both masks.
	std::uint32_t mask = (location.level >= 0 ? aboveRootMask : watchMask) | IN_MASK_ADD;
	int wd = inotify_add_watch(fd_, path.c_str(), mask | (followLink ? 0u : std::uint32_t(IN_DONT_FOLLOW)));
	if (wd < 0)
		return -errno;
	auto &where = locations_[wd];
	if (std::find(where.begin(), where.end(), location) == where.end())
		where.push_back(location);
	return wd;
}

void WatchTable::unwatch(int wd, const WatchLocation &location)
{
	auto it = locations_.find(wd);
	if (it == locations_.end())
		return;
	std::erase(it->second, location);
	if (!it->second.empty())
		return;
	locations_.erase(it);
	if (inotify_rm_watch(fd_, wd) == 0)
		++removedByUs_[wd];
}

void WatchTable::relocate(int wd, const WatchLocation &from, const WatchLocation &to)
{
	auto it = locations_.find(wd);
	if (it == locations_.end())
		return;
	std::erase(it->second, to);
	for (auto &location : it->second) {
		if (location == from)
			location = to;
	}
}

std::vector<WatchLocation> WatchTable::forget(int wd)
{
	if (auto removed = removedByUs_.find(wd); removed != removedByUs_.end()) {
		if (--removed->second == 0)
			removedByUs_.erase(removed);
		return {};
	}
	auto it = locations_.find(wd);
	if (it == locations_.end())
		return {};
	auto gone = std::move(it->second);
	locations_.erase(it);
	return gone;
}

const std::vector<WatchLocation> *WatchTable::locations(int wd) const
{
	auto it = locations_.find(wd);
	return it == locations_.end() ? nullptr : &it->second;
}

} // namespace KXMediaKit
