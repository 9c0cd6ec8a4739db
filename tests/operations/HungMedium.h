#pragma once
// The suite's FUSE file system in a folder of its own, as a medium that has stopped answering:
// every question of its file's attributes hangs (the file as given), every read of its first
// sector, or every write to it. And work run against it on a fiber inside a blocking scope, as the
// program's commands run theirs, with the checks that the events go on being served meanwhile.

#include "BadSectorDevice.h"
#include "TestSupport.h"
#include "framework/BlockingCall.h"
#include "framework/Thread.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

enum class Hang { Stats, Reads, Writes };

struct HungMedium {
    // The file empty for hung stats, 4 KiB of bytes for hung reads or writes; or the bytes given.
    explicit HungMedium(Hang hang = Hang::Stats)
        : HungMedium(hang, Bytes(hang))
    {
    }
    HungMedium(Hang hang, const std::string& bytes)
        : hang(hang)
        , device(dir, (TestSupport::WriteFile(dir / "medium.img", bytes), dir / "medium.img"), {Option(hang)},
                 BadSectorDevice::Attach::FileOnly)
    {
    }
    static std::string Bytes(Hang hang) { return hang == Hang::Stats ? std::string() : std::string(4096, 'j'); }
    static QString Option(Hang hang)
    {
        return hang == Hang::Stats ? "--slow-stat=60000" : hang == Hang::Reads ? "--slow=0:1:60000"
                                                                               : "--slow-write=0:1000000:60000";
    }
    size_t Started()
    {
        return device.SlowStatsStarted() + device.SlowReadsStarted() + device.SlowWritesStarted();
    }
    size_t Ended() { return device.SlowStatsEnded() + device.SlowReadsEnded() + device.SlowWritesEnded(); }
    const Hang hang;
    TestSupport::TempDir dir;
    BadSectorDevice device;
};

namespace HungMediumTest {

// Runs use on a fiber inside a scope that Abort gives up, once the medium hangs, and checks that
// the events are served while use waits for the medium. With untilAbort, Abort must end use before
// the medium answers; without (a write is waited for, whatever Abort says), use ends once the
// medium answers again. What use gave, which is false when it was given up.
inline bool Use(HungMedium& medium, const std::function<bool()>& use, bool untilAbort = true)
{
    const auto bound = std::chrono::seconds(15);
    bool used = true;
    [&] {
        ASSERT_TRUE(medium.device.Started()) << "the FUSE file system did not start";
        if (medium.hang == Hang::Stats) {
            medium.device.MakeStatSlow();
            ASSERT_TRUE(TestSupport::ServeUntil([&] { return medium.device.StatsAreSlow(); }, bound));
        }
        bool aborted = false, ended = false;
        Thread fiber([&] {
            BlockingCall::Scope offMainThread([&aborted] { return aborted; });
            used = use();
            ended = true;
        });
        fiber.Run();
        ASSERT_TRUE(TestSupport::ServeUntil([&] { return medium.Started() > 0 || ended; }, bound))
            << "the work did not reach the medium";
        bool served = false;
        QTimer::singleShot(0, [&served] { served = true; });
        EXPECT_TRUE(TestSupport::ServeUntil([&] { return served || medium.Ended() > 0; }, bound));
        EXPECT_EQ(medium.Ended(), 0u) << "the events waited for the medium";
        EXPECT_FALSE(ended);
        if (untilAbort) {
            aborted = true;
            EXPECT_TRUE(TestSupport::ServeUntil([&] { return ended || medium.Ended() > 0; }, bound));
            EXPECT_EQ(medium.Ended(), 0u) << "Abort waited for the medium";
        }
        medium.device.MakeFast();
        ASSERT_TRUE(TestSupport::ServeUntil([&] { return ended; }, bound));
    }();
    return used;
}

} // namespace HungMediumTest
