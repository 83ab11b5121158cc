/*
 * Checks the order, wake-up and lifetime rules of the queues, the run loop, the group and the
 * semaphore. The tests act as the main thread, so a block posted to the main queue waits until
 * RunLoop::run() or runUntil() pumps the main context. Blocks that capture locals must have run
 * before those locals go.
 */
#include <KXBase/DispatchGroup.h>
#include <KXBase/DispatchQueue.h>
#include <KXBase/MainQueue.h>
#include <KXBase/RunLoop.h>
#include <KXBase/Semaphore.h>
#include <KXBase/SerialQueue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace KXBase;

TEST(MainQueue, AsyncIsDeferredOrderedAndOnTheMainThread)
{
	std::vector<int> order;
	MainQueue::async([&] { order.push_back(1); });
	MainQueue::async([&] { order.push_back(2); });
	EXPECT_TRUE(order.empty()) << "async must never run inside the call";
	std::thread([&] {
		EXPECT_FALSE(MainQueue::isCurrentThread());
		MainQueue::async([&] {
			EXPECT_TRUE(MainQueue::isCurrentThread());
			order.push_back(3);
		});
	}).join();
	// The thread was joined before this pumps the loop, so block 3 is queued behind 1 and 2.
	ASSERT_TRUE(RunLoop::runUntil([&] { return order.size() == 3; }, 10));
	EXPECT_EQ(order, (std::vector<int>{ 1, 2, 3 }));
}

TEST(RunLoop, QuitFromAnotherThreadEndsRun)
{
	std::thread quitter([] {
		// quit() does nothing while no loop is registered, so the sleep gives run() time to
		// register its own.
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		RunLoop::quit();
	});
	MainQueue::async([] {}); // the loop must be running before quit() can end it
	RunLoop::run();
	quitter.join();
}

TEST(RunLoop, RunUntilSeesPredicatesChangedByOtherThreads)
{
	// Another thread's change is seen once the thread says so, by a block posted to the main
	// queue or by a plain wake-up.
	struct Case {
		const char *how;
		std::function<void()> announce;
	};
	const Case cases[] = {
		{ "wake-up", [] { RunLoop::wakeUp(); } },
		{ "posted block", [] { MainQueue::async([] {}); } },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.how);
		std::atomic<bool> done = false;
		std::thread worker([&] {
			std::this_thread::sleep_for(std::chrono::milliseconds(30));
			done = true;
			c.announce();
		});
		const auto start = std::chrono::steady_clock::now();
		EXPECT_TRUE(RunLoop::runUntil([&] { return done.load(); }, 10));
		// runUntil() tests the predicate once more after the deadline, so a lost wake-up would
		// still return true, only after 10 seconds; the elapsed time tells the two apart.
		EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "not the deadline";
		worker.join();
	}
	EXPECT_FALSE(RunLoop::runUntil([] { return false; }, 0.05));
}

TEST(RunLoop, RunUntilSleepsUntilSomethingHappensOrTheDeadline)
{
	int tests = 0;
	const auto start = std::chrono::steady_clock::now();
	EXPECT_FALSE(RunLoop::runUntil(
		[&] {
			++tests;
			return false;
		},
		0.3));
	const auto waited = std::chrono::steady_clock::now() - start;
	EXPECT_GE(waited, std::chrono::milliseconds(300)) << "never early";
	EXPECT_LE(tests, 3) << "an idle wait tests its predicate at the start and at the deadline, not on a clock";

	// The second test of the predicate is the one a wake-up from another thread asks for.
	tests = 0;
	const auto wokenAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
	std::thread waker([wokenAt] {
		std::this_thread::sleep_until(wokenAt);
		RunLoop::wakeUp();
	});
	// The test before the first sleep makes the count 1, the one after the wake-up makes it 2. A
	// wake-up written before the wait begins stays in the eventfd's counter, so it is not lost.
	EXPECT_TRUE(RunLoop::runUntil([&] { return ++tests == 2; }, 10));
	EXPECT_GE(std::chrono::steady_clock::now(), wokenAt);
	waker.join();
}

TEST(SerialQueue, RunsBlocksOneAtATimeInOrder)
{
	std::vector<int> order;
	std::atomic<int> running = 0;
	bool overlapped = false;
	{
		SerialQueue queue("com.corvane.test");
		EXPECT_EQ(queue.label(), "com.corvane.test");
		for (int i = 0; i < 200; ++i) {
			queue.async([&, i] {
				if (running.fetch_add(1) != 0)
					overlapped = true;
				EXPECT_TRUE(queue.isCurrentThread());
				order.push_back(i);
				running.fetch_sub(1);
			});
		}
	} // the destructor runs what is queued
	ASSERT_EQ(order.size(), 200u);
	for (int i = 0; i < 200; ++i)
		EXPECT_EQ(order[i], i);
	EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, MayBeDestroyedFromItsOwnBlock)
{
	auto queue = std::make_shared<SerialQueue>("com.corvane.self");
	Semaphore finished;
	// The block owns a reference too, so when queue.reset() comes first, held.reset() runs the
	// destructor on the worker, which detaches itself instead of joining. The signal after it
	// shows that the block still runs on.
	queue->async([&finished, held = queue]() mutable {
		held.reset();
		finished.signal();
	});
	queue.reset();
	EXPECT_TRUE(finished.wait(10));
}

TEST(DispatchGroup, NotifiesOnTheQueueOnceEmpty)
{
	DispatchGroup group;
	std::atomic<int> done = 0;
	bool notified = false;
	for (int i = 0; i < 8; ++i) {
		// Entered here rather than in the block, so that notify() cannot find the group empty
		// while blocks have yet to start.
		group.enter();
		DispatchQueue::global().async([&] {
			++done;
			group.leave();
		});
	}
	group.notify(DispatchQueue::main(), [&] {
		EXPECT_TRUE(MainQueue::isCurrentThread());
		EXPECT_EQ(done.load(), 8);
		notified = true;
	});
	ASSERT_TRUE(RunLoop::runUntil([&] { return notified; }, 10));

	// An empty group notifies at once, but still later on the queue.
	bool immediate = false;
	group.notify(DispatchQueue::main(), [&] { immediate = true; });
	EXPECT_FALSE(immediate);
	EXPECT_TRUE(RunLoop::runUntil([&] { return immediate; }, 10));
	EXPECT_TRUE(group.wait(0));
}

TEST(DispatchGroupDeathTest, UnbalancedLeaveStops)
{
	EXPECT_DEATH(DispatchGroup().leave(), "unbalanced call to leave");
}

TEST(Semaphore, TimedWaitCountsSignals)
{
	Semaphore semaphore(1);
	// The initial count of 1 is taken without blocking, even with a timeout of 0; the next wait
	// finds 0 and gives up after 10 ms.
	EXPECT_TRUE(semaphore.wait(0));
	EXPECT_FALSE(semaphore.wait(0.01));
	std::thread([&] { semaphore.signal(); }).detach();
	EXPECT_TRUE(semaphore.wait(10));
}
