#pragma once

#include <KXMediaKit/Export.h>

#include <KXBase/URL.h>

#include <optional>

namespace KXMediaKit {

class MediaManager;
enum class MediaDirectory;

/// Observer of a MediaManager, held weakly. Every call is made on the main thread; the defaults
/// do nothing.
class KXMEDIAKIT_EXPORT MediaManagerDelegate
{
public:
	virtual ~MediaManagerDelegate() = default;

	/// The kind's directory no longer exists on disk; the kind is unset already.
	virtual void mediaManagerDirectoryWasRemoved(MediaManager &, MediaDirectory) {}
	/// The kind's directory was set (a URL) or cleared (nothing).
	virtual void mediaManagerDirectoryDidChange(MediaManager &, MediaDirectory, const std::optional<KXBase::URL> &) {}
	/// Files inside the kind's directory changed.
	virtual void mediaManagerDidReceiveFileEventsIn(MediaManager &, MediaDirectory) {}
};

} // namespace KXMediaKit
