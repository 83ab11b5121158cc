/*
 * Checks how notifications are delivered, filtered and read back. Posts from the main thread call
 * observers before post() returns, while posts from another thread wait for the run loop.
 * Observers stay registered as long as their tokens live, so tests keep tokens in locals even when
 * they never use them again.
 */
#include <KXBase/MainQueue.h>
#include <KXBase/NotificationCenter.h>
#include <KXBase/RunLoop.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace KXBase;

TEST(NotificationCenter, MainThreadPostIsSynchronousInRegistrationOrder)
{
	NotificationCenter center;
	std::vector<int> calls;
	auto first = center.addObserver("n", nullptr, [&](const Notification &) { calls.push_back(1); });
	auto second = center.addObserver("n", nullptr, [&](const Notification &) { calls.push_back(2); });
	auto other = center.addObserver("other", nullptr, [&](const Notification &) { calls.push_back(9); });
	center.post("n");
	EXPECT_EQ(calls, (std::vector<int>{ 1, 2 }));
}

TEST(NotificationCenter, ObjectFilterUsesIdentityAndUserInfoComesThrough)
{
	NotificationCenter center;
	// The two objects hold equal values at different addresses, so a filter that compared values
	// would let both posts through.
	auto a = std::make_shared<int>(1), b = std::make_shared<int>(1);
	std::vector<std::shared_ptr<int>> seen;
	int value = 0;
	auto onlyA = center.addObserver("n", a.get(), [&](const Notification &n) {
		seen.push_back(n.object<int>());
		if (auto *v = n.userInfoValue<int>("key"))
			value = *v;
	});
	center.post("n", b);
	center.post("n", a, Notification::UserInfo{ { "key", 42 } });
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0], a);
	EXPECT_EQ(value, 42);
}

namespace {

struct Device {
	virtual ~Device() = default;
	int serial = 1;
};
struct Observable {
	virtual ~Observable() = default;
	int observers = 2;
};
// A second base puts Observable at an offset, so a wrong cast would show as a wrong value.
struct Microscope : Device, Observable {
	int zoom = 3;
};
// Shares the Device base but is not a Microscope, so asking for it must give null rather than a
// blind downcast.
struct Stage : Device {};
// Has no virtual functions, so it covers objects without runtime type information of their own.
struct Plain {
	int value = 4;
};

} // namespace

// An observer reads the object as the class it needs, whichever class the poster used: the
// device center posts a device as its base class, a device kind posts itself as its own class.
TEST(NotificationCenter, ObjectComesBackAsAnyClassItReallyIs)
{
	auto microscope = std::make_shared<Microscope>();
	const std::shared_ptr<Device> asBase = microscope;
	const std::shared_ptr<Observable> asSecondBase = microscope;
	// The same object is posted under three static types. Each must come back as its full class
	// and as either base, with the pointer adjusted: a wrong offset would not read 2 from
	// observers.
	for (const Notification &n : { Notification("n", microscope), Notification("n", asBase),
				       Notification("n", asSecondBase) }) {
		EXPECT_EQ(n.object<Microscope>(), microscope);
		EXPECT_EQ(n.object<Device>(), asBase);
		ASSERT_EQ(n.object<Observable>(), asSecondBase);
		EXPECT_EQ(n.object<Observable>()->observers, 2);
		EXPECT_EQ(n.object<const Microscope>(), microscope);
		EXPECT_EQ(n.object<Stage>(), nullptr) << "not what it is";
		EXPECT_EQ(n.object<Plain>(), nullptr);
	}
	EXPECT_EQ(Notification("n", asBase).objectIdentity(), asBase.get()) << "identity as posted";

	auto plain = std::make_shared<Plain>();
	EXPECT_EQ(Notification("n", plain).object<Plain>(), plain);
	EXPECT_EQ(Notification("n", plain).object<Device>(), nullptr);
	// Posted as const, the object can be read as a const base but not as a mutable class.
	const std::shared_ptr<const Microscope> constant = microscope;
	EXPECT_EQ(Notification("n", constant).object<Microscope>(), nullptr) << "const stays const";
	EXPECT_EQ(Notification("n", constant).object<const Device>(), asBase);
	EXPECT_EQ(Notification("n").object<Device>(), nullptr);
	// A typed but null pointer reads back as null, just like a notification with no object.
	EXPECT_EQ(Notification("n", std::shared_ptr<Device>()).object<Device>(), nullptr);
}

TEST(NotificationCenter, RemovedObserversAreNotCalledEvenDuringAPost)
{
	NotificationCenter center;
	int secondCalls = 0;
	// Declared before the first observer because that callback captures it by reference; it gets
	// its registration two statements later.
	ObserverToken second;
	auto first = center.addObserver("n", nullptr, [&](const Notification &) { second.remove(); });
	second = center.addObserver("n", nullptr, [&](const Notification &) { ++secondCalls; });
	// The first callback removes the second observer while the post is under way, before its turn
	// comes.
	center.post("n");
	EXPECT_EQ(secondCalls, 0);
	{
		auto scoped = center.addObserver("n", nullptr, [&](const Notification &) { ++secondCalls; });
	}
	center.post("n");
	EXPECT_EQ(secondCalls, 0) << "a destroyed token removes its observer";
}

TEST(NotificationCenter, PostFromAnotherThreadArrivesOnTheMainQueue)
{
	NotificationCenter center;
	bool onMain = false;
	int calls = 0;
	auto token = center.addObserver("n", nullptr, [&](const Notification &) {
		onMain = MainQueue::isCurrentThread();
		++calls;
	});
	// The posting thread has finished by the time calls is checked, so the 0 shows that delivery
	// waits for the main queue. The callback runs on this thread, so the counters need no lock.
	std::thread([&] { center.post("n"); }).join();
	EXPECT_EQ(calls, 0);
	ASSERT_TRUE(RunLoop::runUntil([&] { return calls == 1; }, 10));
	EXPECT_TRUE(onMain);
}
