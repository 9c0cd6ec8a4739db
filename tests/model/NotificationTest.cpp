/*
 * Checks how a NotificationQueue delivers to its receivers and how subscriptions end. A Recorder
 * logs each (id, value) pair it is given and can then run a hook, which lets a test subscribe,
 * release, destroy, throw or start threads in the middle of a delivery. The handle from
 * AddListener controls the subscription: releasing or destroying it ends delivery. The last test
 * also runs the cooperative scheduler to see when threads started by a subscriber get their turn.
 */
#include "framework/RuntimeException.h"
#include "framework/Thread.h"
#include "model/AutoReleaser.h"
#include "model/NotificationObj.h"
#include "model/NotificationQueue.h"
#include "model/NotificationReceiver.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Recorder : NotificationReceiver {
    std::vector<std::pair<int32_t, int>> got;
    std::function<void(int32_t)> onNotify;
    void Notify(int32_t id, const std::any& info) override
    {
        // Recorded before the hook runs, so the entry stays even if the hook throws. The payload
        // must be exactly an int, or any_cast throws.
        got.emplace_back(id, std::any_cast<int>(info));
        // Calling an empty std::function would throw, and most tests set no hook.
        if (onNotify)
            onNotify(id);
    }
};

} // namespace

TEST(Notifications, DeliveryOrderAndEnding)
{
    NotificationQueue queue;
    queue.NotifyAll(std::any(1)); // no subscriptions: nothing happens
    EXPECT_TRUE(queue.Empty());

    Recorder r;
    NotificationHandle h0 = queue.AddListener(r, 0, "first");
    NotificationHandle h1 = queue.AddListener(r, 1, "second");
    EXPECT_FALSE(queue.Empty());
    queue.NotifyAll(std::any(7));
    EXPECT_EQ(r.got, (std::vector<std::pair<int32_t, int>>{{0, 7}, {1, 7}}));

    h0.ReleaseNow();
    // A second release must change nothing: the other subscription still gets 8 below.
    h0.ReleaseNow();
    r.got.clear();
    queue.NotifyAll(std::any(8));
    EXPECT_EQ(r.got, (std::vector<std::pair<int32_t, int>>{{1, 8}}));
    {
        // The move hands the subscription to a handle that dies at the end of this scope, which
        // ends it and leaves the queue empty.
        NotificationHandle moved = std::move(h1);
    }
    EXPECT_TRUE(queue.Empty());
    r.got.clear();
    queue.NotifyAll(std::any(9));
    EXPECT_TRUE(r.got.empty());
}

TEST(Notifications, SubscriptionMadeDuringDeliveryStartsWithTheNext)
{
    NotificationQueue queue;
    Recorder first;
    Recorder late;
    // Declared last, so the handles are destroyed before the recorders and the queue they refer
    // to.
    std::vector<NotificationHandle> handles;
    first.onNotify = [&](int32_t) {
        // Adds the late subscription once: handles holds one entry during the first notice and two
        // during the second.
        if (handles.size() == 1)
            handles.push_back(queue.AddListener(late, 5, "late"));
    };
    handles.push_back(queue.AddListener(first, 1, "first"));
    queue.NotifyAll(std::any(1));
    EXPECT_TRUE(late.got.empty());
    queue.NotifyAll(std::any(2));
    EXPECT_EQ(late.got, (std::vector<std::pair<int32_t, int>>{{5, 2}}));
}

TEST(Notifications, SubscriberEndedOrGoneDuringDeliveryIsSkipped)
{
    NotificationQueue queue;
    Recorder first;
    auto second = std::make_unique<Recorder>();
    NotificationHandle h2;
    first.onNotify = [&](int32_t) { second.reset(); };
    NotificationHandle h1 = queue.AddListener(first, 1, "first");
    h2 = queue.AddListener(*second, 2, "second");
    queue.NotifyAll(std::any(3)); // the second receiver is destroyed before its turn
    // Getting here shows that delivery passed over the destroyed receiver, although h2 still holds
    // its subscription.
    EXPECT_EQ(first.got.size(), 1u);

    Recorder third;
    NotificationHandle h3 = queue.AddListener(third, 3, "third");
    // Here the receiver stays alive and only its subscription ends, before its turn in the same
    // delivery.
    first.onNotify = [&](int32_t) { h3.ReleaseNow(); };
    queue.NotifyAll(std::any(4));
    EXPECT_TRUE(third.got.empty());
}

TEST(Notifications, WeakReferencesBothWays)
{
    auto receiver = std::make_shared<Recorder>();
    std::weak_ptr<Recorder> watch = receiver;
    auto queue = std::make_unique<NotificationQueue>();
    NotificationHandle h = queue->AddListener(*receiver, 0, "r");
    // Drops the only strong reference, so the next notice meets a subscription whose receiver is
    // gone.
    receiver.reset();
    EXPECT_TRUE(watch.expired()); // the subscription does not keep it alive
    queue->NotifyAll(std::any(1));

    // A handle that outlives its queue still ends cleanly.
    Recorder r;
    NotificationHandle late = queue->AddListener(r, 0, "r");
    queue.reset();
    late.ReleaseNow();
    EXPECT_FALSE(late.Holds());

    AutoReleaser none(nullptr);
    none.ReleaseNow();
    EXPECT_FALSE(none.Holds());
}

TEST(Notifications, ReleaseRemovesOnceAndClearsTheSubscription)
{
    NotificationQueue queue;
    Recorder r;
    struct Counting : Releasable {
        int count = 0;
        void Release() override { ++count; }
    };
    auto counting = std::make_shared<Counting>();
    {
        AutoReleaser guard(counting);
        // Released by hand here and then by the guard's destructor; the count of 1 shows that the
        // second does nothing.
        guard.ReleaseNow();
    }
    EXPECT_EQ(counting->count, 1);

    auto obj = std::make_shared<NotificationObj>(queue, r, 4, "direct");
    EXPECT_EQ(obj->Receiver(), &r);
    // Release is called on the subscription object itself, without a handle, and must make it
    // forget its receiver.
    obj->Release();
    EXPECT_EQ(obj->Receiver(), nullptr);
    queue.RemoveListener(nullptr);
}

TEST(Notifications, ExceptionInNotifyEndsDeliveryAndReachesPoster)
{
    NotificationQueue queue;
    Recorder thrower;
    Recorder after;
    thrower.onNotify = [](int32_t) { throw RuntimeException("boom"); };
    NotificationHandle h1 = queue.AddListener(thrower, 1, "thrower");
    NotificationHandle h2 = queue.AddListener(after, 2, "after");
    EXPECT_THROW(queue.NotifyAll(std::any(1)), RuntimeException);
    // Subscribers are served in the order they were added, so the throw from the first keeps the
    // second from being reached.
    EXPECT_TRUE(after.got.empty());
}

// A notice posted on the main context runs its subscribers and nothing else: a cooperative thread
// that a subscriber starts (a row read again from a peer) runs once the poster has gone on, and a
// thread posting one lets the others run between its subscribers.
TEST(Notifications, OnTheMainContextNothingElseRunsInsideTheNotice)
{
    NotificationQueue queue;
    Recorder r;
    std::vector<std::string> ran;
    std::vector<std::unique_ptr<Thread>> started;
    r.onNotify = [&](int32_t id) {
        // The id is captured by value because the thread runs after this callback has returned;
        // started keeps the Thread objects alive until then.
        started.push_back(std::make_unique<Thread>([&ran, id] { ran.push_back("thread " + std::to_string(id)); }));
        started.back()->Run();
    };
    NotificationHandle h0 = queue.AddListener(r, 0, "first");
    NotificationHandle h1 = queue.AddListener(r, 1, "second");
    queue.NotifyAll(std::any(1));
    // Added before the scheduler is run, so it comes first only if NotifyAll let no started thread
    // in.
    ran.push_back("posted");
    ASSERT_TRUE(Thread::RunUntilIdle(10000));
    EXPECT_EQ(ran, (std::vector<std::string>{"posted", "thread 0", "thread 1"}));

    ran.clear();
    Thread poster([&] {
        queue.NotifyAll(std::any(2));
        ran.push_back("posted");
    });
    poster.Run();
    ASSERT_TRUE(Thread::RunUntilIdle(10000));
    // Only the front entry is checked. Had the poster delivered the whole notice without yielding,
    // "posted" would stand there instead.
    EXPECT_EQ(ran.front(), "thread 0") << "the thread started by the notice waited for all of it";
}
