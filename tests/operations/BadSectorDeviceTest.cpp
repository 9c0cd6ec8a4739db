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

TEST(BadSectorDevice, CopyAndBlocksToFileReportExactlyTheUnreadableSectors)
{
    const std::string why = BadSectorDevice::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    TestSupport::TempDir dir;
    const auto image = dir / "backing.img";
    const std::string bytes = RandomBytes(8 << 20, 21);
    TestSupport::WriteFile(image, bytes);
    // Eight sectors; dd reads them one by one without the device's cache, as the program does.
    BadSectorDevice device(dir, image, {"--bad=3000:8"});
    ASSERT_FALSE(device.loop.empty()) << "the FUSE file could not be attached to a loop device";
    std::vector<int64_t> expected;
    for (int64_t b = 3000; b < 3008; ++b)
        expected.push_back(b);

    std::string ddOutput;
    DiskImages::RunTool({"dd", "if=" + device.loop, "of=/dev/null", "bs=512", "iflag=direct", "conv=noerror"}, &ddOutput);
    int ddErrors = 0;
    for (size_t at = ddOutput.find("Input/output error"); at != std::string::npos; at = ddOutput.find("Input/output error", at + 1))
        ++ddErrors;
    EXPECT_EQ(ddErrors, 8) << ddOutput;

    auto disk = std::make_shared<LocalDevice>(device.loop.substr(5));
    ASSERT_TRUE(disk->Open()) << disk->LastErrorMsg();
    auto source = std::make_shared<Container>(disk, 512);
    ASSERT_EQ(source->BlockCount(), 16384);

    struct Row {
        const char* name;
        bool toNewFile;
    } rows[] = {{"copy onto an image", false}, {"blocks to a new file", true}};
    for (const Row& r : rows) {
        std::vector<std::string> log;
        Seams::SetLogSink([&log](Seams::LogLevel, const std::string& text) { log.push_back(text); });
        const auto out = dir / "out.img";
        std::shared_ptr<Container> dest;
        std::string error;
        if (r.toNewFile) {
            dest = BlockOperations::CreateOutputFile(out, 512, *source, {}, error);
        } else {
            TestSupport::WriteFile(out, std::string(bytes.size(), '\0'));
            dest = OperationsTest::ImageContainer(out, 512, true);
        }
        ASSERT_TRUE(dest) << error;
        auto task = std::make_shared<BlockIteratorTask>(source, IntRange(0, source->BlockCount()), dest, nullptr, 0,
                                                        nullptr, false, true);
        task->Start();
        ASSERT_TRUE(Thread::RunUntilIdle(120000)) << r.name;
        EXPECT_EQ(ReadErrorBlocks(log), expected) << r.name;
        EXPECT_EQ(task->ErrorCount(), 8) << r.name;
        EXPECT_EQ(task->Message(), "Read Errors: 8 (last at 3007)") << r.name;
        dest->BaseDisk()->Close();
        std::string copied = TestSupport::ReadFile(out);
        copied.resize(bytes.size(), '\0');
        EXPECT_TRUE(copied.substr(0, 3000 * 512) == bytes.substr(0, 3000 * 512)) << r.name;
        EXPECT_TRUE(copied.substr(3008 * 512) == bytes.substr(3008 * 512)) << r.name;
        EXPECT_EQ(copied.substr(3000 * 512, 8 * 512), std::string(8 * 512, '\0')) << r.name << ": nothing written there";
        Seams::SetLogSink(nullptr);
    }
}

} // namespace
