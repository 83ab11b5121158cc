#pragma once

#include <KXMediaKit/DirectoryUtilDelegate.h>
#include <KXMediaKit/Export.h>
#include <KXMediaKit/FileMonitor.h>

#include <KXBase/Result.h>
#include <KXBase/URL.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace KXMediaKit {

/// Keeps two lists of directories: the user-selected ones, which are the entries of a Bookmark
/// store and so survive restarts, and the monitored ones, which one FileMonitor watches. Every
/// change of the monitored set rebuilds the monitor as a whole. Each batch of events becomes two
/// findings, reported to the delegate: something changed in these monitored directories, and
/// these monitored directories are gone (those are dropped from monitoring and from the store).
///
/// Starting to monitor a directory also stores it; stopping also removes it from the store.
/// URLs are compared by their standardized paths, and a monitored directory is matched only as a
/// whole leading part of an event's path, so /x/Img is not taken for /x/Img-old.
///
/// Main-thread object: every method asserts the main thread.
class KXMEDIAKIT_EXPORT DirectoryUtil : public std::enable_shared_from_this<DirectoryUtil>
{
public:
	enum class Error {
		/// The store name is not one path component (empty, ".", "..", or holding "/").
		invalidBookmarkName,
		/// No home directory exists to hold a named store.
		noSupportDirectory,
	};

	/// The latency of the shared watcher's monitors, in seconds.
	static constexpr double defaultLatency = 0.1;

	/// The shared watcher, over Bookmark::defaultStore() with defaultLatency; created on first
	/// use, lives for the process.
	static const std::shared_ptr<DirectoryUtil> &defaultUtil();
	/// A watcher over the store named bookmarkName in supportDirectory(), or over
	/// Bookmark::defaultStore() without a name, whose monitors collect events for latency
	/// seconds. Every stored directory that still exists is monitored at once; no delegate is
	/// told, since none can be set yet. A store file that cannot be loaded is logged and the
	/// store runs empty (see Bookmark).
	static KXBase::Result<std::shared_ptr<DirectoryUtil>, Error> make(const std::optional<std::string> &bookmarkName,
									  double latency);
	~DirectoryUtil();
	DirectoryUtil(const DirectoryUtil &) = delete;
	DirectoryUtil &operator=(const DirectoryUtil &) = delete;

	/// The directories the current monitor watches, in the order given to it.
	const std::vector<KXBase::URL> &monitoredDirectoryURLs() const;
	/// The directories of the store, in its order.
	std::vector<KXBase::URL> userSelectedDirectoryURLs() const;
	std::weak_ptr<DirectoryUtilDelegate> delegate() const;
	void setDelegate(std::weak_ptr<DirectoryUtilDelegate> delegate);

	/// Stores the directory (Bookmark::addBookmark); does not start monitoring it.
	bool addUserSelectedDirectory(const KXBase::URL &url);
	/// Stops monitoring the directory when it is monitored (which removes it from the store);
	/// otherwise only removes it from the store, telling no one.
	void removeUserSelectedDirectory(const KXBase::URL &url);
	/// Monitors the directory as well, after the others. False when no directory is there (a
	/// plain file counts as none) or no bookmark can be made for it; true at once, without a
	/// rebuild, when it is monitored already.
	bool startMonitoringDirectory(const KXBase::URL &url);
	/// Stops monitoring the directory and removes it from the store; nothing when it is not
	/// monitored.
	void stopMonitoringDirectory(const KXBase::URL &url);

	/// Turns a batch of events into the delegate's reports. The monitor calls it with every
	/// batch; a host may call it with batches of its own.
	///
	/// An event flagged rootChanged on a monitored path whose directory is gone marks it
	/// removed; otherwise an event counts as a change in every monitored directory that is its
	/// path or a leading part of it, component by component (in monitored order). Then:
	/// changed directories are reported, removed ones dropped by a rebuild (reported as
	/// stopped) and reported as removed.
	void handleFileEvents(const std::vector<FileMonitor::Event> &events);

private:
	DirectoryUtil();
	/// Replaces the monitor by one over those of the URLs that are existing directories and
	/// can be stored; previously monitored URLs not among them are removed from the store.
	void rebuildMonitoring(const std::vector<KXBase::URL> &urls);
	class Private;
	std::unique_ptr<Private> d_;
};

using DirectoryUtilPtr = std::shared_ptr<DirectoryUtil>;

} // namespace KXMediaKit
