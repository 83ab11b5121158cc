#include <KXMediaKit/FileMonitor.h>

#include "EventHub.h"
#include "EventStream.h"
#include "Log.h"
#include "MountTable.h"

#include <KXBase/MainQueue.h>
#include <KXBase/NotificationCenter.h>

#include <sys/stat.h>

namespace KXMediaKit {

namespace {

constexpr std::string_view logCategory = "FileMonitor";

bool isDirectory(const std::string &path)
{
	struct stat status;
	return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

/// The roots as the system calls see them, or nothing when none can be watched (logged).
std::optional<std::vector<EventStream::Root>> resolveRoots(const std::vector<std::string> &paths, FileMonitor::Type type)
{
	std::string base;
	if (type.kind() == FileMonitor::Type::Kind::disk) {
		auto mountPoint = MountTable::current().mountPointOf(type.device());
		if (!mountPoint) {
			Log::error(logCategory, "no mounted file system has the device number ", type.device());
			return std::nullopt;
		}
		base = *mountPoint;
	}
	std::vector<EventStream::Root> roots;
	bool anyDirectory = false;
	for (const auto &path : paths) {
		std::string watchPath = path;
		if (!base.empty()) {
			std::string_view rel = path;
			while (rel.starts_with('/'))
				rel.remove_prefix(1);
			watchPath = rel.empty() ? base : (base == "/" ? "/" : base + "/") + std::string(rel);
		}
		anyDirectory = anyDirectory || isDirectory(watchPath);
		roots.push_back(EventStream::Root{ path, std::move(watchPath) });
	}
	if (!anyDirectory) {
		Log::error(logCategory, "none of the ", paths.size(), " paths is a directory that can be watched");
		return std::nullopt;
	}
	return roots;
}

} // namespace

class FileMonitor::Private
{
public:
	std::vector<std::string> paths;
	bool isMonitoring = false;
	bool isValid = true;
	EventHandler eventHandler;
	std::shared_ptr<EventStream> stream;
};

FileMonitor::FileMonitor() : d_(std::make_shared<Private>()) {}

/// Main thread. The stream is made here and attached by start().
std::shared_ptr<FileMonitor> FileMonitor::make(std::vector<std::string> paths, Type type, CreateFlags flags,
					       double latency, EventId eventId)
{
	KX_ASSERT_MAIN_THREAD();
	std::shared_ptr<FileMonitor> monitor(new FileMonitor());
	auto &d = *monitor->d_;
	d.paths = std::move(paths);
	if (!EventHub::shared().isAvailable()) {
		d.isValid = false;
		return monitor;
	}
	auto roots = resolveRoots(d.paths, type);
	if (!roots) {
		d.isValid = false;
		return monitor;
	}
	// Each batch is queued to the main queue holding the monitor, so batches queued before
	// invalidate() are still delivered.
	auto sink = [weak = std::weak_ptr<FileMonitor>(monitor)](std::vector<Event> batch) {
		auto self = weak.lock();
		if (!self)
			return;
		KXBase::MainQueue::async([self = std::move(self), batch = std::move(batch)]() mutable { self->deliver(std::move(batch)); });
	};
	d.stream = std::make_shared<EventStream>(std::move(*roots), flags, latency, eventId, std::move(sink));
	return monitor;
}

/// Main thread.
std::shared_ptr<FileMonitor> FileMonitor::make(const std::vector<KXBase::URL> &urls, Type type, CreateFlags flags,
					       double latency, EventId eventId)
{
	std::vector<std::string> paths;
	paths.reserve(urls.size());
	for (const auto &url : urls)
		paths.push_back(url.path().string());
	return make(std::move(paths), type, flags, latency, eventId);
}

/// Main thread.
FileMonitor::~FileMonitor()
{
	invalidate();
}

/// Any thread; the list never changes.
const std::vector<std::string> &FileMonitor::paths() const
{
	return d_->paths;
}

/// Main thread.
bool FileMonitor::isMonitoring() const
{
	return d_->isMonitoring;
}

/// Main thread.
bool FileMonitor::isValid() const
{
	return d_->isValid;
}

/// Main thread.
const FileMonitor::EventHandler &FileMonitor::eventHandler() const
{
	return d_->eventHandler;
}

/// Main thread.
void FileMonitor::setEventHandler(EventHandler handler)
{
	KX_ASSERT_MAIN_THREAD();
	d_->eventHandler = std::move(handler);
}

/// Main thread.
void FileMonitor::start()
{
	KX_ASSERT_MAIN_THREAD();
	if (!d_->isValid || d_->isMonitoring)
		return;
	d_->isMonitoring = true;
	d_->stream->start();
}

/// Main thread.
void FileMonitor::stop()
{
	KX_ASSERT_MAIN_THREAD();
	if (!d_->isMonitoring)
		return;
	d_->isMonitoring = false;
	d_->stream->stop();
}

/// Main thread. sync waits for the collector, never for the main thread.
void FileMonitor::flush(FlushMode mode)
{
	KX_ASSERT_MAIN_THREAD();
	if (!d_->isMonitoring)
		return;
	d_->stream->flush(mode == FlushMode::sync);
}

/// Main thread.
void FileMonitor::invalidate()
{
	KX_ASSERT_MAIN_THREAD();
	if (!d_->isValid)
		return;
	stop();
	d_->stream.reset();
	d_->isValid = false;
}

/// Main thread: the handler first, then the notification, with the same batch.
void FileMonitor::deliver(std::vector<Event> batch)
{
	// A copy: the handler may replace itself.
	if (auto handler = d_->eventHandler)
		handler(batch);
	KXBase::Notification::UserInfo userInfo;
	userInfo.emplace(FileMonitorEventsKey, std::move(batch));
	KXBase::NotificationCenter::defaultCenter().post(fileMonitorDidReceiveEvent, shared_from_this(), std::move(userInfo));
}

} // namespace KXMediaKit
