// The file monitor's side of bench/watch/run.sh:
//   watch_bench setup DIR           set-up time (start() to the end of a sync flush) and peak RSS growth
//   watch_bench delay DIR COUNT     delays from the first event of a quiet period to the handler
//   watch_bench watch DIR           watches until stdin closes, then prints events and overflows
//   watch_bench create DIR COUNT RATE TAG   creates COUNT files below DIR's subdirectories, RATE/s (0: at once)
//   watch_bench stall DIR DIRECTORIES   the longest main-thread stall while MediaManager::setDirectory
//                                   sets DIR (DIRECTORIES of them, DIR included) and its tree is walked
#include <KXMediaKit/DirectoryUtil.h>
#include <KXMediaKit/FileMonitor.h>
#include <KXMediaKit/MediaManager.h>

#include <KXBase/MainQueue.h>
#include <KXBase/RunLoop.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace KXMediaKit;
using Clock = std::chrono::steady_clock;

namespace {

// Finds the line that starts with field and lets atol skip the padding after it and stop at the
// unit: "VmRSS:   5120 kB" gives 5120. The field must include its colon, or atol would meet the
// colon first and give 0. An unreadable file or a field that isn't there gives 0 too.
long statusKilobytes(const char *field)
{
	std::ifstream status("/proc/self/status");
	std::string line;
	while (std::getline(status, line)) {
		if (line.starts_with(field))
			return std::atol(line.c_str() + std::strlen(field));
	}
	return 0;
}

std::shared_ptr<FileMonitor> makeMonitor(const std::string &dir, double latency)
{
	return FileMonitor::make({ dir }, FileMonitor::Type::host(),
				 FileMonitor::CreateFlags::fileEvents | FileMonitor::CreateFlags::watchRoot, latency,
				 FileMonitor::EventId::sinceNow());
}

// Queues a marker behind what is already on the main queue and runs the loop until the marker has
// executed, so work queued earlier has had its turn.
void runQueued()
{
	bool done = false;
	KXBase::MainQueue::async([&] { done = true; });
	KXBase::RunLoop::runUntil([&] { return done; }, 60);
}

int setup(const std::string &dir)
{
	// VmRSS is the size now and VmHWM the highest so far, so the difference below catches memory
	// that set-up used and already gave back.
	long before = statusKilobytes("VmRSS:");
	auto start = Clock::now();
	auto monitor = makeMonitor(dir, 0.1);
	monitor->start();
	monitor->flush(FileMonitor::FlushMode::sync);
	double seconds = std::chrono::duration<double>(Clock::now() - start).count();
	std::printf("seconds=%.6f rss_kb=%ld\n", seconds, statusKilobytes("VmHWM:") - before);
	return 0;
}

// Prints one delay in seconds per file. The handler notes the time of the first batch after seen
// is cleared and ignores later ones, so a file that causes several batches is measured to its
// first report.
int delay(const std::string &dir, int count)
{
	auto monitor = makeMonitor(dir, 0.1);
	Clock::time_point written, handled;
	bool seen = false;
	monitor->setEventHandler([&](const std::vector<FileMonitor::Event> &) {
		if (!seen) {
			handled = Clock::now();
			seen = true;
		}
	});
	monitor->start();
	// Set-up is completed and the main queue emptied before the first round, so that leftovers
	// don't pass for the first file's event.
	monitor->flush(FileMonitor::FlushMode::sync);
	runQueued();
	for (int i = 0; i < count; ++i) {
		// A quiet period, so the next event opens a window.
		KXBase::RunLoop::runFor(0.25);
		// Cleared after the quiet period, not before it: a late batch from the previous file would
		// otherwise end this round's wait at once.
		seen = false;
		written = Clock::now();
		int fd = open((dir + "/delay-" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
		if (fd >= 0)
			close(fd);
		if (!KXBase::RunLoop::runUntil([&] { return seen; }, 10)) {
			std::fprintf(stderr, "no batch within 10 s\n");
			return 1;
		}
		std::printf("%.6f\n", std::chrono::duration<double>(handled - written).count());
	}
	return 0;
}

int watch(const std::string &dir)
{
	auto monitor = makeMonitor(dir, 0.1);
	long events = 0, overflows = 0;
	monitor->setEventHandler([&](const std::vector<FileMonitor::Event> &batch) {
		events += long(batch.size());
		for (const auto &event : batch) {
			// An event with both flags counts as one overflow, and it is part of the events total
			// as well.
			if (event.flags.intersects(FileMonitor::EventFlags::kernelDropped | FileMonitor::EventFlags::userDropped))
				++overflows;
		}
	});
	monitor->start();
	monitor->flush(FileMonitor::FlushMode::sync);
	// Printed only after the sync flush and pushed out at once, so a script reading a pipe can
	// take this line as the signal to start creating files.
	std::printf("ready\n");
	std::fflush(stdout);
	// run(), not runUntil(): the watcher must cost nothing while nothing happens.
	std::thread stdinWatcher([] {
		char c;
		while (read(0, &c, 1) > 0) {
		}
		KXBase::RunLoop::quit();
	});
	KXBase::RunLoop::run();
	stdinWatcher.join();
	// Events still pending when stdin closed are brought in before the totals are printed.
	monitor->flush(FileMonitor::FlushMode::sync);
	runQueued();
	std::printf("events=%ld overflows=%ld\n", events, overflows);
	return 0;
}

int create(const std::string &dir, long count, double rate, const std::string &tag)
{
	std::vector<std::string> directories;
	for (const auto &entry : std::filesystem::directory_iterator(dir)) {
		if (entry.is_directory())
			directories.push_back(entry.path().string());
	}
	// directory_iterator promises no order; sorting puts file i into the same directory on every
	// run over the same tree.
	std::sort(directories.begin(), directories.end());
	// With no subdirectories the files go into dir itself, which also keeps the modulo below from
	// dividing by zero.
	if (directories.empty())
		directories.push_back(dir);
	auto start = Clock::now();
	for (long i = 0; i < count; ++i) {
		// Deadlines count from the common start, so late wake-ups don't add up: at 200/s, file 100
		// is due after 0.5 s. A loop that has fallen behind catches up, as sleep_until returns at
		// once for a past time.
		if (rate > 0)
			std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
								      std::chrono::duration<double>(double(i) / rate)));
		std::string path = directories[std::size_t(i) % directories.size()] + "/" + tag + "-" + std::to_string(i);
		int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
		if (fd < 0) {
			std::perror(path.c_str());
			return 1;
		}
		close(fd);
	}
	return 0;
}

/// The number of watches of the process's inotify descriptor, from its fdinfo; -1 without one.
long inotifyWatchCount()
{
	for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
		std::error_code error;
		if (std::filesystem::read_symlink(entry.path(), error) != "anon_inode:inotify")
			continue;
		std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
		long watches = 0;
		std::string line;
		while (std::getline(info, line))
			watches += line.starts_with("inotify wd:");
		return watches;
	}
	return -1;
}

/// User and system CPU ticks of a /proc stat file.
long cpuTicks(const std::string &statPath)
{
	std::ifstream stat(statPath);
	std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
	auto end = text.rfind(')');
	if (end == std::string::npos)
		return 0;
	std::istringstream fields(text.substr(end + 2));
	std::string field;
	long utime = 0, stime = 0;
	for (int index = 3; fields >> field; ++index) {
		if (index == 14)
			utime = std::atol(field.c_str());
		if (index == 15) {
			stime = std::atol(field.c_str());
			break;
		}
	}
	return utime + stime;
}

/// The main loop turns every millisecond; the longest time between two turns, with the
/// setDirectory() call between two of them, is the stall. A thread tells when the walk is done:
/// once the threads other than the main one and itself have used no CPU for a while (the watch count in
/// fdinfo would take the inotify lock the walk needs, so it is read only at the end).
int stall(const std::string &dir, long directories)
{
	auto made = DirectoryUtil::make("watch-bench.bookmark", DirectoryUtil::defaultLatency);
	if (!made) {
		std::fprintf(stderr, "no bookmark store\n");
		return 1;
	}
	auto manager = MediaManager::make(*made);
	std::atomic<bool> walked = false;
	std::atomic<bool> stop = false;
	double longest = 0, call = 0, walk = 0;
	auto begin = Clock::now();
	auto last = begin;
	std::thread watcher;
	auto turn = [&] {
		auto now = Clock::now();
		longest = std::max(longest, std::chrono::duration<double>(now - last).count());
		last = now;
	};
	KXBase::RunLoop::runFor(0.01);
	last = Clock::now();
	bool set = false;
	while (!walked.load()) {
		KXBase::RunLoop::runFor(0.001);
		turn();
		if (set) {
			if (Clock::now() - begin > std::chrono::seconds(300))
				stop = true;
			continue;
		}
		auto before = Clock::now();
		begin = before;
		if (!manager->setDirectory(KXBase::URL::fileURL(dir), MediaDirectory::image)) {
			std::fprintf(stderr, "cannot set %s\n", dir.c_str());
			return 1;
		}
		call = std::chrono::duration<double>(Clock::now() - before).count();
		set = true;
		watcher = std::thread([&] {
			const std::string skipped[] = { std::to_string(getpid()), std::to_string(gettid()) };
			auto othersTicks = [&] {
				long ticks = 0;
				for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
					if (std::ranges::find(skipped, task.path().filename().string()) == std::end(skipped))
						ticks += cpuTicks((task.path() / "stat").string());
				}
				return ticks;
			};
			long others = -1;
			auto lastBusy = Clock::now();
			while (!stop.load() && Clock::now() - lastBusy < std::chrono::milliseconds(500)) {
				std::this_thread::sleep_for(std::chrono::milliseconds(20));
				long now = othersTicks();
				if (now != others) {
					others = now;
					lastBusy = Clock::now();
				}
			}
			walk = std::chrono::duration<double>(lastBusy - begin).count();
			walked = true;
		});
	}
	watcher.join();
	const long watches = inotifyWatchCount();
	manager->unsetDirectory(MediaDirectory::image);
	if (watches < directories) {
		std::fprintf(stderr, "only %ld of %ld directories are watched\n", watches, directories);
		return 1;
	}
	std::printf("stall_ms=%.3f call_ms=%.3f walk_s=%.3f\n", longest * 1000, call * 1000, walk);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	std::vector<std::string> args(argv + 1, argv + argc);
	if (args.size() == 2 && args[0] == "setup")
		return setup(args[1]);
	if (args.size() == 3 && args[0] == "delay")
		return delay(args[1], std::atoi(args[2].c_str()));
	if (args.size() == 2 && args[0] == "watch")
		return watch(args[1]);
	if (args.size() == 5 && args[0] == "create")
		return create(args[1], std::atol(args[2].c_str()), std::atof(args[3].c_str()), args[4]);
	if (args.size() == 3 && args[0] == "stall")
		return stall(args[1], std::atol(args[2].c_str()));
	std::fprintf(stderr, "usage: watch_bench setup|delay|watch|create|stall ...\n");
	return 2;
}
