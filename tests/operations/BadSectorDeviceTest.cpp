// Copy and blocks-to-file from a real block device with unreadable sectors: a loop device over a
// FUSE file whose reads fail on chosen sectors. Needs root, /dev/fuse and losetup.

#include "BadSectorDevice.h"
#include "DiskImages.h"
#include "OperationsTestSupport.h"
#include "TestSupport.h"

#include "framework/Seams.h"
#include "framework/Thread.h"
#include "localdisk/LocalDevice.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "operations/BlockIteratorTask.h"
#include "operations/BlockOperations.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>

namespace {

using OperationsTest::RandomBytes;

std::vector<int64_t> ReadErrorBlocks(const std::vector<std::string>& log)
{
    std::vector<int64_t> blocks;
    const std::regex line("^Read error at blk (\\d+): ");
    std::smatch m;
    for (const std::string& entry : log)
        if (std::regex_search(entry, m, line))
            blocks.push_back(std::stoll(m[1]));
    return blocks;
}

// Reads through the page cache fail a whole 4 KiB page, or a readahead window, for one bad sector
// in it; scattered sectors inside pages show whether only the truly unreadable ones are skipped.
TEST(BadSectorDevice, CopyAndBlocksToFileReportExactlyTheUnreadableSectorsAndKeepEveryOther)
{
    const std::string why = BadSectorDevice::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string bytes = RandomBytes(8 << 20, 21);
    struct Layout {
        const char* name;
        QStringList ranges;
        std::vector<int64_t> bad;
    } layouts[] = {
        {"eight sectors filling a page", {"--bad=3000:8"}, {3000, 3001, 3002, 3003, 3004, 3005, 3006, 3007}},
        {"seven sectors scattered over three pages",
         {"--bad=3001:1", "--bad=3003:2", "--bad=3010:1", "--bad=5005:3"},
         {3001, 3003, 3004, 3010, 5005, 5006, 5007}},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        TestSupport::TempDir dir;
        const auto image = dir / "backing.img";
        TestSupport::WriteFile(image, bytes);
        BadSectorDevice device(dir, image, layout.ranges);
        ASSERT_FALSE(device.loop.empty()) << "the FUSE file could not be attached to a loop device";
        ASSERT_EQ(device.SectorsDdCannotRead(bytes), layout.bad) << "dd iflag=direct finds other sectors";

        auto disk = std::make_shared<LocalDevice>(device.loop.substr(5));
        ASSERT_TRUE(disk->Open()) << disk->LastErrorMsg();
        auto source = std::make_shared<Container>(disk, 512);
        ASSERT_EQ(source->BlockCount(), 16384);

        struct Row {
            const char* name;
            bool toNewFile;
        } rows[] = {{"copy onto an image", false}, {"blocks to a new file", true}};
        for (const Row& r : rows) {
            SCOPED_TRACE(r.name);
            std::vector<std::string> log;
            Seams::SetLogSink([&log](Seams::LogLevel, const std::string& text) { log.push_back(text); });
            const auto out = dir / "out.img";
            std::shared_ptr<Container> dest;
            std::string error;
            if (r.toNewFile) {
                std::filesystem::remove(out);
                dest = BlockOperations::CreateOutputFile(out, 512, *source, {}, error);
            } else {
                TestSupport::WriteFile(out, std::string(bytes.size(), '\0'));
                dest = OperationsTest::ImageContainer(out, 512, true);
            }
            ASSERT_TRUE(dest) << error;
            auto task = std::make_shared<BlockIteratorTask>(source, IntRange(0, source->BlockCount()), dest, nullptr, 0,
                                                            nullptr, false, true);
            task->Start();
            ASSERT_TRUE(Thread::RunUntilIdle(120000));
            Seams::SetLogSink(nullptr);
            EXPECT_EQ(ReadErrorBlocks(log), layout.bad);
            EXPECT_EQ(task->ErrorCount(), int64_t(layout.bad.size()));
            EXPECT_EQ(task->Message(), "Read Errors: " + std::to_string(layout.bad.size()) + " (last at " +
                                           std::to_string(layout.bad.back()) + ")");
            dest->BaseDisk()->Close();
            std::string copied = TestSupport::ReadFile(out);
            copied.resize(bytes.size(), '\0');
            // Every readable sector arrived; the unreadable ones were not written (zeros stay).
            EXPECT_EQ(BadSectorDevice::DifferingSectors(copied, bytes), layout.bad);
            for (int64_t b : layout.bad)
                EXPECT_EQ(copied.substr(size_t(b) * 512, 512), std::string(512, '\0')) << "sector " << b;
        }
    }
}

} // namespace
