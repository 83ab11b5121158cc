#include "EventStream.h"

#include "EventHub.h"

#include <KXBase/MainQueue.h>

namespace KXMediaKit {

namespace {

using Flags = FileMonitor::EventFlags;

// Flags that a directory-level stream still reports: they are about the directory itself.
constexpr Flags directoryFlags = Flags::mustScanSubDirs | Flags::userDropped | Flags::kernelDropped |
				 Flags::historyDone | Flags::rootChanged | Flags::mount | Flags::unmount;

std::string parentOf(const std::string &rel)
{
	auto slash = rel.rfind('/');
	return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

} // namespace

EventStream::EventStream(std::vector<Root> roots, CreateFlags flags, double latency, FileMonitor::EventId since, Sink sink)
	: roots_(std::move(roots)), flags_(flags), latency_(latency), since_(since), sink_(std::move(sink))
{
}

std::string EventStream::join(std::size_t root, const std::string &rel) const
{
	const std::string &base = roots_[root].reportedPath;
	if (rel.empty())
		return base;
	if (!base.empty() && base.back() == '/')
		return base + rel;
	return base + "/" + rel;
}

/// Collector thread.
void EventStream::append(std::size_t root, const std::string &rel, EventFlags flags, std::uint64_t id)
{
	std::lock_guard lock(mutex_);
	if (!started_)
		return;
	if (flags_.contains(CreateFlags::fileEvents)) {
		appendLocked(Event{ join(root, rel), flags, FileMonitor::EventId::id(id) });
		return;
	}
	// Without file events: the directory in which something changed, once per batch.
	bool aboutDirectory = flags.intersects(directoryFlags);
	Event event{ join(root, aboutDirectory ? rel : parentOf(rel)), flags & directoryFlags, FileMonitor::EventId::id(id) };
	if (!directoriesInBatch_.insert(event.path + '\0' + std::to_string(event.flags.rawValue())).second)
		return;
	appendLocked(std::move(event));
}

/// Collector thread.
void EventStream::appendUnrooted(EventFlags flags, std::uint64_t id)
{
	std::lock_guard lock(mutex_);
	if (started_)
		appendLocked(Event{ std::string(), flags, FileMonitor::EventId::id(id) });
}

void EventStream::appendLocked(Event event)
{
	// Successive writes report modify each: one modified event says it.
	if (!collected_.empty() && collected_.back().path == event.path && collected_.back().flags == event.flags)
		return;
	collected_.push_back(std::move(event));
	if (wakePosted_)
		return;
	wakePosted_ = true;
	KXBase::MainQueue::async([weak = weak_from_this()] {
		if (auto self = weak.lock())
			self->windowOpened();
	});
}

/// Main thread: the first event after a quiet period opens the window; later ones do not move
/// its end, and post nothing until it closes.
void EventStream::windowOpened()
{
	{
		std::lock_guard lock(mutex_);
		if (!started_ || collected_.empty()) {
			wakePosted_ = false;
			return;
		}
	}
	if (window_ && window_->isValid())
		return;
	if (flags_.contains(CreateFlags::noDefer))
		deliverCollected(false);
	window_ = KXBase::Timer::scheduledTimer(latency_, [weak = weak_from_this()](KXBase::Timer &) {
		if (auto self = weak.lock())
			self->deliverCollected(true);
	});
}

/// Main thread. Closing the window lets the next event open a new one.
void EventStream::deliverCollected(bool closeWindow)
{
	std::vector<Event> batch;
	{
		std::lock_guard lock(mutex_);
		batch.swap(collected_);
		directoriesInBatch_.clear();
		if (closeWindow)
			wakePosted_ = false;
	}
	if (!batch.empty())
		sink_(std::move(batch));
}

/// Main thread.
void EventStream::start()
{
	{
		std::lock_guard lock(mutex_);
		started_ = true;
	}
	// The walks of large trees take long: wait only briefly, and let each directory they reach
	// later report what changed there after this returns.
	EventHub::shared().attach(shared_from_this())->waitFor(EventHub::attachWaitSeconds);
}

/// Main thread.
void EventStream::stop()
{
	{
		std::lock_guard lock(mutex_);
		started_ = false;
		collected_.clear();
		directoriesInBatch_.clear();
		wakePosted_ = false;
	}
	if (window_)
		window_->invalidate();
	window_.reset();
	EventHub::shared().detach(shared_from_this());
}

/// Main thread.
void EventStream::flush(bool sync)
{
	if (sync) {
		EventHub::shared().drain();
		if (window_)
			window_->invalidate();
		window_.reset();
		deliverCollected(true);
		return;
	}
	EventHub::shared().drainThen([weak = weak_from_this()] {
		KXBase::MainQueue::async([weak] {
			if (auto self = weak.lock()) {
				if (self->window_)
					self->window_->invalidate();
				self->window_.reset();
				self->deliverCollected(true);
			}
		});
	});
}

} // namespace KXMediaKit
