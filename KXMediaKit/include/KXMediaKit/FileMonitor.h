#pragma once

#include <KXMediaKit/Export.h>

#include <KXBase/OptionSet.h>
#include <KXBase/URL.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace KXMediaKit {

/// The user-info key under which fileMonitorDidReceiveEvent carries the batch, a
/// std::vector<FileMonitor::Event>.
inline constexpr const char *FileMonitorEventsKey = "com.corvane.FileMonitor.FileMonitorEventsKey";
/// Posted on the main thread after every delivered batch, object the monitor (a
/// std::shared_ptr<FileMonitor>), the batch under FileMonitorEventsKey.
inline constexpr const char *fileMonitorDidReceiveEvent = "com.corvane.KXMediaKit.FileMonitor.fileMonitorDidReceiveEvent";

/// Watches a fixed list of directory trees and reports what changes below them in batches, on
/// the main thread: first to eventHandler, then through the notification
/// fileMonitorDidReceiveEvent. Flags and paths are reported as the event stream produced them;
/// the monitor interprets nothing.
///
/// On Linux the stream is our own layer over inotify: one inotify instance for the process,
/// every directory of a tree watched (links below a root are not followed; a root given as a
/// link is), directories that appear are watched and scanned, and moves are paired. Paths are
/// the root exactly as given plus the part below it, never canonicalised.
///
/// Main-thread object: every method asserts the main thread.
class KXMEDIAKIT_EXPORT FileMonitor : public std::enable_shared_from_this<FileMonitor>
{
public:
	/// What the paths are relative to.
	class KXMEDIAKIT_EXPORT Type
	{
	public:
		enum class Kind {
			host,
			disk
		};

		/// Absolute paths, host-wide.
		static constexpr Type host() { return Type(Kind::host, 0); }
		/// Paths relative to the root of the file system whose device number is given, in the
		/// 32-bit encoding of st_dev (minor & 0xff | major << 8 | (minor & ~0xff) << 12). Reported
		/// paths are relative to that root too.
		static constexpr Type disk(std::int32_t device) { return Type(Kind::disk, device); }

		constexpr Kind kind() const { return kind_; }
		/// The device of disk(), 0 for host().
		constexpr std::int32_t device() const { return device_; }
		friend constexpr bool operator==(const Type &, const Type &) = default;

	private:
		constexpr Type(Kind kind, std::int32_t device) : kind_(kind), device_(device) {}
		Kind kind_;
		std::int32_t device_;
	};

	/// An event identifier, or the marker for "from now on".
	class KXMEDIAKIT_EXPORT EventId
	{
	public:
		/// The value that stands for sinceNow where an identifier is passed as a number.
		static constexpr std::uint64_t sinceNowValue = 0xFFFFFFFFFFFFFFFFull;

		/// An identifier. Identifiers rise monotonically across the process. Linux keeps no
		/// history of events, so a stream asked to start from id(n) starts from now and first
		/// reports one event flagged historyDone.
		static constexpr EventId id(std::uint64_t value) { return EventId(false, value); }
		/// Only events that happen after the stream starts.
		static constexpr EventId sinceNow() { return EventId(true, sinceNowValue); }

		constexpr bool isSinceNow() const { return sinceNow_; }
		/// The identifier of id(), nothing for sinceNow().
		constexpr std::optional<std::uint64_t> value() const
		{
			return sinceNow_ ? std::nullopt : std::optional<std::uint64_t>(value_);
		}
		/// The number as handed to the stream: the identifier, or sinceNowValue.
		constexpr std::uint64_t rawValue() const { return sinceNow_ ? sinceNowValue : value_; }
		friend constexpr bool operator==(const EventId &, const EventId &) = default;

	private:
		constexpr EventId(bool sinceNow, std::uint64_t value) : sinceNow_(sinceNow), value_(value) {}
		bool sinceNow_;
		std::uint64_t value_;
	};

	enum class FlushMode {
		sync,
		async
	};

	/// Stream-creation flags.
	class KXMEDIAKIT_EXPORT CreateFlags : public KXBase::OptionSet<CreateFlags, std::uint32_t>
	{
	public:
		using OptionSet::OptionSet;

		static const CreateFlags none;
		/// The first event after a quiet period is delivered at once; later ones wait for the
		/// end of the latency window that it opened.
		static const CreateFlags noDefer;
		/// Also report, flagged rootChanged, when a root or a directory above it is moved or
		/// deleted, and when the root's name comes back.
		static const CreateFlags watchRoot;
		/// No effect on Linux: inotify cannot tell which process caused an event.
		static const CreateFlags ignoreSelf;
		/// Report every item that changed; without it, the directory in which something changed,
		/// once per batch.
		static const CreateFlags fileEvents;
		/// No effect on Linux (see ignoreSelf).
		static const CreateFlags markSelf;
		/// No effect on Linux: paths are always delivered as strings.
		static const CreateFlags useExtendedData;
	};

	/// Per-event flags. Linux cannot know ownEvent, itemFinderInfoMod, itemCloned,
	/// itemIsHardlink, itemIsLastHardlink and eventIdsWrapped; they are never set.
	/// itemChangeOwner and itemXattrMod are never set either: inotify reports owner, mode and
	/// extended-attribute changes alike, as itemInodeMetaMod.
	class KXMEDIAKIT_EXPORT EventFlags : public KXBase::OptionSet<EventFlags, std::uint32_t>
	{
	public:
		using OptionSet::OptionSet;

		static const EventFlags none;
		/// Events below this path were lost; rescan it. With kernelDropped (the inotify queue
		/// overflowed; every root is reported) or userDropped (our own queue did), or alone
		/// when a subtree could not be watched (the per-user watch limit, or a directory we may
		/// not read: it is watched once a change of its mode lets us in).
		static const EventFlags mustScanSubDirs;
		static const EventFlags userDropped;
		static const EventFlags kernelDropped;
		static const EventFlags eventIdsWrapped;
		/// The event that ends the (empty) history of a stream started from id(n); its path is
		/// empty.
		static const EventFlags historyDone;
		/// The root, or a directory above it, was moved or deleted, or the root's name came back
		/// (watchRoot only). Reported on the root path.
		static const EventFlags rootChanged;
		/// A file system was mounted on a watched directory (which is then watched and scanned).
		/// On the root or above it, the root as it was is lost (see unmount).
		static const EventFlags mount;
		/// A file system below a root was unmounted (the directory below is then watched). One on
		/// the root or above it takes the root with it: reported on the root, then rootChanged
		/// (watchRoot only); at every change of the mount table a missing root is looked for
		/// again, and one that is back is watched and its items reported as created.
		static const EventFlags unmount;
		static const EventFlags itemCreated;
		static const EventFlags itemRemoved;
		/// Mode, owner, times, link count or extended attributes changed.
		static const EventFlags itemInodeMetaMod;
		/// Both sides of a move within the watched trees; a side whose partner lies outside them
		/// is reported as itemRemoved or itemCreated instead.
		static const EventFlags itemRenamed;
		/// Data was written or the file truncated. A file opened for writing and closed without a
		/// write, or touched, is not modified (an empty new file is only itemCreated). Writes
		/// through a shared memory mapping are not seen (inotify reports none).
		static const EventFlags itemModified;
		static const EventFlags itemFinderInfoMod;
		static const EventFlags itemChangeOwner;
		static const EventFlags itemXattrMod;
		static const EventFlags itemIsFile;
		static const EventFlags itemIsDir;
		static const EventFlags itemIsSymlink;
		static const EventFlags ownEvent;
		static const EventFlags itemIsHardlink;
		static const EventFlags itemIsLastHardlink;
		static const EventFlags itemCloned;
	};

	/// One reported change.
	struct Event {
		/// The root as given plus the path below it.
		std::string path;
		EventFlags flags;
		/// Always id(n) for events made by the monitor.
		EventId id = EventId::sinceNow();
		friend bool operator==(const Event &, const Event &) = default;
	};

	using EventHandler = std::function<void(const std::vector<Event> &)>;

	/// Makes a monitor over the paths, in the order given; it is not started. latency is how long,
	/// in seconds, events are collected before a batch is delivered. When the inotify instance
	/// cannot be made, or no root can be watched, the monitor is invalid from the start and logs
	/// why. Main thread.
	static std::shared_ptr<FileMonitor> make(std::vector<std::string> paths, Type type, CreateFlags flags,
						 double latency, EventId eventId);
	/// The same over the URLs' paths, in order.
	static std::shared_ptr<FileMonitor> make(const std::vector<KXBase::URL> &urls, Type type, CreateFlags flags,
						 double latency, EventId eventId);
	/// Invalidates the monitor.
	~FileMonitor();
	FileMonitor(const FileMonitor &) = delete;
	FileMonitor &operator=(const FileMonitor &) = delete;

	/// The watched paths, as given.
	const std::vector<std::string> &paths() const;
	/// True between start() and stop() or invalidate().
	bool isMonitoring() const;
	/// False once invalidate() has run (or when the monitor could not be made); never true again.
	bool isValid() const;
	const EventHandler &eventHandler() const;
	/// The handler may capture the monitor weakly and may invalidate it (a rebuild).
	void setEventHandler(EventHandler handler);

	/// If valid and not monitoring: starts reporting events. The trees are watched on a worker,
	/// each directory from the moment its watch is in place; start() waits for that at most
	/// 10 ms, and after a sync flush() every directory is watched. No change made after start()
	/// returns is lost: in a directory not watched yet, the walk reports when it gets there what
	/// changed since start() returned (items created, written or changed, as itemCreated,
	/// itemModified or itemInodeMetaMod; the directory with mustScanSubDirs when its entries
	/// changed, since a removed one cannot be named), and a created item once.
	void start();
	/// If monitoring: stops reporting. Events collected and not yet delivered are dropped.
	void stop();
	/// Only while monitoring. async: delivers what is collected soon. sync: returns once every
	/// event that happened before the call sits in a batch queued to the main queue; the handler
	/// runs on a later turn of the main loop, never inside flush().
	void flush(FlushMode mode);
	/// If valid: stops, releases the stream and turns invalid. Batches already queued are still
	/// delivered; what is being collected is dropped. Never waits, also from inside the handler.
	void invalidate();

private:
	FileMonitor();
	void deliver(std::vector<Event> batch);
	class Private;
	std::shared_ptr<Private> d_;
};

inline constexpr FileMonitor::CreateFlags FileMonitor::CreateFlags::none{ 0x00u };
inline constexpr FileMonitor::CreateFlags FileMonitor::CreateFlags::noDefer{ 0x02u };
inline constexpr FileMonitor::CreateFlags FileMonitor::CreateFlags::watchRoot{ 0x04u };
inline constexpr FileMonitor::CreateFlags FileMonitor::CreateFlags::ignoreSelf{ 0x08u };
inline constexpr FileMonitor::CreateFlags FileMonitor::CreateFlags::fileEvents{ 0x10u };
inline constexpr FileMonitor::CreateFlags FileMonitor::CreateFlags::markSelf{ 0x20u };
inline constexpr FileMonitor::CreateFlags FileMonitor::CreateFlags::useExtendedData{ 0x40u };

inline constexpr FileMonitor::EventFlags FileMonitor::EventFlags::none{ 0x0u };
inline constexpr FileMonitor::EventFlags FileMonitor::EventFlags::mustScanSubDirs{ 0x1u };
inline constexpr FileMonitor::EventFlags FileMonitor::EventFlags::userDropped{ 0x2u };
inline constexpr FileMonitor::EventFlags FileMonitor::EventFlags::kernelDropped{ 0x4u };
inline constexpr FileMonitor::EventFlags FileMonitor::EventFlags::eventIdsWrapped{ 0x8u };
inline constexpr FileMonitor::EventFlags FileMonitor::EventFlags::historyDone{ 0x10u };
inline constexpr FileMonitor::EventFlags FileMonitor::EventFlags::rootChanged{ 0x20u };
inline constexpr FileMonitor::EventFlags FileMonitor::EventFlags::mount{ 0x40u };
inline constexpr FileMonitor::EventFlags FileMonitor::EventFlags::unmount{ 0x80u };
inline constexpr FileMonitor::EventFlags FileMonitor::EventFlags::itemCreated{ 0x100u };
inline constexpr FileMonitor::EventFlags FileMonitor::EventFlags::itemRemoved{ 0x200u };
inline constexpr FileMonitor::EventFlags FileMonitor::EventFlags::itemInodeMetaMod{ 0x400u };
inline constexpr FileMonitor::EventFlags FileMonitor::EventFlags::itemRenamed{ 0x800u };
inline constexpr FileMonitor::EventFlags FileMonitor::EventFlags::itemModified{ 0x1000u };
inline constexpr FileMonitor::EventFlags FileMonitor::EventFlags::itemFinderInfoMod{ 0x2000u };
inline constexpr FileMonitor::EventFlags FileMonitor::EventFlags::itemChangeOwner{ 0x4000u };
inline constexpr FileMonitor::EventFlags FileMonitor::EventFlags::itemXattrMod{ 0x8000u };
inline constexpr FileMonitor::EventFlags FileMonitor::EventFlags::itemIsFile{ 0x10000u };
inline constexpr FileMonitor::EventFlags FileMonitor::EventFlags::itemIsDir{ 0x20000u };
inline constexpr FileMonitor::EventFlags FileMonitor::EventFlags::itemIsSymlink{ 0x40000u };
inline constexpr FileMonitor::EventFlags FileMonitor::EventFlags::ownEvent{ 0x80000u };
inline constexpr FileMonitor::EventFlags FileMonitor::EventFlags::itemIsHardlink{ 0x100000u };
inline constexpr FileMonitor::EventFlags FileMonitor::EventFlags::itemIsLastHardlink{ 0x200000u };
inline constexpr FileMonitor::EventFlags FileMonitor::EventFlags::itemCloned{ 0x400000u };

using FileMonitorPtr = std::shared_ptr<FileMonitor>;

} // namespace KXMediaKit
