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

TEST(NotificationCenter, RemovedObserversAreNotCalledEvenDuringAPost)
{
	NotificationCenter center;
	int secondCalls = 0;
	ObserverToken second;
	auto first = center.addObserver("n", nullptr, [&](const Notification &) { second.remove(); });
	second = center.addObserver("n", nullptr, [&](const Notification &) { ++secondCalls; });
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
	std::thread([&] { center.post("n"); }).join();
	EXPECT_EQ(calls, 0);
	ASSERT_TRUE(RunLoop::runUntil([&] { return calls == 1; }, 10));
	EXPECT_TRUE(onMain);
}
