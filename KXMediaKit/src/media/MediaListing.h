#pragma once

#include "files/UniformType.h"

#include <KXBase/URL.h>

#include <cstdint>
#include <string>
#include <vector>

namespace KXMediaKit {

/// A listed file: its name and its creation time, read once.
struct MediaFileEntry {
	std::int64_t seconds;
	std::uint32_t nanoseconds;
	std::string name;
};

/// Newest first, ties broken by name: a strict weak order, so equal times sort soundly.
void orderNewestFirst(std::vector<MediaFileEntry> &entries);

/// The files directly in the directory whose extension names a type conforming to `supertype`,
/// hidden ones left out, newest first by birth time (statx; the modification time where the
/// file system records no birth), ties broken by name. Each file's time is read once; a file
/// whose time cannot be read is left out. Empty when the directory cannot be read. Any thread.
std::vector<KXBase::URL> listMediaFiles(const KXBase::URL &directory, const UniformType &supertype);

} // namespace KXMediaKit
