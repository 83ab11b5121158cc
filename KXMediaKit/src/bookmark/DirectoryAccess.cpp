/*
 * Counts accesses per path in a table guarded by a mutex. start() adds to the count only after a
 * trial open has succeeded, outside the lock so that a slow open holds up no other caller; stop()
 * erases an entry that reaches zero.
 */
#include "DirectoryAccess.h"

#include <fcntl.h>
#include <unistd.h>

namespace KXMediaKit {

DirectoryAccess &DirectoryAccess::shared()
{
	static DirectoryAccess access;
	return access;
}

bool DirectoryAccess::start(const std::string &path)
{
	// O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
	const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
	if (fd < 0)
		return false;
	::close(fd);
	std::lock_guard lock(mutex_);
	++counts_[path];
	return true;
}

void DirectoryAccess::stop(const std::string &path)
{
	std::lock_guard lock(mutex_);
	auto entry = counts_.find(path);
	if (entry == counts_.end())
		return;
	if (--entry->second == 0)
		counts_.erase(entry);
}

int DirectoryAccess::count(const std::string &path) const
{
	std::lock_guard lock(mutex_);
	auto entry = counts_.find(path);
	return entry == counts_.end() ? 0 : entry->second;
}

} // namespace KXMediaKit
