// Reads of a real failing device made several at once: each sector's answer is its own, and a
// medium that answers slowly is read one read at a time from then on.

#include "../operations/BadSectorDevice.h"
#include "TestSupport.h"

#include "framework/MemoryBlock.h"
#include "framework/QueuedReads.h"
#include "framework/Seams.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>
#include <unistd.h>

namespace {

constexpr int64_t kSector = 512;

// The first count sectors from first, each its own read, in an aligned room.
struct SectorReads {
    SectorReads(int64_t first, int64_t count)
        : room(size_t(count * kSector + 4096), true)
    {
        auto* base = room.Ptr(0, 1);
        const auto skip = (4096 - reinterpret_cast<uintptr_t>(base) % 4096) % 4096;
        for (int64_t s = 0; s < count; ++s)
            reads.push_back({(first + s) * kSector, base + skip + size_t(s * kSector), size_t(kSector), 0});
    }
    std::set<int64_t> Failed() const
    {
        std::set<int64_t> failed;
        for (const QueuedReads::Read& r : reads)
            if (r.error != 0)
                failed.insert(r.offset / kSector);
        return failed;
    }
    MemoryBlock room;
    std::vector<QueuedReads::Read> reads;
};

} // namespace

TEST(QueuedReads, EachSectorGetsItsOwnAnswerAndASlowAnswerMakesTheNextRoundASingleRead)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    TestSupport::TempDir dir;
    const auto image = dir / "backing.img";
    TestSupport::WriteFile(image, std::string(size_t(4) << 20, '\x5a'));
    // Bad sectors with readable neighbours on both sides, two bad neighbours, and a slow sector far off.
    BadSectorDevice device(dir, image, {"--bad=101:1", "--bad=104:2", "--bad=111:1", "--slow=6000:1:200"});
    ASSERT_FALSE(device.loop.empty()) << "the FUSE file could not be attached to a loop device";
    const int fd = ::open(device.loop.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        // Every round answered at once, however busy the machine is.
        int64_t clock = 0;
        Seams::SetClock([&clock] { return clock += 10; });
        QueuedReads queue(fd);
        EXPECT_EQ(queue.Depth(), 1);
        // Neighbouring sectors under way together would be joined into one read by the system.
        SectorReads sectors(96, 32);
        queue.ReadAll(sectors.reads);
        EXPECT_EQ(sectors.Failed(), (std::set<int64_t>{101, 104, 105, 111}));
        EXPECT_EQ(queue.Depth(), QueuedReads::kMostAtOnce) << "quick answers let more reads go at once";
        for (const QueuedReads::Read& r : sectors.reads) {
            if (r.error == 0) {
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.buffer), size_t(kSector)),
                          std::string(size_t(kSector), '\x5a'));
            }
        }

        Seams::SetClock(nullptr);
        SectorReads slow(6000, 1);
        queue.ReadAll(slow.reads);
        EXPECT_TRUE(slow.Failed().empty());
        EXPECT_EQ(queue.Depth(), 1) << "a slow answer makes the next round a single read";
        Seams::SetClock([&clock] { return clock += 10; });
        SectorReads after(200, 1);
        queue.ReadAll(after.reads);
        EXPECT_EQ(queue.Depth(), 2) << "quick answers let more reads go at once again";
    }
    ::close(fd);
}
