#include "framework/ui/MessageDialog.h"
#include "framework/RuntimeException.h"
#include "framework/Thread.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

TEST(Thread, TwoFibersInterleaveAtYields)
{
    std::string trace;
    Thread a([&] {
        for (int i = 0; i < 3; ++i) {
            trace += 'a';
            Thread::YieldNow();
        }
    });
    Thread b([&] {
        for (int i = 0; i < 3; ++i) {
            trace += 'b';
            Thread::YieldNow();
        }
    });
    a.Run();
    b.Run();
    ASSERT_TRUE(Thread::RunUntilIdle(5000));
    EXPECT_EQ(trace, "ababab");
    EXPECT_EQ(a.GetState(), Thread::State::NotRunning);
}

TEST(Thread, CriticalSectionHeldAcrossYieldBlocksSecondFiber)
{
    CriticalSection cs;
    std::string trace;
    Thread holder([&] {
        CriticalSectionLock lock(cs);
        trace += "h1";
        for (int i = 0; i < 3; ++i)
            Thread::YieldNow();
        trace += "h2";
    });
    Thread waiter([&] {
        CriticalSectionLock lock(cs);
        trace += "w";
    });
    holder.Run();
    waiter.Run();
    Thread::RunRound();
    // The main context goes on while the waiter waits.
    EXPECT_TRUE(cs.IsHeld());
    ASSERT_TRUE(Thread::RunUntilIdle(5000));
    EXPECT_EQ(trace, "h1h2w");
}

TEST(Thread, DestroyingARunningThreadUnwindsIt)
{
    bool unwound = false;
    {
        struct Flag {
            bool& f;
            ~Flag() { f = true; }
        };
        Thread t([&] {
            Flag flag{unwound};
            for (;;)
                Thread::YieldNow();
        });
        t.Run();
        Thread::RunRound();
        Thread::RunRound();
    }
    EXPECT_TRUE(unwound);
    EXPECT_EQ(Thread::LiveCount(), 0);
}

TEST(Thread, OtherFibersRunWhileAFiberWaitsForARealDialog)
{
    int steps = 0;
    bool done = false;
    Thread other([&] {
        while (!done) {
            ++steps;
            Thread::Sleep(5);
        }
    });
    int stepsWhenAnswered = -1;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box && steps > 3) {
            stepsWhenAnswered = steps;
            box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click() : box->buttons().front()->click();
        }
    });
    poll.start(20);
    Seams::DialogAnswer answer;
    answer.button = Seams::DialogAnswer::Button::Cancel;
    Thread asking([&] {
        Seams::DialogRequest request;
        request.message = "Go on?";
        answer = MessageDialog::Show(request);
        done = true;
    });
    other.Run();
    asking.Run();
    ASSERT_TRUE(Thread::RunUntilIdle(20000));
    EXPECT_GT(stepsWhenAnswered, 3);
    EXPECT_EQ(answer.button, Seams::DialogAnswer::Button::Action);
}

TEST(Thread, DestroyingAThreadThatWaitsForTheMainContextServesItsCall)
{
    // A fiber stopped while it waits for a call on the main context (a dialog, a report to a
    // window): the destructor runs the call, so the fiber can unwind instead of waiting forever.
    std::atomic<bool> destroyed{false};
    std::thread watchdog([&destroyed] {
        for (int i = 0; i < 300 && !destroyed; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!destroyed) {
            std::fprintf(stderr, "the thread's destructor did not return within 30 s\n");
            std::_Exit(3);
        }
    });
    bool called = false;
    {
        Thread t([&called] {
            Thread::RunOnMain([&called] { called = true; });
            for (;;)
                Thread::YieldNow();
        });
        t.Run();
        Thread::RunRound(); // the fiber queues its call and waits
        EXPECT_FALSE(called);
    }
    destroyed = true;
    watchdog.join();
    EXPECT_TRUE(called);
    EXPECT_EQ(Thread::LiveCount(), 0);
}

TEST(Thread, AFiberGoesOnAsSoonAsItsCallOnTheMainContextIsDone)
{
    // A report to a window from a scan's fiber waits for its call on the main context and nothing
    // longer: the pass of the scheduler that serves the call resumes the fiber.
    int calls = 0;
    bool after = false;
    Thread t([&] {
        Thread::RunOnMain([&calls] { ++calls; });
        after = true;
    });
    t.Run();
    Thread::RunRound(); // the fiber queues its call and waits
    ASSERT_EQ(calls, 0);
    Thread::YieldNow(); // serves the call, then runs a round
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(after) << "the fiber still slept after its call was done";
    EXPECT_TRUE(Thread::RunUntilIdle(10000));
}
