#pragma once

#include "InotifyReader.h"
#include "InotifyRecords.h"
#include "MountTable.h"
#include "WatchTable.h"

#include <KXMediaKit/FileMonitor.h>

#include <KXBase/Semaphore.h>
#include <KXBase/SerialQueue.h>

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace KXMediaKit {

class EventStream;

/// One watched root and everything below it, shared by every stream that watches that path.
struct WatchedTree {
	struct Subscriber {
		std::shared_ptr<EventStream> stream;
		std::size_t root;
	};

	std::string path;
	/// path made absolute, for the chain of directories above it.
	std::string absolutePath;
	/// The real path of the root when it was last walked, to place mount points.
	std::string canonicalPath;
	/// The root's identity when it was last walked: a mount on it or above it changes that.
	dev_t rootDevice = 0;
	ino_t rootInode = 0;
	std::vector<Subscriber> subscribers;
	/// Every watched directory of the tree, relative to the root ("" is the root).
	std::map<std::string, int> watches;
	bool rootPresent = false;
	/// The directories above the root, "/" first, and the name below each that leads to it.
	std::vector<std::string> ancestors;
	std::vector<std::string> ancestorChildren;
	std::map<int, int> ancestorWatches;
	/// Items already reported as created by a scan, whose own create event may still be queued.
	std::map<std::string, std::uint64_t> scanned;
	/// Unused trees linger a little, so a rebuild of the watcher keeps its watches.
	InotifyReader::Clock::time_point lingerUntil = InotifyReader::Clock::time_point::max();

	bool wantsRootChanges() const;
	/// Whether the root's path still leads to the directory last walked.
	bool rootIsTheSame() const;
};

/// One stream's attach, shared by its caller and the collector. The caller waits a little for
/// the walks of new trees; once it stops waiting, every directory a walk reaches afterwards also
/// reports what changed in it since then, so nothing made after the caller returns is lost.
class Attachment
{
public:
	/// Collector: the walks are done.
	void finished() { done_.signal(); }
	/// Caller: true once the walks are done, false when they go on after the time-out.
	bool waitFor(double seconds);
	/// Collector: 0 while the caller waits; then the coarse real time, in nanoseconds since the
	/// epoch, at which it stopped (file times are never earlier for what happened later).
	std::int64_t catchUpSince() const { return since_.load(); }

private:
	KXBase::Semaphore done_;
	std::atomic<std::int64_t> since_ = 0;
};

/// The process's inotify instance: one descriptor shared by every stream, the reader thread
/// that drains it, and the collector, a serial queue that decodes events, keeps the watch
/// table true, walks new directories and hands the events to the streams. Every member below
/// the public interface is the collector's alone.
class EventHub
{
public:
	using EventFlags = FileMonitor::EventFlags;

	/// Created on first use; lives for the process.
	static EventHub &shared();

	/// Whether the inotify instance exists. Any thread.
	bool isAvailable() const { return fd_ >= 0; }
	/// Subscribes a stream to its roots, watching the trees not yet watched. Any thread.
	std::shared_ptr<Attachment> attach(std::shared_ptr<EventStream> stream);
	/// Unsubscribes; trees nobody watches any more linger a little, then go. Any thread.
	void detach(std::shared_ptr<EventStream> stream);
	/// Returns once every event queued in the kernel before the call is decoded and handed to
	/// its streams, scans and unpaired moves included. Any thread but the collector's.
	void drain();
	/// The same, without waiting: then runs on the collector afterwards. Any thread.
	void drainThen(std::function<void()> then);

	/// How long a start waits for the walks of its new trees before they go on without it.
	static constexpr double attachWaitSeconds = 0.010;
	/// How long an unused tree keeps its watches.
	static constexpr double lingerSeconds = 2.0;
	/// How long the first half of a move waits for its second.
	static constexpr double movePairingSeconds = 0.005;
	/// Our own queue of read bytes beyond which events are dropped and the trees re-walked.
	static constexpr std::size_t defaultMaximumQueuedBytes = 64 * 1024 * 1024;

	/// Test hooks: stop and restart reading the descriptor, drop what the kernel holds, hand
	/// the decoder bytes as if read, look at the watches.
	void pauseReaderForTesting();
	void discardQueuedForTesting();
	void resumeReaderForTesting();
	void injectForTesting(std::vector<std::byte> bytes);
	std::size_t watchCountForTesting();
	void setMaximumQueuedBytesForTesting(std::size_t bytes) { maximumQueuedBytes_ = bytes; }
	/// The descriptors of a tree's directories, by path below the root.
	std::map<std::string, int> treeWatchesForTesting(const std::string &path);

private:
	struct PendingMove {
		WatchedTree *tree;
		std::string rel;
		bool isDirectory;
		InotifyReader::Clock::time_point deadline;
		bool reported = false;
		/// Its watches went to a destination already.
		bool moved = false;
	};

	EventHub();

	void bufferRead(std::vector<std::byte> buffer);
	void decode(const std::vector<std::byte> &buffer);
	void handle(const InotifyRecord &record);
	void handleInTree(WatchedTree &tree, const std::string &directory, const InotifyRecord &record);
	void handleAboveRoot(WatchedTree &tree, int level, const InotifyRecord &record);

	enum class Walk {
		silent,
		reportCreated
	};
	void walk(WatchedTree &tree, const std::string &start, Walk mode, const Attachment *attachment = nullptr);
	void unwatchSubtree(WatchedTree &tree, const std::string &rel);
	void moveSubtree(WatchedTree &fromTree, const std::string &fromRel, WatchedTree &toTree, const std::string &toRel);
	void extendChain(WatchedTree &tree, bool comeback, const Attachment *attachment = nullptr);
	void rootFound(WatchedTree &tree, bool comeback, const Attachment *attachment = nullptr);
	void cutChain(WatchedTree &tree, int level);
	void rootLost(WatchedTree &tree);
	void movedIn(WatchedTree &tree, const std::string &rel, bool isDirectory);
	void resolveMoves(bool all);
	void rewalkAll(EventFlags dropped);
	void mountsChanged();
	void mountPointChanged(const std::string &mountPoint, EventFlags change);
	void rootRemounted(WatchedTree &tree, EventFlags change);
	void lookForRoot(WatchedTree &tree);
	void deadlinePassed();
	void scheduleDeadline();
	void fenceScans();

	void watchLimitReached(WatchedTree &tree, const std::string &rel);
	void unreadable(WatchedTree &tree, const std::string &rel);
	void emit(WatchedTree &tree, const std::string &rel, EventFlags flags, bool onlyRootWatchers = false);
	EventFlags kindOf(WatchedTree &tree, const std::string &rel, bool isDirectory) const;
	std::string pathOf(const WatchedTree &tree, const std::string &rel) const;

	WatchedTree &acquire(const std::string &path);
	void dropTree(WatchedTree &tree);

	int fd_ = -1;
	KXBase::SerialQueue collector_;
	std::atomic<std::size_t> queuedBytes_ = 0;
	std::atomic<bool> dropping_ = false;
	std::atomic<std::size_t> maximumQueuedBytes_ = defaultMaximumQueuedBytes;
	std::atomic<std::uint64_t> lastEventId_ = 0;

	// Collector only.
	WatchTable table_;
	std::map<std::string, std::unique_ptr<WatchedTree>> trees_;
	std::map<std::uint32_t, std::vector<PendingMove>> pendingMoves_;
	MountTable mounts_;
	std::uint64_t scanGeneration_ = 0;
	bool fenceRequested_ = false;

	std::unique_ptr<InotifyReader> reader_;
};

} // namespace KXMediaKit
