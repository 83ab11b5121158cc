#pragma once

#include <KXMediaKit/FileMonitor.h>

#include <KXBase/Timer.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace KXMediaKit {

/// One monitor's stream: the roots it subscribes to, the events the collector hands it, and the
/// latency window that turns them into batches on the main thread.
class EventStream : public std::enable_shared_from_this<EventStream>
{
public:
	using Event = FileMonitor::Event;
	using EventFlags = FileMonitor::EventFlags;
	using CreateFlags = FileMonitor::CreateFlags;
	/// Main thread: queues one batch for delivery.
	using Sink = std::function<void(std::vector<Event>)>;

	struct Root {
		/// How events below it are reported: the path as the monitor was given it.
		std::string reportedPath;
		/// The path the system calls use (differs for a monitor relative to a device).
		std::string watchPath;
	};

	EventStream(std::vector<Root> roots, CreateFlags flags, double latency, FileMonitor::EventId since, Sink sink);

	const std::vector<Root> &roots() const { return roots_; }
	CreateFlags flags() const { return flags_; }
	FileMonitor::EventId since() const { return since_; }

	/// Collector thread: one event below root number root; rel is relative to that root.
	/// Dropped unless the stream is started.
	void append(std::size_t root, const std::string &rel, EventFlags flags, std::uint64_t id);
	/// Collector thread: an event that belongs to no root (historyDone).
	void appendUnrooted(EventFlags flags, std::uint64_t id);

	/// Main thread. Subscribes at the hub and waits up to EventHub::attachWaitSeconds for the
	/// walks; events flow from the moment each directory is watched, and what changes after this
	/// returns in a directory not watched yet is reported when the walk reaches it.
	void start();
	/// Main thread. Unsubscribes and drops what was collected. Never waits.
	void stop();
	/// Main thread. sync: returns once every earlier event sits in a batch handed to the sink.
	void flush(bool sync);

private:
	void appendLocked(Event event);
	void windowOpened();
	void deliverCollected(bool closeWindow);
	std::string join(std::size_t root, const std::string &rel) const;

	const std::vector<Root> roots_;
	const CreateFlags flags_;
	const double latency_;
	const FileMonitor::EventId since_;
	const Sink sink_;

	// Shared with the collector.
	std::mutex mutex_;
	bool started_ = false;
	std::vector<Event> collected_;
	std::unordered_set<std::string> directoriesInBatch_;
	/// A window is open or about to be: events only collect.
	bool wakePosted_ = false;

	// Main thread.
	std::shared_ptr<KXBase::Timer> window_;
};

} // namespace KXMediaKit
