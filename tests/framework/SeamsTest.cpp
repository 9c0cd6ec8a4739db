// The command runner: a real command, with the program going on while it runs.
#include "TestSupport.h"
#include "framework/Seams.h"
#include "framework/Thread.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

TEST(CommandRunner, FibersAndTimersGoOnWhileACommandRuns)
{
    ASSERT_TRUE(TestSupport::HaveTool("sleep")) << "sleep is not installed";
    bool done = false;
    int turns = 0;
    Thread counter([&] {
        while (!done) {
            ++turns;
            Thread::Sleep(10);
        }
    });
    counter.Run();
    int shots = 0;
    QTimer timer;
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] { ++shots; });
    timer.start();

    const Seams::CommandResult result = Seams::RunCommand({"sleep", "0.3"});
    const int turnsDuring = turns;
    const int shotsDuring = shots;
    done = true;
    ASSERT_TRUE(Thread::RunUntilIdle(5000));
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_GT(turnsDuring, 1) << "the other fiber was stopped for the whole command";
    EXPECT_GT(shotsDuring, 0) << "the event loop was stopped for the whole command";
}

// A fiber that works 50 ms between yields: the command ends while it works, and the event pass
// after it hears of the end before the runner asks again.
TEST(CommandRunner, ReturnsWhenTheEventLoopHearsOfTheEndFirst)
{
    ASSERT_TRUE(TestSupport::HaveTool("sleep")) << "sleep is not installed";
    bool done = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    Thread busy([&] {
        while (!done) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
            while (std::chrono::steady_clock::now() < until) {
            }
            if (std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "RunCommand did not return 20 s after its command ended\n");
                std::abort();
            }
            Thread::YieldNow();
        }
    });
    busy.Run();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Seams::RunCommand({"sleep", "0.02"}).exitCode, 0);
    done = true;
    ASSERT_TRUE(Thread::RunUntilIdle(5000));
}

TEST(CommandRunner, OutputAndExitCodeOfACommand)
{
    const Seams::CommandResult result = Seams::RunCommand({"ls", "/nonexistent-dravik-path"});
    EXPECT_NE(result.exitCode, 0);
    EXPECT_NE(result.errorOutput.find("nonexistent-dravik-path"), std::string::npos);
}

// A wait given up (its fiber stopped, as a window's Cancel does) leaves the command running to its
// end: an unmount under way is not killed halfway, and stopping does not wait for it.
TEST(CommandRunner, ACommandWhoseWaitIsGivenUpIsLeftToEndOnItsOwn)
{
    ASSERT_TRUE(TestSupport::HaveTool("sh")) << "sh is not installed";
    TestSupport::TempDir dir;
    const std::string go = (dir / "go").string(), done = (dir / "done").string();
    bool started = false, returned = false;
    auto waiter = std::make_unique<Thread>([&] {
        started = true;
        Seams::RunCommand({"sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.05; done; touch \"$1\"", go, done});
        returned = true;
    });
    waiter->Run();
    while (!started)
        Thread::RunRound();
    Thread::RunRound(); // the command runs; its fiber waits for it
    waiter.reset();
    EXPECT_FALSE(returned);
    TestSupport::WriteFile(dir / "go", "");
    QElapsedTimer clock;
    clock.start();
    while (!std::filesystem::exists(done) && clock.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(std::filesystem::exists(done)) << "the command was killed when its wait was given up";
}
