#include <KXMediaKit/DirectoryUtil.h>

#include "Log.h"
#include "PathComponent.h"

#include <KXBase/MainQueue.h>
#include <KXMediaKit/Bookmark.h>
#include <KXMediaKit/Locations.h>

#include <algorithm>
#include <sys/stat.h>

namespace KXMediaKit {

namespace {

constexpr std::string_view logCategory = "DirectoryUtil";

using KXBase::URL;
using URLs = std::vector<URL>;

bool isDirectory(const std::string &path)
{
	struct stat status {};
	return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool contains(const URLs &urls, const URL &url) { return std::find(urls.begin(), urls.end(), url) != urls.end(); }

void appendOnce(URLs &urls, const URL &url)
{
	if (!contains(urls, url))
		urls.push_back(url);
}

/// Whether the directory is the path or one of its leading parts, compared component by
/// component: /x/Img holds /x/Img/a.jpg but not /x/Img-old.
bool holds(std::string_view directory, std::string_view path)
{
	if (!path.starts_with(directory))
		return false;
	return path.size() == directory.size() || directory.ends_with('/') || path[directory.size()] == '/';
}

} // namespace

class DirectoryUtil::Private
{
public:
	std::shared_ptr<Bookmark> bookmark;
	double latency = DirectoryUtil::defaultLatency;
	FileMonitorPtr fileMonitor;
	URLs monitoredDirectoryURLs;
	std::weak_ptr<DirectoryUtilDelegate> delegate;
};

DirectoryUtil::DirectoryUtil() : d_(std::make_unique<Private>()) {}

DirectoryUtil::~DirectoryUtil()
{
	if (d_->fileMonitor)
		d_->fileMonitor->invalidate();
}

/// Main thread; created on first use.
const std::shared_ptr<DirectoryUtil> &DirectoryUtil::defaultUtil()
{
	KX_ASSERT_MAIN_THREAD();
	// Without a name nothing can fail.
	static const std::shared_ptr<DirectoryUtil> util = *make(std::nullopt, defaultLatency);
	return util;
}

/// Main thread.
KXBase::Result<std::shared_ptr<DirectoryUtil>, DirectoryUtil::Error>
DirectoryUtil::make(const std::optional<std::string> &bookmarkName, double latency)
{
	KX_ASSERT_MAIN_THREAD();
	std::shared_ptr<Bookmark> bookmark;
	if (bookmarkName) {
		// The name is joined to the support directory: one component only, so it cannot lead
		// the store file out of it.
		if (!isOnePathComponent(*bookmarkName))
			return KXBase::Failure(Error::invalidBookmarkName);
		const auto directory = supportDirectory();
		if (!directory)
			return KXBase::Failure(Error::noSupportDirectory);
		bookmark = Bookmark::make(directory->appendingPathComponent(*bookmarkName));
	} else {
		bookmark = Bookmark::defaultStore();
	}
	std::shared_ptr<DirectoryUtil> util(new DirectoryUtil());
	util->d_->bookmark = std::move(bookmark);
	util->d_->latency = latency;
	util->rebuildMonitoring(util->userSelectedDirectoryURLs());
	return util;
}

const URLs &DirectoryUtil::monitoredDirectoryURLs() const
{
	KX_ASSERT_MAIN_THREAD();
	return d_->monitoredDirectoryURLs;
}

URLs DirectoryUtil::userSelectedDirectoryURLs() const
{
	KX_ASSERT_MAIN_THREAD();
	return d_->bookmark->urls();
}

std::weak_ptr<DirectoryUtilDelegate> DirectoryUtil::delegate() const
{
	KX_ASSERT_MAIN_THREAD();
	return d_->delegate;
}

void DirectoryUtil::setDelegate(std::weak_ptr<DirectoryUtilDelegate> delegate)
{
	KX_ASSERT_MAIN_THREAD();
	d_->delegate = std::move(delegate);
}

bool DirectoryUtil::addUserSelectedDirectory(const URL &url)
{
	KX_ASSERT_MAIN_THREAD();
	return d_->bookmark->addBookmark(url);
}

void DirectoryUtil::removeUserSelectedDirectory(const URL &url)
{
	KX_ASSERT_MAIN_THREAD();
	if (contains(d_->monitoredDirectoryURLs, url))
		stopMonitoringDirectory(url);
	else
		d_->bookmark->removeBookmark(url);
}

bool DirectoryUtil::startMonitoringDirectory(const URL &url)
{
	KX_ASSERT_MAIN_THREAD();
	const auto standard = url.standardized();
	if (!isDirectory(standard.path().string()))
		return false;
	if (contains(d_->monitoredDirectoryURLs, standard))
		return true;
	auto urls = d_->monitoredDirectoryURLs;
	urls.push_back(standard);
	rebuildMonitoring(urls);
	return contains(d_->monitoredDirectoryURLs, standard);
}

void DirectoryUtil::stopMonitoringDirectory(const URL &url)
{
	KX_ASSERT_MAIN_THREAD();
	auto urls = d_->monitoredDirectoryURLs;
	auto entry = std::find(urls.begin(), urls.end(), url);
	if (entry == urls.end())
		return;
	urls.erase(entry);
	rebuildMonitoring(urls);
}

/// Main thread. Every change of the monitored set ends here. The delegate is told once the
/// lists hold the new state, so a delegate that calls back in sees it.
void DirectoryUtil::rebuildMonitoring(const URLs &urls)
{
	auto &d = *d_;
	const URLs previous = d.monitoredDirectoryURLs;
	const bool replacedMonitor = d.fileMonitor != nullptr;
	URLs stopped;
	if (d.fileMonitor) {
		d.fileMonitor->invalidate();
		for (const auto &url : previous) {
			if (!contains(urls, url) && d.bookmark->removeBookmark(url))
				stopped.push_back(url);
		}
		// This may run inside the old monitor's own handler: let it go on a later turn, not
		// while its delivery is still under way.
		KXBase::MainQueue::async([retired = std::move(d.fileMonitor)] {});
	}

	URLs accepted;
	for (const auto &url : urls) {
		const auto standard = url.standardized();
		if (!contains(accepted, standard) && isDirectory(standard.path().string()) &&
		    d.bookmark->addBookmark(standard))
			accepted.push_back(standard);
	}
	if (!accepted.empty()) {
		using Flags = FileMonitor::CreateFlags;
		auto monitor = FileMonitor::make(accepted, FileMonitor::Type::host(), Flags::watchRoot | Flags::fileEvents,
						 d.latency, FileMonitor::EventId::sinceNow());
		monitor->setEventHandler([weak = weak_from_this()](const std::vector<FileMonitor::Event> &events) {
			if (auto self = weak.lock())
				self->handleFileEvents(events);
		});
		// The monitor walks the trees on its own worker and waits for that only briefly, so a
		// large tree never holds the main thread; what changes after start() returns is
		// reported all the same. Trees kept from the previous monitor are not walked again.
		monitor->start();
		if (!monitor->isValid())
			Log::error(logCategory, "the file monitor could not be made; changes go unreported");
		d.fileMonitor = std::move(monitor);
	}
	URLs started;
	for (const auto &url : accepted) {
		if (!contains(previous, url))
			started.push_back(url);
	}
	d.monitoredDirectoryURLs = accepted;

	if (replacedMonitor) {
		if (auto delegate = d.delegate.lock())
			delegate->directoryUtilDidStopMonitoring(*this, stopped);
	}
	if (!started.empty()) {
		if (auto delegate = d.delegate.lock())
			delegate->directoryUtilDidStartMonitoring(*this, started);
	}
}

void DirectoryUtil::handleFileEvents(const std::vector<FileMonitor::Event> &events)
{
	KX_ASSERT_MAIN_THREAD();
	// The delegate may release its last reference to the watcher while it is told.
	const auto keepAlive = shared_from_this();
	std::vector<std::string> monitoredPaths;
	for (const auto &url : d_->monitoredDirectoryURLs)
		monitoredPaths.push_back(url.path().string());

	URLs changed;
	URLs removed;
	for (const auto &event : events) {
		const bool isMonitoredRoot =
			std::find(monitoredPaths.begin(), monitoredPaths.end(), event.path) != monitoredPaths.end();
		if (isMonitoredRoot && event.flags.contains(FileMonitor::EventFlags::rootChanged) &&
		    !isDirectory(event.path)) {
			appendOnce(removed, URL::fileURL(event.path));
			continue;
		}
		// Every monitored directory that holds the path: with nested ones (images in nest,
		// movies in nest/vid) each listing must hear of it.
		for (const auto &path : monitoredPaths) {
			if (holds(path, event.path))
				appendOnce(changed, URL::fileURL(path));
		}
	}

	if (!changed.empty()) {
		if (auto delegate = d_->delegate.lock())
			delegate->directoryUtilDidReceiveFileEventsIn(*this, changed);
	}
	if (removed.empty())
		return;
	// From the list as it stands now: the delegate may have changed it just before. A vanished
	// directory that a rebuild in there already left out of monitoring is still in the store.
	URLs remaining;
	for (const auto &url : d_->monitoredDirectoryURLs) {
		if (!contains(removed, url))
			remaining.push_back(url);
	}
	for (const auto &url : removed) {
		if (!contains(d_->monitoredDirectoryURLs, url))
			d_->bookmark->removeBookmark(url);
	}
	rebuildMonitoring(remaining);
	if (auto delegate = d_->delegate.lock())
		delegate->directoryUtilDirectoriesWasRemoved(*this, removed);
}

} // namespace KXMediaKit
