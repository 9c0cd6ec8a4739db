// Work on a fiber while the main context waits serving the user, and what follows it: run as soon
// as the work has ended, also while an event loop nested above the waiting frame (a note) holds it.
#include "framework/ServedWork.h"
#include "framework/Thread.h"
#include "TestSupport.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <optional>

TEST(ServedWork, WhatFollowsRunsAtOnceWhileANestedLoopHoldsTheWaitingFrameAndOnlyOnce)
{
    int followed = 0;
    std::optional<int> followedWhileNested;
    // A note's event loop, nested above the waiting frame once the wait has begun.
    QTimer::singleShot(10, [&] {
        TestSupport::ServeUntil([&] { return followed > 0; }, std::chrono::seconds(10));
        followedWhileNested = followed;
    });
    const bool ran = ServedWork::Run([] { Thread::Sleep(200); }, [] { return false; }, [&] { ++followed; });
    EXPECT_TRUE(ran);
    ASSERT_TRUE(followedWhileNested.has_value()) << "the nested loop did not run during the wait";
    EXPECT_EQ(*followedWhileNested, 1) << "what follows the work waited for the nested loop to end";
    Thread::RunUntilIdle(1000);
    EXPECT_EQ(followed, 1);
}

TEST(ServedWork, WorkGivenUpHasNothingFollowIt)
{
    bool followed = false;
    bool giveUp = false;
    QTimer::singleShot(20, [&] { giveUp = true; });
    const bool ran = ServedWork::Run([] { Thread::Sleep(60000); }, [&] { return giveUp; }, [&] { followed = true; });
    Thread::RunUntilIdle(1000);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(followed);
}
