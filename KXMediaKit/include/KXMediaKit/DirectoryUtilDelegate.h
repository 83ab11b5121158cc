#pragma once

#include <KXMediaKit/Export.h>

#include <KXBase/URL.h>

#include <vector>

namespace KXMediaKit {

class DirectoryUtil;

/// Observer of a DirectoryUtil, held weakly. Every call is made on the main thread, after the
/// watcher's lists hold the new state; the defaults do nothing. Within one batch of events the
/// calls come in this order: files changed, then (when directories vanished) stopped, possibly
/// started, and removed.
class KXMEDIAKIT_EXPORT DirectoryUtilDelegate
{
public:
	virtual ~DirectoryUtilDelegate() = default;

	/// After a rebuild, with the directories monitored now that were not before; only when there
	/// is at least one.
	virtual void directoryUtilDidStartMonitoring(DirectoryUtil &, const std::vector<KXBase::URL> & /*directories*/) {}
	/// During every rebuild that replaced a monitor, with the directories dropped from monitoring
	/// and from the store; also when there are none.
	virtual void directoryUtilDidStopMonitoring(DirectoryUtil &, const std::vector<KXBase::URL> & /*directories*/) {}
	/// After a batch of events, with the monitored directories in which something happened; only
	/// when there is at least one.
	virtual void directoryUtilDidReceiveFileEventsIn(DirectoryUtil &,
							 const std::vector<KXBase::URL> & /*directories*/)
	{
	}
	/// After a batch of events in which monitored directories vanished, with those directories.
	virtual void directoryUtilDirectoriesWasRemoved(DirectoryUtil &, const std::vector<KXBase::URL> & /*directories*/)
	{
	}
};

} // namespace KXMediaKit
