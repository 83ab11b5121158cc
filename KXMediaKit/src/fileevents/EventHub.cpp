#include "EventHub.h"

#include "EventStream.h"
#include "Log.h"

#include <KXBase/Semaphore.h>

#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace KXMediaKit {

namespace {

constexpr std::string_view logCategory = "EventHub";

using Flags = FileMonitor::EventFlags;
using Clock = InotifyReader::Clock;

Clock::duration seconds(double value)
{
	return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

// The root's own relative path is empty, so its children get no leading slash: "" and "a" give
// "a", "a" and "b" give "a/b".
std::string childOf(const std::string &rel, std::string_view name)
{
	if (rel.empty())
		return std::string(name);
	std::string child;
	child.reserve(rel.size() + 1 + name.size());
	child.append(rel).append(1, '/').append(name);
	return child;
}

// Undoes childOf(): "a/b" gives "a", and a direct child of the root gives the empty path.
std::string parentOf(const std::string &rel)
{
	auto slash = rel.rfind('/');
	return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// Follows symbolic links, so a root that is a link to a directory counts as one.
bool isDirectory(const std::string &path)
{
	struct stat status;
	return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Empty when the path does not resolve; mountPointChanged() passes over a tree whose resolved path
// is empty. The buffer comes from malloc, hence the deleter.
std::string realPath(const std::string &path)
{
	std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
	return resolved ? std::string(resolved.get()) : std::string();
}

/// A timespec or a statx_timestamp in nanoseconds since the epoch.
std::int64_t nanoseconds(const auto &time)
{
	return std::int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

/// What changed in a directory's entry at or after `since` (nanoseconds since the epoch): its
/// creation, else a write, else its attributes (a move into the directory shows so too); none when
/// nothing did. Without a birth time, an entry is new when the directory's names changed.
FileMonitor::EventFlags changeSince(int directoryFd, const char *name, bool isDirectory, std::int64_t since, bool namesChanged)
{
	struct statx status;
	if (statx(directoryFd, name, AT_SYMLINK_NOFOLLOW, STATX_CTIME | STATX_MTIME | STATX_BTIME, &status) != 0 ||
	    nanoseconds(status.stx_ctime) < since)
		return Flags::none;
	const bool created = (status.stx_mask & STATX_BTIME) ? nanoseconds(status.stx_btime) >= since : namesChanged;
	if (created)
		return Flags::itemCreated;
	return !isDirectory && nanoseconds(status.stx_mtime) >= since ? Flags::itemModified : Flags::itemInodeMetaMod;
}

std::string watchLimit()
{
	std::ifstream file("/proc/sys/fs/inotify/max_user_watches");
	std::string limit;
	file >> limit;
	return limit.empty() ? std::string("?") : limit;
}

// Returns the negative result on failure too; the constructor then makes no reader.
int openInotify()
{
	int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	if (fd < 0)
		Log::error(logCategory, "no inotify instance: ", std::strerror(errno),
			   errno == EMFILE ? " (the per-user limit fs.inotify.max_user_instances is reached)" : "");
	return fd;
}

} // namespace

bool WatchedTree::wantsRootChanges() const
{
	for (const auto &subscriber : subscribers) {
		if (subscriber.stream->flags().contains(FileMonitor::CreateFlags::watchRoot))
			return true;
	}
	return false;
}

bool WatchedTree::rootIsTheSame() const
{
	struct stat status;
	return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_dev == rootDevice &&
	       status.st_ino == rootInode;
}

/// Any thread. Never destroyed: the reader and collector threads run until the process ends.
EventHub &EventHub::shared()
{
	static EventHub *hub = new EventHub;
	return *hub;
}

EventHub::EventHub() : fd_(openInotify()), collector_("com.corvane.FileMonitor.collector"), table_(fd_)
{
	// The hub still works as a queue without a reader: streams can attach and drains complete, but
	// no events come. Code that uses reader_ must test it first.
	if (fd_ < 0)
		return;
	// Taken before the reader exists, so the first mount callback has a list to compare with.
	mounts_ = MountTable::current();
	reader_ = std::make_unique<InotifyReader>(
		fd_, InotifyReader::Callbacks{
			     [this](std::vector<std::byte> buffer) { bufferRead(std::move(buffer)); },
			     [this] { collector_.async([this] { mountsChanged(); }); },
			     [this] { collector_.async([this] { deadlinePassed(); }); },
		     });
}

/// Caller's thread.
bool Attachment::waitFor(double seconds)
{
	if (done_.wait(seconds))
		return true;
	timespec now;
	clock_gettime(CLOCK_REALTIME_COARSE, &now);
	since_ = nanoseconds(now);
	return false;
}

/// Any thread.
std::shared_ptr<Attachment> EventHub::attach(std::shared_ptr<EventStream> stream)
{
	auto attachment = std::make_shared<Attachment>();
	collector_.async([this, stream = std::move(stream), attachment] {
		const auto &roots = stream->roots();
		for (std::size_t index = 0; index < roots.size(); ++index) {
			WatchedTree &tree = acquire(roots[index].watchPath);
			tree.lingerUntil = Clock::time_point::max();
			tree.subscribers.push_back({ stream, index });
			if (stream->flags().contains(FileMonitor::CreateFlags::watchRoot))
				extendChain(tree, false, attachment.get());
			rootFound(tree, false, attachment.get());
		}
		// Linux keeps no history: a stream asked for one starts now and says so.
		if (!stream->since().isSinceNow())
			stream->appendUnrooted(Flags::historyDone, ++lastEventId_);
		attachment->finished();
	});
	return attachment;
}

/// Any thread.
void EventHub::detach(std::shared_ptr<EventStream> stream)
{
	collector_.async([this, stream = std::move(stream)] {
		// A stream with several roots may be a subscriber of several trees, so each one is
		// searched. A tree left without subscribers keeps its watches for lingerSeconds, and an
		// attach within that time finds them in place. One that lingers already keeps its earlier
		// deadline.
		for (auto &[path, tree] : trees_) {
			std::erase_if(tree->subscribers, [&](const auto &subscriber) { return subscriber.stream == stream; });
			if (tree->subscribers.empty() && tree->lingerUntil == Clock::time_point::max())
				tree->lingerUntil = Clock::now() + seconds(lingerSeconds);
		}
		scheduleDeadline();
	});
}

/// Any thread but the collector's.
void EventHub::drain()
{
	// The signal comes from a block on the collector, so waiting there would hold up the very
	// block waited for.
	auto done = std::make_shared<KXBase::Semaphore>();
	drainThen([done] { done->signal(); });
	// A walk of a huge tree on a slow disk can take long; the promise is to wait, so say why.
	for (int waited = 30; !done->wait(30.0); waited += 30)
		Log::warning(logCategory, "a flush has been waiting for the collector for ", waited, " s");
}

/// Any thread.
void EventHub::drainThen(std::function<void()> then)
{
	// Without a reader there are no events to wait for, only the work already on the collector.
	if (!reader_) {
		collector_.async(std::move(then));
		return;
	}
	// The reader goes first: what it still has to read is queued on the collector before this
	// block is, so the block runs after those events were handled.
	reader_->drain([this, then = std::move(then)]() mutable {
		collector_.async([this, then = std::move(then)] {
			// Both halves of a move are queued during the rename itself, so what is unpaired
			// now stays unpaired.
			resolveMoves(true);
			then();
		});
	});
}

void EventHub::pauseReaderForTesting()
{
	if (reader_)
		reader_->pauseForTesting();
}

void EventHub::discardQueuedForTesting()
{
	if (reader_)
		reader_->discardQueuedForTesting();
}

void EventHub::resumeReaderForTesting()
{
	if (reader_)
		reader_->resumeForTesting();
}

void EventHub::injectForTesting(std::vector<std::byte> bytes)
{
	collector_.async([this, bytes = std::move(bytes)] { decode(bytes); });
}

std::size_t EventHub::watchCountForTesting()
{
	// Read on the collector, after the work queued before it; like drain(), this must not be
	// called there. The shared pointers keep the result alive for both sides.
	auto done = std::make_shared<KXBase::Semaphore>();
	auto count = std::make_shared<std::size_t>(0);
	collector_.async([this, done, count] {
		*count = table_.size();
		done->signal();
	});
	done->wait();
	return *count;
}

std::map<std::string, int> EventHub::treeWatchesForTesting(const std::string &path)
{
	auto done = std::make_shared<KXBase::Semaphore>();
	auto watches = std::make_shared<std::map<std::string, int>>();
	collector_.async([this, done, watches, path] {
		if (auto it = trees_.find(path); it != trees_.end())
			*watches = it->second->watches;
		done->signal();
	});
	done->wait();
	return *watches;
}

/// Reader thread. Our own queue is bounded too: past the bound, events are dropped until the
/// collector has worked through what it holds, and then every tree is walked again.
void EventHub::bufferRead(std::vector<std::byte> buffer)
{
	if (dropping_.load())
		return;
	// With a bound of 1000 bytes, 900 queued and a new buffer of 200, the sum of 1100 is past it
	// and the whole buffer is dropped.
	if (queuedBytes_.load() + buffer.size() > maximumQueuedBytes_.load()) {
		dropping_ = true;
		Log::warning(logCategory, "the collector is ", queuedBytes_.load(), " bytes behind; dropping events");
		// Behind everything queued: what was dropped happened before this walks the trees.
		collector_.async([this] {
			// Cleared before the walk, so that changes made while it runs are queued again and not
			// lost.
			dropping_ = false;
			rewalkAll(Flags::mustScanSubDirs | Flags::userDropped);
		});
		return;
	}
	// Raised before the block is queued; otherwise the collector could subtract first and wrap the
	// count below zero.
	queuedBytes_ += buffer.size();
	collector_.async([this, buffer = std::move(buffer)] {
		queuedBytes_ -= buffer.size();
		decode(buffer);
	});
}

void EventHub::decode(const std::vector<std::byte> &buffer)
{
	decodeInotifyRecords(buffer, [this](const InotifyRecord &record) { handle(record); });
	// The second half of a move may come in a later buffer or not at all; the deadline makes sure
	// that the first half is settled.
	if (!pendingMoves_.empty())
		scheduleDeadline();
}

void EventHub::handle(const InotifyRecord &record)
{
	if (record.mask & IN_Q_OVERFLOW) {
		Log::warning(logCategory, "the inotify queue overflowed; walking every root again");
		rewalkAll(Flags::mustScanSubDirs | Flags::kernelDropped);
		return;
	}
	if (record.mask & IN_IGNORED) {
		for (const auto &location : table_.forget(record.wd)) {
			if (location.level >= 0) {
				auto it = location.tree->ancestorWatches.find(location.level);
				if (it != location.tree->ancestorWatches.end() && it->second == record.wd)
					location.tree->ancestorWatches.erase(it);
			} else {
				auto it = location.tree->watches.find(location.rel);
				if (it != location.tree->watches.end() && it->second == record.wd)
					location.tree->watches.erase(it);
			}
		}
		return;
	}
	const auto *where = table_.locations(record.wd);
	if (!where)
		return;
	// Events about files leave the table as it is; the others may change it while handled.
	constexpr std::uint32_t tableChanging = IN_ISDIR | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
	if (!(record.mask & tableChanging) &&
	    std::none_of(where->begin(), where->end(), [](const WatchLocation &location) { return location.level >= 0; })) {
		for (const auto &location : *where)
			handleInTree(*location.tree, location.rel, record);
		return;
	}
	auto locations = *where;
	for (const auto &location : locations) {
		if (location.level >= 0)
			handleAboveRoot(*location.tree, location.level, record);
		else
			handleInTree(*location.tree, location.rel, record);
	}
	if (record.mask & IN_MOVED_TO) {
		// A directory that left a tree for a place that only another tree sees.
		if (auto it = pendingMoves_.find(record.cookie); it != pendingMoves_.end()) {
			for (const auto &from : it->second) {
				if (from.isDirectory && !from.moved)
					unwatchSubtree(*from.tree, from.rel);
			}
			pendingMoves_.erase(it);
		}
	}
}

void EventHub::handleInTree(WatchedTree &tree, const std::string &directory, const InotifyRecord &record)
{
	const bool isDir = record.mask & IN_ISDIR;
	if (record.name.empty()) {
		if (record.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
			// Below the root, the parent's delete or move event says it.
			if (directory.empty())
				rootLost(tree);
			return;
		}
		if (record.mask & IN_UNMOUNT) {
			// The watches below went with the file system; the mount table's change, which
			// comes too, reports it and watches what lies below the mount point again.
			unwatchSubtree(tree, directory);
			return;
		}
		if (record.mask & IN_ATTRIB)
			emit(tree, directory, Flags::itemInodeMetaMod | Flags::itemIsDir);
		return;
	}

	const std::string rel = childOf(directory, record.name);
	if (record.mask & IN_CREATE) {
		if (auto it = tree.scanned.find(rel); it != tree.scanned.end()) {
			// The scan of a directory that had just appeared reported it already.
			tree.scanned.erase(it);
			return;
		}
		if (isDir) {
			emit(tree, rel, Flags::itemCreated | Flags::itemIsDir);
			walk(tree, rel, Walk::reportCreated);
		} else {
			emit(tree, rel, Flags::itemCreated | kindOf(tree, rel, false));
		}
	} else if (record.mask & IN_DELETE) {
		tree.scanned.erase(rel);
		emit(tree, rel, Flags::itemRemoved | (isDir ? Flags::itemIsDir : Flags::itemIsFile));
		if (isDir)
			unwatchSubtree(tree, rel);
	} else if (record.mask & IN_MOVED_FROM) {
		tree.scanned.erase(rel);
		pendingMoves_[record.cookie].push_back(
			PendingMove{ &tree, rel, isDir, Clock::now() + seconds(movePairingSeconds) });
	} else if (record.mask & IN_MOVED_TO) {
		auto it = pendingMoves_.find(record.cookie);
		if (it == pendingMoves_.end() || it->second.empty()) {
			movedIn(tree, rel, isDir);
			return;
		}
		Flags kind = isDir ? Flags::itemIsDir : kindOf(tree, rel, false);
		for (auto &from : it->second) {
			if (!from.reported) {
				emit(*from.tree, from.rel, Flags::itemRenamed | kind);
				from.reported = true;
			}
		}
		emit(tree, rel, Flags::itemRenamed | kind);
		if (isDir) {
			// The watches move with the directory, from the same tree where the move stayed
			// in one; a destination with no source left is walked.
			auto &halves = it->second;
			auto source = std::find_if(halves.begin(), halves.end(),
						   [&](const PendingMove &from) { return !from.moved && from.tree == &tree; });
			if (source == halves.end())
				source = std::find_if(halves.begin(), halves.end(), [](const PendingMove &from) { return !from.moved; });
			if (source != halves.end()) {
				source->moved = true;
				moveSubtree(*source->tree, source->rel, tree, rel);
			} else {
				walk(tree, rel, Walk::silent);
			}
		}
	}
	// Only a write or truncation is a modification; closing a file opened for writing, or
	// touching it, writes nothing.
	if (record.mask & IN_MODIFY)
		emit(tree, rel, Flags::itemModified | Flags::itemIsFile);
	if (record.mask & IN_ATTRIB) {
		emit(tree, rel, Flags::itemInodeMetaMod | kindOf(tree, rel, isDir));
		// A directory we could not read may have been opened to us.
		if (isDir && !tree.watches.contains(rel))
			walk(tree, rel, Walk::reportCreated);
	}
}

// Heeds just the entry that leads to the root: for a root "/a/b/c", level 1 is the watch on "/a",
// and only the name "b" matters there.
void EventHub::handleAboveRoot(WatchedTree &tree, int level, const InotifyRecord &record)
{
	if (record.name.empty() || record.name != tree.ancestorChildren[std::size_t(level)])
		return;
	if (record.mask & (IN_DELETE | IN_MOVED_FROM)) {
		// The watch at this level stays, so that it can see the entry come back; those further
		// down belong to directories that are gone or lie elsewhere.
		cutChain(tree, level);
		rootLost(tree);
	} else if (record.mask & (IN_CREATE | IN_MOVED_TO)) {
		extendChain(tree, true);
	}
}

/// Each directory is watched first and read second, so nothing made in it in between is lost.
/// A silent walk for an attachment whose caller stopped waiting reports, in each directory it
/// reaches, what changed there since (the caller has returned: those changes are the stream's).
void EventHub::walk(WatchedTree &tree, const std::string &start, Walk mode, const Attachment *attachment)
{
	const bool report = mode == Walk::reportCreated;
	bool markedScanned = false;
	if (report || attachment)
		++scanGeneration_;
	std::vector<std::string> pending{ start };
	while (!pending.empty()) {
		std::string rel = std::move(pending.back());
		pending.pop_back();
		const std::string path = pathOf(tree, rel);
		int wd = table_.watch(path, rel.empty(), WatchLocation{ &tree, rel });
		if (wd < 0) {
			if (-wd == ENOSPC)
				watchLimitReached(tree, rel);
			else if (-wd == EACCES)
				unreadable(tree, rel);
			else if (-wd != ENOENT && -wd != ENOTDIR)
				Log::warning(logCategory, "cannot watch ", path, ": ", std::strerror(-wd));
			continue;
		}
		auto [it, inserted] = tree.watches.try_emplace(rel, wd);
		if (!inserted && it->second != wd) {
			table_.unwatch(it->second, WatchLocation{ &tree, rel });
			it->second = wd;
		}

		int directoryFd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (rel.empty() ? 0 : O_NOFOLLOW));
		if (directoryFd < 0)
			continue;
		// Read after the watch stands: a caller that stopped waiting before this has its
		// changes here caught below, one that stops later by the watch.
		const std::int64_t since = !report && attachment ? attachment->catchUpSince() : 0;
		bool namesChanged = false;
		if (since != 0) {
			struct statx status;
			namesChanged = statx(directoryFd, "", AT_EMPTY_PATH, STATX_MTIME, &status) == 0 &&
				       nanoseconds(status.stx_mtime) >= since;
			// An entry removed meanwhile cannot be named: rescan the directory (unless it is new).
			if (namesChanged && !tree.scanned.contains(rel))
				emit(tree, rel, Flags::mustScanSubDirs | Flags::itemIsDir);
		}
		DIR *directory = fdopendir(directoryFd);
		if (!directory) {
			close(directoryFd);
			continue;
		}
		while (const dirent *entry = readdir(directory)) {
			std::string_view name = entry->d_name;
			if (name == "." || name == "..")
				continue;
			unsigned char type = entry->d_type;
			if (type == DT_UNKNOWN) {
				struct stat status;
				if (fstatat(directoryFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
					continue;
				type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISLNK(status.st_mode) ? DT_LNK
												  : DT_REG;
			}
			std::string child = childOf(rel, name);
			const Flags kind = type == DT_DIR ? Flags::itemIsDir : type == DT_LNK ? Flags::itemIsSymlink
											      : Flags::itemIsFile;
			Flags change = Flags::none;
			if (report)
				change = Flags::itemCreated;
			else if (since != 0)
				change = changeSince(directoryFd, entry->d_name, type == DT_DIR, since, namesChanged);
			if (change != Flags::none) {
				emit(tree, child, change | kind);
				// Its own create event, if one is queued, is then no second report.
				if (change == Flags::itemCreated) {
					tree.scanned[child] = scanGeneration_;
					markedScanned = true;
				}
			}
			if (type == DT_DIR)
				pending.push_back(std::move(child));
		}
		closedir(directory);
	}
	if (markedScanned)
		fenceScans();
}

/// A create event for an item that a scan reported sits in the kernel queue before the scan
/// ended; once the reader has drained everything queued until now, such entries can go.
void EventHub::fenceScans()
{
	// One fence runs at a time. A walk that starts meanwhile leaves marks with a higher number,
	// and the end of this fence asks for another.
	if (fenceRequested_ || !reader_)
		return;
	fenceRequested_ = true;
	std::uint64_t generation = scanGeneration_;
	reader_->drain([this, generation] {
		collector_.async([this, generation] {
			fenceRequested_ = false;
			bool more = false;
			for (auto &[path, tree] : trees_) {
				// A fence asked for at generation 3 clears marks 1 to 3; a mark of 4 stays for the
				// next one.
				std::erase_if(tree->scanned, [&](const auto &entry) { return entry.second <= generation; });
				more = more || !tree->scanned.empty();
			}
			if (more)
				fenceScans();
		});
	});
}

void EventHub::watchLimitReached(WatchedTree &tree, const std::string &rel)
{
	Log::warning(logCategory, "cannot watch ", pathOf(tree, rel), " and below: the per-user limit of ", watchLimit(),
		     " inotify watches (fs.inotify.max_user_watches) is reached");
	// Changes below this directory will go unseen, so the subscribers are told to scan it
	// themselves.
	emit(tree, rel, Flags::mustScanSubDirs | Flags::itemIsDir);
}

/// Watching needs read permission: the subtree goes unseen until a change of its mode (an
/// attribute event in its parent) lets us in.
void EventHub::unreadable(WatchedTree &tree, const std::string &rel)
{
	Log::info(logCategory, "cannot watch ", pathOf(tree, rel), " and below: permission denied");
	emit(tree, rel, Flags::mustScanSubDirs | Flags::itemIsDir);
}

void EventHub::unwatchSubtree(WatchedTree &tree, const std::string &rel)
{
	auto unwatch = [&](std::map<std::string, int>::iterator it) {
		// The table goes first, since the descriptor and the path are read from the entry about to
		// be erased.
		table_.unwatch(it->second, WatchLocation{ &tree, it->first });
		return tree.watches.erase(it);
	};
	if (rel.empty()) {
		for (auto it = tree.watches.begin(); it != tree.watches.end();)
			it = unwatch(it);
		return;
	}
	if (auto it = tree.watches.find(rel); it != tree.watches.end())
		unwatch(it);
	// The slash keeps siblings out: "a/" matches "a/b" but not "ab". Keys with one prefix are
	// neighbours in the sorted map, so the loop can stop at the first other key. The directory
	// itself is handled apart, because a name such as "a-b" sorts between "a" and "a/b".
	const std::string prefix = rel + "/";
	for (auto it = tree.watches.lower_bound(prefix); it != tree.watches.end() && it->first.starts_with(prefix);)
		it = unwatch(it);
}

/// A renamed directory keeps its watches; only the paths they stand for change.
void EventHub::moveSubtree(WatchedTree &fromTree, const std::string &fromRel, WatchedTree &toTree, const std::string &toRel)
{
	// Taken out completely before anything is put back, as both trees may be the same map. Moving
	// "a" to "b" turns the key "a/x" into the suffix "/x" and then into "b/x"; the directory
	// itself has an empty suffix.
	std::vector<std::pair<std::string, int>> moved;
	if (auto it = fromTree.watches.find(fromRel); it != fromTree.watches.end()) {
		moved.emplace_back(std::string(), it->second);
		fromTree.watches.erase(it);
	}
	const std::string prefix = fromRel + "/";
	for (auto it = fromTree.watches.lower_bound(prefix); it != fromTree.watches.end() && it->first.starts_with(prefix);) {
		moved.emplace_back(it->first.substr(fromRel.size()), it->second);
		it = fromTree.watches.erase(it);
	}
	// The source had no watches to bring along, so the destination gets new ones.
	if (moved.empty()) {
		walk(toTree, toRel, Walk::silent);
		return;
	}
	for (const auto &[suffix, wd] : moved) {
		std::string rel = toRel + suffix;
		table_.relocate(wd, WatchLocation{ &fromTree, fromRel + suffix }, WatchLocation{ &toTree, rel });
		auto [it, inserted] = toTree.watches.try_emplace(rel, wd);
		// A watch still registered under the new name belongs to a directory that stood there
		// before.
		if (!inserted && it->second != wd) {
			table_.unwatch(it->second, WatchLocation{ &toTree, rel });
			it->second = wd;
		}
	}
}

/// Watches the directories above the root, from "/" down, as far as they exist. A directory
/// that refuses us is skipped. Once the chain reaches the root and the root is there, it is
/// watched (and, when it came back, scanned and reported).
void EventHub::extendChain(WatchedTree &tree, bool comeback, const Attachment *attachment)
{
	for (std::size_t level = 0; level < tree.ancestors.size(); ++level) {
		if (tree.ancestorWatches.contains(int(level)))
			continue;
		int wd = table_.watch(tree.ancestors[level], true, WatchLocation{ &tree, std::string(), int(level) });
		if (wd == -EACCES) {
			Log::info(logCategory, "cannot watch ", tree.ancestors[level], " above ", tree.path,
				  ": permission denied; its changes go unnoticed");
			continue;
		}
		if (wd < 0)
			return;
		tree.ancestorWatches[int(level)] = wd;
	}
	rootFound(tree, comeback, attachment);
}

/// comeback: the root was there before and was lost; what it holds now is reported as created.
void EventHub::rootFound(WatchedTree &tree, bool comeback, const Attachment *attachment)
{
	if (tree.rootPresent || !isDirectory(tree.path))
		return;
	tree.rootPresent = true;
	tree.canonicalPath = realPath(tree.path);
	struct stat status;
	if (stat(tree.path.c_str(), &status) == 0) {
		tree.rootDevice = status.st_dev;
		tree.rootInode = status.st_ino;
	}
	if (comeback)
		emit(tree, "", Flags::rootChanged, true);
	walk(tree, "", comeback ? Walk::reportCreated : Walk::silent, attachment);
}

// Removes the watches below the given level in the chain and keeps that level and those above it;
// -1 removes the whole chain.
void EventHub::cutChain(WatchedTree &tree, int level)
{
	for (auto it = tree.ancestorWatches.begin(); it != tree.ancestorWatches.end();) {
		if (it->first > level) {
			table_.unwatch(it->second, WatchLocation{ &tree, std::string(), it->first });
			it = tree.ancestorWatches.erase(it);
		} else {
			++it;
		}
	}
}

void EventHub::rootLost(WatchedTree &tree)
{
	// The loss may be seen twice, by the root's own watch and by the one above it; the flag lets
	// the first report stand alone. Clearing it also allows extendChain() to take the root up
	// again.
	if (!tree.rootPresent)
		return;
	tree.rootPresent = false;
	unwatchSubtree(tree, "");
	emit(tree, "", Flags::rootChanged, true);
}

void EventHub::movedIn(WatchedTree &tree, const std::string &rel, bool isDirectory)
{
	emit(tree, rel, Flags::itemCreated | kindOf(tree, rel, isDirectory));
	// The contents came along without create events of their own, so the walk reports them.
	if (isDirectory)
		walk(tree, rel, Walk::reportCreated);
}

/// The first half of a move whose second half never came: the item left the watched trees.
void EventHub::resolveMoves(bool all)
{
	const auto now = Clock::now();
	for (auto it = pendingMoves_.begin(); it != pendingMoves_.end();) {
		// The halves under one cookie stem from one rename and are settled together, once the last
		// of them is due.
		bool due = all || std::all_of(it->second.begin(), it->second.end(),
					      [&](const PendingMove &move) { return move.deadline <= now; });
		if (!due) {
			++it;
			continue;
		}
		for (const auto &move : it->second) {
			emit(*move.tree, move.rel, Flags::itemRemoved | (move.isDirectory ? Flags::itemIsDir : Flags::itemIsFile));
			// Inotify watches follow a directory that is moved away; left in place, they would
			// report changes under paths that no longer hold.
			if (move.isDirectory)
				unwatchSubtree(*move.tree, move.rel);
		}
		it = pendingMoves_.erase(it);
	}
}

/// After lost events, directories made meanwhile would stay unwatched: walk every tree again,
/// then tell every root to rescan.
void EventHub::rewalkAll(EventFlags dropped)
{
	for (auto &[path, tree] : trees_) {
		if (tree->rootPresent) {
			// The old watches are set aside, not removed: watching the same directory again
			// returns the same descriptor, so directories still in place are covered without a
			// gap. Those that the walk did not meet again are removed afterwards.
			auto old = std::move(tree->watches);
			tree->watches.clear();
			walk(*tree, "", Walk::silent);
			for (const auto &[rel, wd] : old) {
				auto it = tree->watches.find(rel);
				if (it == tree->watches.end() || it->second != wd)
					table_.unwatch(wd, WatchLocation{ tree.get(), rel });
			}
		}
		// Comes after the walk, so a subscriber that rescans on this event finds the new watches
		// in place.
		emit(*tree, "", dropped);
	}
}

/// A file system mounted on a watched directory hides what was watched there: watch and scan
/// what it shows instead; when it goes, what lies below it again.
void EventHub::mountsChanged()
{
	MountTable now = MountTable::current();
	auto missingFrom = [](const MountTable &table, const Mount &mount) {
		return std::find(table.mounts().begin(), table.mounts().end(), mount) == table.mounts().end();
	};
	std::vector<std::pair<std::string, EventFlags>> changes;
	for (const auto &mount : now.mounts()) {
		if (missingFrom(mounts_, mount))
			changes.emplace_back(mount.mountPoint, Flags::mount);
	}
	for (const auto &mount : mounts_.mounts()) {
		if (missingFrom(now, mount))
			changes.emplace_back(mount.mountPoint, Flags::unmount);
	}
	mounts_ = std::move(now);
	for (const auto &[mountPoint, change] : changes)
		mountPointChanged(mountPoint, change);
	// A mount on a root or above it shows in the root's identity, also when the table was read
	// too late to see it (mounted and unmounted again meanwhile, or before the root was walked).
	for (auto &[path, tree] : trees_) {
		if (tree->rootPresent && !tree->rootIsTheSame()) {
			const std::string &root = tree->canonicalPath;
			auto above = std::find_if(changes.rbegin(), changes.rend(), [&](const auto &entry) {
				const std::string &mountPoint = entry.first;
				return root == mountPoint || root.starts_with(mountPoint == "/" ? mountPoint : mountPoint + "/");
			});
			// Gone is an unmount, whatever the table said a moment ago.
			EventFlags change = Flags::unmount;
			if (isDirectory(tree->path))
				change = above != changes.rend() ? above->second : Flags::mount;
			rootRemounted(*tree, change);
		}
		// A disk plugged in again brings back the roots it holds.
		if (!tree->rootPresent && !tree->subscribers.empty())
			lookForRoot(*tree);
	}
}

void EventHub::mountPointChanged(const std::string &mountPoint, EventFlags change)
{
	for (auto &[path, tree] : trees_) {
		if (!tree->rootPresent || tree->canonicalPath.empty())
			continue;
		const std::string &root = tree->canonicalPath;
		// On the root or above it: see mountsChanged().
		const std::string prefix = root == "/" ? root : root + "/";
		if (!mountPoint.starts_with(prefix))
			continue;
		const std::string rel = mountPoint.substr(prefix.size());
		if (!tree->watches.contains(parentOf(rel)))
			continue;
		unwatchSubtree(*tree, rel);
		emit(*tree, rel, change | Flags::itemIsDir);
		walk(*tree, rel, Walk::silent);
	}
}

/// A file system mounted or unmounted on the root or above it: the directory the root showed is
/// gone, even where one stands at its path again (the directory below the mount point, or one on
/// the new file system). Its watches go, and a bind mount's would otherwise stay on the old
/// directories; the chain above is watched again from scratch.
void EventHub::rootRemounted(WatchedTree &tree, EventFlags change)
{
	unwatchSubtree(tree, "");
	emit(tree, "", change | Flags::itemIsDir);
	rootLost(tree);
	cutChain(tree, -1);
	lookForRoot(tree);
}

/// A missing root that is a directory again is watched, scanned and reported.
void EventHub::lookForRoot(WatchedTree &tree)
{
	if (tree.wantsRootChanges())
		extendChain(tree, true);
	else
		rootFound(tree, true);
}

// Serves both kinds of deadline, unpaired moves and lingering trees, and then asks to be woken for
// the next one.
void EventHub::deadlinePassed()
{
	resolveMoves(false);
	const auto now = Clock::now();
	for (auto it = trees_.begin(); it != trees_.end();) {
		auto &tree = *it->second;
		if (tree.subscribers.empty() && tree.lingerUntil <= now) {
			// Must come before the erase, which destroys the tree: the watch table and the pending
			// moves hold pointers to it.
			dropTree(tree);
			it = trees_.erase(it);
		} else {
			++it;
		}
	}
	scheduleDeadline();
}

void EventHub::scheduleDeadline()
{
	if (!reader_)
		return;
	auto earliest = Clock::time_point::max();
	for (const auto &[cookie, moves] : pendingMoves_) {
		for (const auto &move : moves)
			earliest = std::min(earliest, move.deadline);
	}
	// Trees in use carry the maximum and so never set the time; if nothing else is waiting, no
	// wake-up is asked for.
	for (const auto &[path, tree] : trees_)
		earliest = std::min(earliest, tree->lingerUntil);
	if (earliest != Clock::time_point::max())
		reader_->wakeAt(earliest);
}

void EventHub::emit(WatchedTree &tree, const std::string &rel, EventFlags flags, bool onlyRootWatchers)
{
	// One number per event, the same for each subscriber, and used up even when nobody is told.
	const std::uint64_t id = ++lastEventId_;
	for (const auto &subscriber : tree.subscribers) {
		if (onlyRootWatchers && !subscriber.stream->flags().contains(FileMonitor::CreateFlags::watchRoot))
			continue;
		// The index says which of the stream's own roots the relative path belongs to.
		subscriber.stream->append(subscriber.root, rel, flags, id);
	}
}

FileMonitor::EventFlags EventHub::kindOf(WatchedTree &tree, const std::string &rel, bool isDir) const
{
	if (isDir)
		return Flags::itemIsDir;
	// Looks at the item itself, not at a link's target. One that is gone again by now counts as a
	// file.
	struct stat status;
	if (lstat(pathOf(tree, rel).c_str(), &status) != 0)
		return Flags::itemIsFile;
	if (S_ISLNK(status.st_mode))
		return Flags::itemIsSymlink;
	return S_ISDIR(status.st_mode) ? Flags::itemIsDir : Flags::itemIsFile;
}

std::string EventHub::pathOf(const WatchedTree &tree, const std::string &rel) const
{
	if (rel.empty())
		return tree.path;
	// A root of "/" already ends in a slash: "/" and "a" give "/a", not "//a".
	if (!tree.path.empty() && tree.path.back() == '/')
		return tree.path + rel;
	return tree.path + "/" + rel;
}

WatchedTree &EventHub::acquire(const std::string &path)
{
	// Creates an empty slot for a new path. The tree lives on the heap and keeps its address,
	// which watch locations and pending moves rely on.
	auto &slot = trees_[path];
	if (slot)
		return *slot;
	slot = std::make_unique<WatchedTree>();
	WatchedTree &tree = *slot;
	tree.path = path;
	if (path.starts_with('/')) {
		tree.absolutePath = path;
	} else {
		// A relative path is tied to the working directory of this moment; the chain above the
		// root needs an absolute one.
		char cwd[PATH_MAX];
		tree.absolutePath = std::string(getcwd(cwd, sizeof cwd) ? cwd : "") + "/" + path;
	}
	// The chain above the root, lexically: "/a/b/c" has "/" (leading to "a"), "/a" and "/a/b".
	std::vector<std::string> components;
	for (std::size_t start = 0; start < tree.absolutePath.size();) {
		std::size_t end = tree.absolutePath.find('/', start);
		if (end == std::string::npos)
			end = tree.absolutePath.size();
		// Skips the empty pieces that leading, doubled or trailing slashes leave.
		if (end > start)
			components.push_back(tree.absolutePath.substr(start, end - start));
		start = end + 1;
	}
	std::string ancestor = "/";
	for (const auto &component : components) {
		tree.ancestors.push_back(ancestor);
		tree.ancestorChildren.push_back(component);
		ancestor = ancestor == "/" ? "/" + component : ancestor + "/" + component;
	}
	return tree;
}

// Removes the places that still point to the tree, so that the caller may destroy it. A cookie's
// entry survives if another tree has a half in it.
void EventHub::dropTree(WatchedTree &tree)
{
	unwatchSubtree(tree, "");
	cutChain(tree, -1);
	for (auto it = pendingMoves_.begin(); it != pendingMoves_.end();) {
		std::erase_if(it->second, [&](const PendingMove &move) { return move.tree == &tree; });
		it = it->second.empty() ? pendingMoves_.erase(it) : std::next(it);
	}
}

} // namespace KXMediaKit
