/*
 * Checks that a timer fires once, by the run loop or by hand, and is invalid afterwards. Scheduled
 * timers need the loop to be driven, so tests use runUntil() to await a firing and runFor() to
 * show that none comes. The blocks count into locals, which must outlive the timers.
 */
#include <KXBase/RunLoop.h>
#include <KXBase/Timer.h>

#include <gtest/gtest.h>

#include <chrono>

using namespace KXBase;

TEST(Timer, FiresOnceAfterItsIntervalAndIsGivenItself)
{
	int fired = 0;
	Timer *given = nullptr;
	const auto start = std::chrono::steady_clock::now();
	auto timer = Timer::scheduledTimer(0.05, [&](Timer &timer) {
		given = &timer;
		++fired;
	});
	EXPECT_TRUE(timer->isValid());
	ASSERT_TRUE(RunLoop::runUntil([&] { return fired == 1; }, 10));
	EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50)) << "never early";
	EXPECT_EQ(given, timer.get());
	EXPECT_FALSE(timer->isValid());
	// Twice the interval passes here, enough for a repeating timer to show itself.
	RunLoop::runFor(0.1);
	EXPECT_EQ(fired, 1) << "one-shot";
}

TEST(Timer, FireByHandWithoutScheduling)
{
	int fired = 0;
	// The long interval plays no part: the timer is never scheduled, and fire() runs the block
	// directly.
	auto timer = Timer::make(100, [&](Timer &) { ++fired; });
	timer->fire();
	EXPECT_EQ(fired, 1);
	EXPECT_FALSE(timer->isValid());
	timer->fire();
	EXPECT_EQ(fired, 1);
}

TEST(Timer, InvalidatedTimerNeverFires)
{
	int fired = 0;
	auto timer = Timer::scheduledTimer(0.02, [&](Timer &) { ++fired; });
	timer->invalidate();
	EXPECT_FALSE(timer->isValid());
	RunLoop::runFor(0.1);
	EXPECT_EQ(fired, 0);
	timer->schedule(); // an invalidated timer cannot come back
	RunLoop::runFor(0.05);
	EXPECT_EQ(fired, 0);
}

TEST(Timer, ScheduledTimerLivesWithoutItsOwner)
{
	int fired = 0;
	// The returned pointer is dropped at once, so the timer's reference to itself, taken in
	// schedule(), keeps it alive until it has fired.
	Timer::scheduledTimer(0.01, [&](Timer &) { ++fired; });
	EXPECT_TRUE(RunLoop::runUntil([&] { return fired == 1; }, 10));
}
