#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace KXMediaKit {

struct WatchedTree;

/// Where a watch descriptor sits: a directory of a tree (level < 0, rel relative to its root,
/// "" for the root), or a directory above a tree's root (level >= 0: the depth in its parent
/// chain, rel unused).
struct WatchLocation {
	WatchedTree *tree;
	std::string rel;
	int level = -1;
	friend bool operator==(const WatchLocation &, const WatchLocation &) = default;
};

/// The inotify watches of the process and every path by which each is reached. One directory
/// has one descriptor, however many trees reach it (nested roots, bind mounts), so a watch is
/// counted by its locations and removed from the kernel with its last one. Collector thread.
class WatchTable
{
public:
	explicit WatchTable(int inotifyFd) : fd_(inotifyFd) {}

	/// Watches the directory at path for the location; the descriptor, or -errno. followLink:
	/// a root given as a link is followed; links below it are not.
	int watch(const std::string &path, bool followLink, const WatchLocation &location);
	/// Drops one location of a descriptor; the watch goes with its last one.
	void unwatch(int wd, const WatchLocation &location);
	/// Renames a location of a descriptor in place.
	void relocate(int wd, const WatchLocation &from, const WatchLocation &to);
	/// IN_IGNORED: the kernel dropped the watch. The locations it had, which the caller must
	/// drop from its own maps; none when we removed the watch ourselves.
	std::vector<WatchLocation> forget(int wd);
	/// The locations of a descriptor, or nothing for one we do not know.
	const std::vector<WatchLocation> *locations(int wd) const;
	std::size_t size() const { return locations_.size(); }

private:
	int fd_;
	std::unordered_map<int, std::vector<WatchLocation>> locations_;
	// Descriptors removed by us whose IN_IGNORED is still on its way: should the kernel hand
	// out the number again before it arrives, that IN_IGNORED must not drop the new watch.
	std::unordered_map<int, int> removedByUs_;
};

} // namespace KXMediaKit
