// Raw devices on real loop devices made by the test from image files (root only; skipped with the
// reason elsewhere). Discovery runs over a sysfs tree that names only the test's own loop devices,
// so no other device of the machine is ever opened.
#include "DeviceTestHelpers.h"
#include "LoopDevice.h"
#include "TestSupport.h"
#include "framework/MemoryBlock.h"
#include "framework/Seams.h"
#include "localdisk/LocalDisks.h"
#include "localdisk/LocalFile.h"
#include "localdisk/MountTable.h"
#include "platform/MacIORegistry.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

namespace fs = std::filesystem;

namespace {

using TestSupport::LoopDevice;
using TestSupport::TempDir;

std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::string Pattern(size_t size)
{
    std::string bytes(size, '\0');
    uint32_t x = 0x12345678;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    return bytes;
}

bool WaitForNode(const std::string& node)
{
    for (int i = 0; i < 40 && !fs::exists(node); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fs::exists(node);
}

// Disk discovery sees the loop device, backed by the image, and no other disk.
void ShowOnlyLoop(FakeSysfs& sys, const LoopDevice& loop, const fs::path& image)
{
    sys.Set(loop.Name() + "/dev", Trimmed(TestSupport::ReadFile("/sys/block/" + loop.Name() + "/dev")));
    sys.Set(loop.Name() + "/loop/backing_file", image.string());
    Seams::SetSysfsRoot(sys.Root());
    MacIORegistry::DiscardCachedDiskProperties();
}

#define REQUIRE_LOOP_DEVICES() REQUIRE_AVAILABLE(LoopDevice::Unavailable())


#define ATTACH_OR_FAIL(loop)                                                               \
    do {                                                                                    \
        if ((loop).Node().empty())                                                          \
            GTEST_FAIL() << "no loop device over the image here: " << (loop).Why();        \
    } while (false)

TEST(LoopDevice, DiscoveryListsItWithItsSizeBeforeImageFilesAndForgetsItWhenGone)
{
    REQUIRE_LOOP_DEVICES();
    TempDir tmp;
    TestSupport::WriteFile(tmp / "disk.img", Pattern(4 << 20));
    TestSupport::WriteFile(tmp / "attached.img", std::string(8192, '\0'));
    LoopDevice loop(tmp / "disk.img", false);
    ATTACH_OR_FAIL(loop);
    FakeSysfs sys(tmp / "sys");
    ShowOnlyLoop(sys, loop, tmp / "disk.img");

    LocalDisks host;
    auto file = std::make_shared<LocalFile>(tmp / "attached.img", false, 512);
    ASSERT_TRUE(host.AddFile(file));
    std::vector<std::shared_ptr<DiskAccessor>> disks;
    host.FindDisks(disks);
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0]->LocalName(), loop.Node());
    EXPECT_EQ(disks[0]->LocalShortName(), loop.Name());
    EXPECT_EQ(disks[0]->PhysBlockCount() * disks[0]->PhysBlockSize(), 4 << 20);
    EXPECT_EQ(disks[1], file);

    std::shared_ptr<DiskAccessor> device = disks[0];
    disks.clear();
    host.FindDisks(disks);
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0], device); // the same object: its state and journal carry over
    EXPECT_EQ(device->LeftReason(), "");

    // Unplugged: every command on it ends (see BlockIteratorTask), and it writes nothing more.
    sys.Remove(loop.Name());
    host.FindDisks(disks);
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0], file);
    EXPECT_EQ(device->LeftReason(), loop.Name() + " was unplugged");
    EXPECT_EQ(file->LeftReason(), "");
    MacIORegistry::DiscardCachedDiskProperties();
}

TEST(LoopDevice, ReadingItEqualsReadingTheImage)
{
    REQUIRE_LOOP_DEVICES();
    TempDir tmp;
    const std::string image = Pattern(5 << 20);
    TestSupport::WriteFile(tmp / "disk.img", image);
    LoopDevice loop(tmp / "disk.img", false);
    ATTACH_OR_FAIL(loop);
    Seams::SetSysfsRoot(tmp.Path());

    auto device = std::make_shared<LocalDevice>(loop.Name());
    ASSERT_TRUE(device->Open()) << device->LastErrorMsg();
    ASSERT_EQ(device->PhysBlockCount() * device->PhysBlockSize(), int64_t(image.size()));
    const int32_t chunk = 1 << 20;
    MemoryBlock block(size_t(chunk) + 4096);
    for (int64_t offset = 0; offset < int64_t(image.size()); offset += chunk) {
        ASSERT_TRUE(device->ReadData(offset, chunk, &block, 0)) << device->LastErrorMsg();
        ASSERT_EQ(block.StringValue(0, size_t(chunk)), image.substr(size_t(offset), size_t(chunk))) << offset;
    }
    struct Read {
        int64_t offset;
        int32_t length;
    } reads[] = {{510, 10}, {256, 1024}, {1000, 70000}, {int64_t(image.size()) - 100, 100}};
    for (const Read& r : reads) {
        ASSERT_TRUE(device->ReadData(r.offset, r.length, &block, 7)) << r.offset;
        EXPECT_EQ(block.StringValue(7, size_t(r.length)), image.substr(size_t(r.offset), size_t(r.length))) << r.offset;
    }
    EXPECT_FALSE(device->ReadData(int64_t(image.size()), 512, &block, 0));
    EXPECT_FALSE(device->LastErrorMsg().empty());
}

// Whether a descriptor of this process, other than the one by which the test holds it, points to
// the loop device.
bool ThisProcessHolds(const LoopDevice& loop)
{
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        if (entry.path().filename() != std::to_string(loop.HeldBy()) &&
            fs::read_symlink(entry.path(), linkError) == loop.Node())
            return true;
    }
    return false;
}

// Runs the event loop until the condition holds, at most for the given time.
bool EventsUntil(const std::function<bool()>& condition, std::chrono::seconds most)
{
    const auto until = std::chrono::steady_clock::now() + most;
    while (!condition() && std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// The disks window keeps every disk it lists, but a disk nobody reads lets go of its node: a loop
// device detached meanwhile is freed at once, not kept for later; a disk read again opens its node
// again, and refuses it when it no longer holds the same medium.
TEST(LoopDevice, AnUnusedDiskLetsGoOfItsNodeAndOpensItAgainWhenRead)
{
    REQUIRE_LOOP_DEVICES();
    TempDir tmp;
    const std::string image = Pattern((3 << 20) + 7 * 512);
    TestSupport::WriteFile(tmp / "disk.img", image);
    LoopDevice loop(tmp / "disk.img", false);
    ATTACH_OR_FAIL(loop);
    FakeSysfs sys(tmp / "sys");
    ShowOnlyLoop(sys, loop, tmp / "disk.img");

    LocalDisks host;
    std::vector<std::shared_ptr<DiskAccessor>> disks;
    host.FindDisks(disks);
    ASSERT_EQ(disks.size(), 1u);
    const std::shared_ptr<DiskAccessor> device = disks[0];
    MemoryBlock block(4096);
    ASSERT_TRUE(device->ReadData(8192, 4096, &block, 0)) << device->LastErrorMsg();
    ASSERT_TRUE(EventsUntil([&] { return !ThisProcessHolds(loop); }, std::chrono::seconds(20)))
        << "the unused disk still holds " << loop.Node();

    ASSERT_TRUE(device->ReadData(1 << 20, 4096, &block, 0)) << device->LastErrorMsg();
    EXPECT_EQ(block.StringValue(0, 4096), image.substr(1 << 20, 4096));
    EXPECT_TRUE(ThisProcessHolds(loop));
    ASSERT_TRUE(EventsUntil([&] { return !ThisProcessHolds(loop); }, std::chrono::seconds(20)));

    const std::string backing = "/sys/block/" + loop.Name() + "/loop/backing_file";
    loop.Detach();
    // Other programs (a disk listing of another test, udev's probe) may hold the node a while too.
    EXPECT_TRUE(EventsUntil([&] { return !fs::exists(backing); }, std::chrono::seconds(20)))
        << "the loop device was only marked for removal";
    EXPECT_FALSE(device->ReadData(0, 4096, &block, 0));
    EXPECT_NE(device->LastErrorMsg().find("has changed since it was opened"), std::string::npos) << device->LastErrorMsg();
    MacIORegistry::DiscardCachedDiskProperties();
}

TEST(LoopDevice, EnablingWritingUnmountsItsMountedPartitionAndWritesJournaled)
{
    REQUIRE_LOOP_DEVICES();
    REQUIRE_TOOLS("sfdisk", "mke2fs", "mount", "umount");
    TempDir tmp;
    const fs::path imageFile = tmp / "disk.img";
    TestSupport::WriteFile(imageFile, std::string(16 << 20, '\0'));
    ASSERT_EQ(TestSupport::RunWithInput({"sfdisk", "-q", imageFile.string()}, [&] {
        TestSupport::WriteFile(tmp / "layout", "start=2048, type=83\n");
        return tmp / "layout";
    }()), 0);
    LoopDevice loop(imageFile, true);
    ATTACH_OR_FAIL(loop);
    Seams::SetSysfsRoot(TestSupport::SysfsShowingOnly(tmp / "sys", {&loop}));
    // Where the kernel does not scan loop devices for partitions, the volume fills the whole disk.
    std::string volume = loop.Node() + "p1";
    if (!WaitForNode(volume)) {
        std::cout << "[   NOTE   ] " << volume << " did not appear; the whole loop device is the volume\n";
        volume = loop.Node();
    }
    ASSERT_EQ(TestSupport::Run({"mke2fs", "-q", "-F", "-t", "ext2", volume}), 0);
    const fs::path mountPoint = tmp / "mnt";
    if (!loop.Mount(volume, mountPoint))
        GTEST_FAIL() << "mounting is not possible here";
    auto mounted = [&] {
        for (const MountTable::Entry& entry : MountTable::Read())
            if (entry.mountPoint == mountPoint.string())
                return true;
        return false;
    };
    ASSERT_TRUE(mounted());

    Seams::SetDesktopFolder(tmp.Path());
    std::vector<std::string> asked, log;
    Seams::SetDialogResponder([&](const Seams::DialogRequest& request) {
        asked.push_back(request.message);
        return Seams::DialogAnswer{Seams::DialogAnswer::Button::Cancel, {}};
    });
    Seams::SetLogSink([&](Seams::LogLevel, const std::string& text) { log.push_back(text); });

    auto device = std::make_shared<LocalDevice>(loop.Name());
    ASSERT_TRUE(device->Open()) << device->LastErrorMsg();
    ASSERT_TRUE(device->EnableWriting()) << device->LastErrorMsg();
    EXPECT_TRUE(asked.empty());
    EXPECT_FALSE(mounted());
    EXPECT_NE(std::find(log.begin(), log.end(), "unmount " + mountPoint.string() + ": result 0, "), log.end());

    // Block 10 lies before the partition (or, on the whole-disk volume, in its unmounted first block group).
    MemoryBlock block(512);
    block.Fill(0xA5);
    ASSERT_TRUE(device->WriteData(10 * 512, &block, 0, 512, true)) << device->LastErrorMsg();
    EXPECT_EQ(JournalBlocks(*device), (std::vector<int64_t>{-1, 10}));
    device->Close();
    EXPECT_EQ(TestSupport::ReadFile(imageFile).substr(10 * 512, 512), std::string(512, '\xA5'));
}

TEST(LoopDevice, EjectIsAttemptedAndItsResultReported)
{
    REQUIRE_LOOP_DEVICES();
    REQUIRE_TOOLS("eject");
    TempDir tmp;
    TestSupport::WriteFile(tmp / "disk.img", Pattern(1 << 20));
    LoopDevice loop(tmp / "disk.img", false);
    ATTACH_OR_FAIL(loop);
    Seams::SetSysfsRoot(tmp.Path());
    std::vector<std::string> log;
    Seams::SetLogSink([&](Seams::LogLevel, const std::string& text) { log.push_back(text); });

    auto device = std::make_shared<LocalDevice>(loop.Name());
    ASSERT_TRUE(device->Open());
    const bool ejected = device->Eject();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().rfind("eject response: ", 0), 0u);
    RecordProperty("ejected", ejected ? "yes" : "no");
    MemoryBlock block(512);
    EXPECT_FALSE(device->ReadData(0, 512, &block, 0)); // closed either way
}

} // namespace
