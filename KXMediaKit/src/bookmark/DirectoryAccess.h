#pragma once

#include <map>
#include <mutex>
#include <string>

namespace KXMediaKit {

/// Counted access to bookmarked items, per path, for the whole process. Starting access proves
/// that the item opens now and closes it again: no descriptor is held, since one held for the
/// life of the process would keep a removable drive from being unmounted. Thread-safe.
class DirectoryAccess
{
public:
	static DirectoryAccess &shared();

	/// Opens and closes the item; counts one access and returns true when it opened.
	bool start(const std::string &path);
	/// Takes back one access; does nothing for a path without one.
	void stop(const std::string &path);
	/// The accesses started and not yet stopped.
	int count(const std::string &path) const;

private:
	mutable std::mutex mutex_;
	std::map<std::string, int> counts_;
};

} // namespace KXMediaKit
