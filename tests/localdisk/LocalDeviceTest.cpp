// Raw devices without real devices: the sysfs listing, the mount table and the unmount decision,
// names, geometry checks and the CD sector mapping, over fake sysfs and /proc trees and devices
// whose node is a file.
#include "../operations/BadSectorDevice.h"
#include "DeviceTestHelpers.h"
#include "TestSupport.h"
#include "framework/BlockingCall.h"
#include "framework/MemoryBlock.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "localdisk/LocalDisks.h"
#include "localdisk/LocalFile.h"
#include "localdisk/MountTable.h"
#include "localdisk/SysBlock.h"
#include "platform/MacIORegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using TestSupport::TempDir;

// Runs the disk listing, the mount table and the raw-device class against temporary folders. The
// seams redirect the sysfs and /proc roots, the unmount command and the dialog, and a
// FileBackedDevice opens an ordinary file in place of a node. A test lays out its tree and sets
// the roots before it calls the code that reads them. The tests of enabling writing share a
// fixture whose command runner edits the same mount table the device consults, so a faked unmount
// has a visible effect. Tests of hanging media run the blocked call on a Thread and serve it from
// the test until a counter or flag shows how far it got.
TEST(SysBlock, ListsWholeDisksOfTheKnownKindsInNaturalOrder)
{
    TempDir tmp;
    FakeSysfs sys(tmp / "sys");
    // Every name gets a device number, so whatever is missing from the result is left out for its
    // name or its loop state, not for want of a dev file.
    for (const char* name : {"sda", "sdb", "nvme0n1", "nvme0c0n1", "vda", "xvda", "mmcblk0", "mmcblk0boot0",
                             "mmcblk0rpmb", "sr0", "zram0", "ram0", "dm-0", "md0", "loop0", "loop1", "loop10", "loop2"})
        sys.Set(std::string(name) + "/dev", "1:1");
    sys.Set("sda/sda1/partition", "1");
    sys.Set("sdb1/partition", "1"); // a partition that shows up beside the disks
    sys.Set("loop10/loop/backing_file", "/images/a.img");
    sys.Set("loop2/loop/backing_file", "/images/b.img");
    sys.Set("loop1/loop/backing_file", ""); // detached
    Seams::SetSysfsRoot(tmp.Path() / "sys");

    std::ostringstream listed;
    for (const std::string& name : SysBlock::WholeDisks())
        listed << name << " ";
    // Natural order puts loop2 before loop10, where plain string order would do the opposite.
    // loop0 has no backing file entry and loop1 an empty one, and both count as detached.
    EXPECT_EQ(listed.str(), "loop2 loop10 mmcblk0 nvme0n1 sda sdb sr0 vda xvda ");
}

TEST(SysBlock, MembersOfADiskAreItAndItsPartitions)
{
    TempDir tmp;
    FakeSysfs sys(tmp / "sys");
    sys.Set("sda/dev", "8:0");
    sys.Set("sda/sda1/partition", "1");
    sys.Set("sda/sda1/dev", "8:1");
    sys.Set("sda/sda2/partition", "2");
    sys.Set("sda/sda2/dev", "8:2");
    sys.Set("sda/queue/dev", "junk"); // a folder without "partition" is no partition
    Seams::SetSysfsRoot(tmp.Path() / "sys");

    SysBlock::DiskMembers members = SysBlock::MembersOf("sda");
    // The order of the members is left open, so names and numbers are sorted separately before the
    // comparison. This gives up checking which number goes with which name.
    std::sort(members.names.begin(), members.names.end());
    std::sort(members.numbers.begin(), members.numbers.end());
    EXPECT_EQ(members.names, (std::vector<std::string>{"sda", "sda1", "sda2"}));
    EXPECT_EQ(members.numbers, (std::vector<std::string>{"8:0", "8:1", "8:2"}));
    // A name that is no listed kind (or a path trick) has no members.
    EXPECT_TRUE(SysBlock::MembersOf("../../etc").names.empty());
}

TEST(MountTable, ParsesMountinfoLines)
{
    // The rows carry none, one or two optional fields before the lone dash, so the file system
    // type cannot be found by counting columns from the left. The escapes \040 and \134 are octal
    // for a space and a backslash, while one cut short, such as \04, stays as written. A line
    // without the dash, or with nothing after the type, is refused.
    struct Row {
        const char* line;
        bool ok;
        // The rows fill this in the order device number, mount point, file system type, source.
        MountTable::Entry entry;
    } rows[] = {
        {"36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue", true,
         {"98:0", "/mnt/parent", "ext3", "/dev/root"}},
        {"30 21 8:1 / /media/my\\040stick rw - vfat /dev/sdb1 rw", true, {"8:1", "/media/my stick", "vfat", "/dev/sdb1"}},
        {"30 21 8:1 / /a\\134b rw shared:3 master:2 - vfat /dev/sdb1 rw", true, {"8:1", "/a\\b", "vfat", "/dev/sdb1"}},
        {"30 21 8:1 / /trailing\\04 rw - vfat /dev/sdb1 rw", true, {"8:1", "/trailing\\04", "vfat", "/dev/sdb1"}},
        {"30 21 8:1 / /mnt rw vfat /dev/sdb1 rw", false, {}},
        {"30 21 8:1 / /mnt rw - vfat", false, {}},
        {"", false, {}},
    };
    for (const Row& row : rows) {
        MountTable::Entry entry;
        EXPECT_EQ(MountTable::ParseLine(row.line, entry), row.ok) << row.line;
        // What a refused line leaves in the entry is not checked, so callers should look at the
        // result first.
        if (row.ok) {
            EXPECT_EQ(entry, row.entry) << row.line;
        }
    }
}

// A disk sda with two partitions, a disk sdaa whose names begin like sda's, and their mounts.
struct MountedDiskTree {
    // Declared first because the two members below are built from it; members are initialised in
    // this order and destroyed in reverse.
    TempDir tmp;
    FakeSysfs sys{tmp / "sys"};
    std::filesystem::path mountinfo = tmp / "proc" / "self" / "mountinfo";

    MountedDiskTree()
    {
        sys.Set("sda/dev", "8:0");
        sys.Set("sda/sda1/partition", "1");
        sys.Set("sda/sda1/dev", "8:1");
        sys.Set("sda/sda2/partition", "2");
        sys.Set("sda/sda2/dev", "8:2");
        // The name sdaa starts with sda, so matching by name prefix would wrongly count its
        // partition among those of sda.
        sys.Set("sdaa/dev", "65:160");
        sys.Set("sdaa/sdaa1/partition", "1");
        sys.Set("sdaa/sdaa1/dev", "65:161");
        std::filesystem::create_directories(mountinfo.parent_path());
        // Lines stand in mount order, oldest first. The inner directory lies inside /mnt/a and was
        // mounted later, so it has to be unmounted before /mnt/a can be. The root mount's disk,
        // sdb, has no folder in the fake sysfs.
        WriteTable({"21 1 8:16 / / rw - ext4 /dev/sdb rw",
                    "30 21 8:1 / /mnt/a rw shared:1 - vfat /dev/sda1 rw",
                    // btrfs shows an anonymous device number; its source names the partition.
                    "31 30 0:45 / /mnt/a/inner\\040dir rw - btrfs /dev/sda2 rw",
                    "32 21 65:161 / /mnt/other rw - ext4 /dev/sdaa1 rw"});
        Seams::SetSysfsRoot(sys.Root());
        Seams::SetProcRoot(tmp.Path() / "proc");
        // Enabling writing puts a journal file in the desktop folder, so this keeps the journals
        // of these tests inside the temporary folder.
        Seams::SetDesktopFolder(tmp.Path());
    }
    void WriteTable(const std::vector<std::string>& lines)
    {
        // Truncating replaces the whole table, and the stream closes on return, so the next reader
        // sees the complete new text.
        std::ofstream out(mountinfo, std::ios::trunc);
        for (const std::string& line : lines)
            out << line << "\n";
    }
    // Takes the mount at the mount point out of the table.
    void Unmount(const std::string& mountPoint)
    {
        std::ifstream in(mountinfo);
        std::vector<std::string> kept;
        for (std::string line; std::getline(in, line);) {
            MountTable::Entry entry;
            // The comparison uses the decoded mount point, so a caller passes "/mnt/a/inner dir"
            // with a real space. The kept lines are the raw text, with their escapes, and can be
            // written back unchanged. A line that does not parse is kept too.
            if (!MountTable::ParseLine(line, entry) || entry.mountPoint != mountPoint)
                kept.push_back(line);
        }
        // The reader is closed before the same file is truncated; by now the lines to keep are in
        // memory.
        in.close();
        WriteTable(kept);
    }
};

TEST(MountTable, MountsOfADiskNewestFirstAndNoneOfAnotherDisk)
{
    MountedDiskTree tree;
    std::vector<std::string> points;
    for (const auto& entry : MountTable::OnDisk(MountTable::Read(), SysBlock::MembersOf("sda")))
        points.push_back(entry.mountPoint);
    // The inner mount has the number 0:45, which is none of sda's numbers, so it is found through
    // its source /dev/sda2. It comes first because its line is the later one.
    EXPECT_EQ(points, (std::vector<std::string>{"/mnt/a/inner dir", "/mnt/a"}));
    EXPECT_EQ(MountTable::OnDisk(MountTable::Read(), SysBlock::MembersOf("sdaa")).size(), 1u);
    EXPECT_EQ(MountTable::OnDisk(MountTable::Read(), SysBlock::MembersOf("sdb")).size(), 1u); // by its node
    EXPECT_TRUE(MountTable::OnDisk(MountTable::Read(), SysBlock::MembersOf("sdc")).empty());
}

// The unmount decision of enabling writing, with the commands answered by the test.
class EnableWritingDecision : public ::testing::Test {
protected:
    MountedDiskTree tree;
    // Built from the tree's folder, so it has to stay declared after the tree.
    std::filesystem::path node = tree.tmp / "sda.img";
    std::vector<std::vector<std::string>> commands;
    std::vector<std::string> busy;        // mount points whose umount fails
    std::vector<std::string> lying;       // umount says 0 but the volume stays
    std::vector<Seams::DialogRequest> asked;
    // With Cancel as the default, a test that wants writing despite a mounted volume must set
    // another answer before it enables writing.
    Seams::DialogAnswer::Button answer = Seams::DialogAnswer::Button::Cancel;

    void SetUp() override
    {
        TestSupport::WriteFile(node, std::string(64 * 512, '\x5A'));
        // Plays the umount command, taking the last argument as the mount point. A busy point
        // gives a nonzero exit code and an error text and leaves the table alone; a point in
        // neither list disappears from the table. The command is recorded before it is decided, so
        // failed ones count as well.
        Seams::SetCommandRunner([this](const std::vector<std::string>& argv) {
            commands.push_back(argv);
            Seams::CommandResult result;
            const std::string& point = argv.back();
            if (std::find(busy.begin(), busy.end(), point) != busy.end()) {
                result.exitCode = 32;
                result.errorOutput = "umount: " + point + ": target is busy.";
                return result;
            }
            // For a lying point the exit code is 0 but the table keeps its line, so the device can
            // notice the volume only by reading the table again.
            if (std::find(lying.begin(), lying.end(), point) == lying.end())
                tree.Unmount(point);
            result.exitCode = 0;
            return result;
        });
        Seams::SetDialogResponder([this](const Seams::DialogRequest& request) {
            asked.push_back(request);
            Seams::DialogAnswer reply;
            reply.button = answer;
            return reply;
        });
        Seams::SetLogSink([](Seams::LogLevel, const std::string&) {});
    }
};

TEST_F(EnableWritingDecision, UnmountsTheDisksVolumesNewestFirstAndWritesJournaled)
{
    auto disk = std::make_shared<FileBackedDevice>("sda", node, 512); // the journal holds its disk weakly
    FileBackedDevice& device = *disk;
    ASSERT_TRUE(device.Open());
    EXPECT_FALSE(device.CanWrite());
    ASSERT_TRUE(device.EnableWriting()) << device.LastErrorMsg();
    // Two separate commands, inner mount first: /mnt/a would still be in use while another volume
    // is mounted inside it.
    EXPECT_EQ(commands, (std::vector<std::vector<std::string>>{{"umount", "/mnt/a/inner dir"}, {"umount", "/mnt/a"}}));
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(device.CanWrite());
    ASSERT_TRUE(device.Journal());

    MemoryBlock block(512);
    block.Fill(0xC3);
    // Offset 512 is the start of block 1, and the last argument asks for the old contents to be
    // journaled first. That is why the journal lists block 1 below.
    ASSERT_TRUE(device.WriteData(512, &block, 0, 512, true)) << device.LastErrorMsg();
    EXPECT_EQ(TestSupport::ReadFile(node).substr(512, 512), std::string(512, '\xC3'));
    EXPECT_EQ(JournalBlocks(device), (std::vector<int64_t>{-1, 1})); // the session marker, then block 1

    // Writable already: no command runs again.
    commands.clear();
    EXPECT_TRUE(device.EnableWriting());
    EXPECT_TRUE(commands.empty());
}

TEST_F(EnableWritingDecision, AVolumeThatStaysMountedIsNamedAndDecliningKeepsTheDiskReadOnly)
{
    // Both ways a volume can stay mounted must end in the same question and the same error. The
    // first round already takes the inner mount out of the table, so the second has just /mnt/a
    // left to unmount.
    for (bool lies : {false, true}) {
        SCOPED_TRACE(lies ? "umount claims success" : "umount fails");
        (lies ? lying : busy) = {"/mnt/a"};
        // The fixture lives through both rounds, so the earlier question has to go or the count
        // below would be two.
        asked.clear();
        FileBackedDevice device("sda", node, 512);
        ASSERT_TRUE(device.Open());
        EXPECT_FALSE(device.EnableWriting());
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].message, "Failed to lock out volume(s) on /dev/sda1 on /mnt/a - probably due to open files on it");
        EXPECT_EQ(asked[0].actionCaption, "Write Anyway");
        EXPECT_EQ(device.LastErrorMsg(), "Failed to unmount all volumes on the disk");
        EXPECT_FALSE(device.CanWrite());
        MemoryBlock block(512);
        EXPECT_TRUE(device.ReadData(0, 512, &block, 0)); // still open read-only
        busy.clear();
        lying.clear();
    }
}

// Cancel in the "Enabling Writing" window stops the thread that enables writing while an unmount
// command still runs: writing stays disabled, the disk says why and stays readable.
TEST_F(EnableWritingDecision, AStopWhileAVolumeIsUnmountedLeavesWritingDisabledAndSaysWhy)
{
    bool unmounting = false;
    Seams::SetCommandRunner([&](const std::vector<std::string>& argv) {
        commands.push_back(argv);
        // Tells the loop below that the command is under way; stopping the thread before this
        // would not test an interrupted unmount.
        unmounting = true;
        for (;;)
            Thread::Sleep(10); // a volume that takes its time
        // Never reached, but it gives the lambda the return type that the runner needs. The loop
        // above ends when the stop request unwinds out of the sleep.
        return Seams::CommandResult{};
    });
    auto disk = std::make_shared<FileBackedDevice>("sda", node, 512);
    FileBackedDevice& device = *disk;
    ASSERT_TRUE(device.Open());
    bool returned = false;
    auto enabling = std::make_unique<Thread>([&] {
        // As the window's thread asks: the journal's lookup and open on workers.
        BlockingCall::Scope offMainThread([] { return false; });
        device.EnableWriting();
        // Set only if the call comes back normally, so a value still false after the stop shows
        // that the call was unwound rather than finished.
        returned = true;
    });
    enabling->Run();
    while (!unmounting)
        Thread::RunRound();
    // Destroying the Thread is what asks it to stop. The locals it captured by reference are
    // declared earlier and so outlive it.
    enabling.reset();
    EXPECT_FALSE(returned);
    EXPECT_EQ(commands.size(), 1u);
    EXPECT_FALSE(device.CanWrite());
    EXPECT_EQ(device.LastErrorMsg(),
              "Enabling writing was cancelled before all volumes of the disk were unmounted; writing stays disabled");
    MemoryBlock block(512);
    EXPECT_TRUE(device.ReadData(0, 512, &block, 0)); // still open read-only
    // A stop is not a failed unmount, so the question about writing anyway must not appear.
    EXPECT_TRUE(asked.empty());
}

TEST_F(EnableWritingDecision, WriteAnywayEnablesWritingWithTheVolumeMounted)
{
    busy = {"/mnt/a"};
    // Action is the button captioned "Write Anyway" in the question.
    answer = Seams::DialogAnswer::Button::Action;
    FileBackedDevice device("sda", node, 512);
    ASSERT_TRUE(device.Open());
    EXPECT_TRUE(device.EnableWriting());
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_TRUE(device.CanWrite());
}

TEST_F(EnableWritingDecision, ADiskWithNothingMountedRunsNoCommand)
{
    FileBackedDevice device("sdaa", node, 512);
    // Takes away the one mount of sdaa. The device object exists already, which does not matter
    // because the table is consulted when writing is enabled.
    tree.Unmount("/mnt/other");
    ASSERT_TRUE(device.Open());
    EXPECT_TRUE(device.EnableWriting());
    EXPECT_TRUE(commands.empty());
}

// A device made writable is flushed as it closes; while a write of it hangs the flush waits with
// it, and the close (on the main thread, as when the program quits) leaves that wait to a worker
// instead of waiting for the medium.
TEST_F(EnableWritingDecision, ClosingAWritableDeviceWhoseWriteHangsDoesNotWaitForTheFlush)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    TempDir mediumDir;
    TestSupport::WriteFile(mediumDir / "medium.img", std::string(64 * 512, '\x5A'));
    BadSectorDevice medium(mediumDir, mediumDir / "medium.img", {"--slow-write=0:64:60000"},
                           BadSectorDevice::Attach::FileOnly);
    ASSERT_TRUE(medium.Started()) << "the FUSE file system did not start";
    // Ends a wait on the medium after a minute, so a close that does wait makes the test fail
    // instead of hanging it.
    medium.AnswerAfter(std::chrono::seconds(60));
    FileBackedDevice device("sdab", medium.File(), 512);
    tree.Unmount("/mnt/other");
    medium.AskedByTheTest([&] {
        ASSERT_TRUE(device.Open());
        ASSERT_TRUE(device.EnableWriting()) << device.LastErrorMsg();
    });
    // A fatal assertion inside the lambda returns from the lambda alone, so the test has to check
    // for it here before going on with a device that may not be open.
    if (HasFatalFailure())
        return;
    // A write given up while it hangs, as Abort gives it up: it stays with its worker.
    bool givenUp = false, ended = false;
    Thread writer([&] {
        // The scope asks this function while the call waits. Once givenUp is true, WriteData
        // returns to the thread although the medium still holds the write, and the second argument
        // extends this to writes.
        BlockingCall::Scope offMainThread([&givenUp] { return givenUp; }, BlockingCall::Scope::Writes::GivenUp);
        MemoryBlock block(512);
        block.Fill(0xC3);
        device.WriteData(512, &block, 0, 512, false);
        ended = true;
    });
    writer.Run();
    // The write must have reached the medium before it is given up; otherwise nothing would be
    // hanging when the device closes.
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return medium.SlowWritesStarted() > 0; }, std::chrono::seconds(20)));
    givenUp = true;
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return ended; }, std::chrono::seconds(20)));
    // The writer has returned but the medium has not finished, which is the state the close below
    // has to meet.
    ASSERT_EQ(medium.SlowWritesEnded(), 0u);

    device.Close();
    EXPECT_EQ(medium.SlowWritesEnded(), 0u) << "the close waited on the main thread for the medium";
    EXPECT_FALSE(device.CanWrite());
    // Releases the held write before the medium goes out of scope.
    medium.MakeFast();
}

// The node opens read-only only: for root a read-only file system, for others a file without
// write permission.
TEST_F(EnableWritingDecision, ANodeThatOpensOnlyReadOnlySaysSoAndStaysReadable)
{
    const fs::path folder = tree.tmp / "ro";
    fs::create_directories(folder);
    // Unmounts on each way out of the test, including an assertion that returns early, so the
    // temporary folder is not removed while a file system is mounted in it.
    struct Unmounter {
        fs::path folder;
        bool mounted = false;
        ~Unmounter()
        {
            if (mounted)
                TestSupport::Run({"umount", folder.string()});
        }
    } guard{folder};
    const bool& mounted = guard.mounted;
    // Permission bits do not stop root from opening a file for writing, so root needs a file
    // system that is itself read-only.
    if (TestSupport::IsRoot()) {
        if (TestSupport::Run({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", folder.string()}) != 0)
            GTEST_FAIL() << "a read-only file system cannot be made here";
        // Set after the mount has succeeded, so the guard does not try to unmount something that
        // was never mounted.
        guard.mounted = true;
    }
    const fs::path readOnlyNode = folder / "sda.img";
    // The file is written while the folder still accepts it; the remount or the permission change
    // below comes second for that reason.
    TestSupport::WriteFile(readOnlyNode, std::string(64 * 512, '\x5A'));
    if (mounted)
        TestSupport::Run({"mount", "-o", "remount,ro", folder.string()});
    else
        fs::permissions(readOnlyNode, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    auto device = std::make_shared<FileBackedDevice>("sdaa", readOnlyNode, 512);
    // With nothing of sdaa mounted, the unmount step has nothing to fail on, and the refusal below
    // comes from opening the node.
    tree.Unmount("/mnt/other");
    ASSERT_TRUE(device->Open());
    EXPECT_FALSE(device->EnableWriting());
    EXPECT_NE(device->LastErrorMsg().find("opens read-only"), std::string::npos) << device->LastErrorMsg();
    EXPECT_FALSE(device->CanWrite());
    MemoryBlock block(512);
    EXPECT_TRUE(device->ReadData(0, 512, &block, 0));
    // An open file would keep the file system busy, so the device is closed before the guard
    // unmounts it.
    device->Close();
}

TEST(LocalDevice, NamesComeFromTheKernelNameAndTheDiskRegistry)
{
    TempDir tmp;
    FakeSysfs sys(tmp / "sys");
    sys.Set("sdc/dev", "8:32");
    sys.Set("sdc/device/vendor", "ATA");
    sys.Set("sdc/device/model", "Quick Disk 2000");
    sys.Set("sdc/device/serial", "  QD-0042 ");
    Seams::SetSysfsRoot(sys.Root());
    // Disk properties are cached across calls. Discarding them here keeps out entries from an
    // earlier tree, and the same call at the end keeps this test's names from later ones.
    MacIORegistry::DiscardCachedDiskProperties();
    TestSupport::WriteFile(tmp / "node", std::string(4096, '\0'));

    FileBackedDevice device("sdc", tmp / "node", 512);
    ASSERT_TRUE(device.Open());
    // The vendor "ATA" does not become part of the product name, and the serial number below loses
    // the spaces around it.
    EXPECT_EQ(device.DeviceProductName(), "Quick Disk 2000");
    EXPECT_EQ(device.DeviceSerialNumber(), "QD-0042");
    EXPECT_EQ(device.LocalShortName(), "sdc");
    EXPECT_EQ(device.HostName(), "local");

    LocalDevice missing("sdzzz");
    EXPECT_EQ(missing.LocalName(), "/dev/sdzzz");
    EXPECT_EQ(missing.LocalShortName(), "sdzzz");
    EXPECT_FALSE(missing.Open());
    EXPECT_NE(missing.LastErrorMsg().find("/dev/sdzzz"), std::string::npos) << missing.LastErrorMsg();
    MacIORegistry::DiscardCachedDiskProperties();
}

TEST(LocalDevice, GeometryIsCheckedBeforeUse)
{
    TempDir tmp;
    Seams::SetSysfsRoot(tmp.Path());
    TestSupport::WriteFile(tmp / "node", std::string(4096, '\0'));
    struct Row {
        const char* name;
        int64_t blockSize;
        // Given just in the rows where the size decides: 0 and 100 bytes both hold no whole block
        // of 512. Such a medium fails to open without an error text.
        std::optional<int64_t> bytes;
        bool kernel, fail;
        const char* error; // part of the error text; "" for none
    } rows[] = {
        {"a regular file is no block device", 512, {}, true, false, "cannot be read"},
        {"the request fails", 512, {}, false, true, "cannot be read"},
        {"block size 0", 0, {}, false, false, "unusable geometry"},
        {"negative block size", -512, {}, false, false, "unusable geometry"},
        {"absurd block size", int64_t(1) << 30, {}, false, false, "unusable geometry"},
        {"no medium", 512, 0, false, false, ""},
        {"less than one block", 512, 100, false, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FileBackedDevice device("sdq", tmp / "node", row.blockSize);
        device.kernelGeometry = row.kernel;
        device.failInquiry = row.fail;
        device.totalBytes = row.bytes;
        EXPECT_FALSE(device.Open());
        EXPECT_NE(device.LastErrorMsg().find(row.error), std::string::npos) << device.LastErrorMsg();
        // Searching for an empty string succeeds in any text, so the check above proves nothing
        // for these rows and the message is compared exactly.
        if (!*row.error) {
            EXPECT_EQ(device.LastErrorMsg(), "");
        }
        MemoryBlock block(512);
        EXPECT_FALSE(device.ReadData(0, 512, &block, 0)); // closed
    }
}

TEST(LocalDevice, ASecondOpenFailsAndReadsAndWritesCheckTheirBuffers)
{
    TempDir tmp;
    Seams::SetSysfsRoot(tmp.Path());
    TestSupport::WriteFile(tmp / "node", std::string(4096, '\x11'));
    FileBackedDevice device("sdq", tmp / "node", 512);
    ASSERT_TRUE(device.Open());
    EXPECT_FALSE(device.Open());
    EXPECT_EQ(device.LastErrorMsg(), "Device is already open");
    // 4096 bytes at 512 bytes a block make 8 blocks, so offset 4096 below is the first byte past
    // the end.
    EXPECT_EQ(device.PhysBlockCount(), 8);
    EXPECT_EQ(device.PhysBlockSize(), 512);

    MemoryBlock block(512);
    EXPECT_FALSE(device.ReadData(4096, 512, &block, 0)); // past the end
    EXPECT_EQ(device.LastErrorMsg(), "read error (ofs 4096)");
    EXPECT_FALSE(device.WriteData(0, &block, 0, 512, false));
    EXPECT_EQ(device.LastErrorMsg(), "writing is not enabled");
}

// A medium of 2352-byte raw sectors: sync, header, 2048 user bytes, error-correction bytes.
std::string RawCDImage(int sectors, std::string& userData)
{
    std::string image;
    for (int s = 0; s < sectors; ++s) {
        // The filler stays in the header and error-correction bytes, so a read that takes in
        // anything outside the user data shows up in the comparison.
        std::string sector(size_t(LocalDevice::kRawCDSectorSize), char(0xEE));
        // The length is passed because the pattern begins with a zero byte, which would end it at
        // once as a C string.
        sector.replace(0, 12, "\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00", 12);
        std::string user(size_t(LocalDevice::kCDUserDataSize), '\0');
        // The sector number and i / 256 keep the pattern from repeating between neighbouring
        // sectors or every 256 bytes: in sector 0, byte 0 is 0 and byte 256 is 13 * 256 + 1, cut
        // to 1. A read from the wrong place therefore differs.
        for (size_t i = 0; i < user.size(); ++i)
            user[i] = char((s * 7 + i * 13 + i / 256) & 0xFF);
        sector.replace(size_t(LocalDevice::kCDUserDataOffset), user.size(), user);
        image += sector;
        // Appended, not assigned, so the caller must pass an empty string for offsets in it to
        // match offsets on the device.
        userData += user;
    }
    return image;
}

TEST(LocalDevice, RawCDSectorsArePresentedAsBlocksOfUserData)
{
    TempDir tmp;
    Seams::SetSysfsRoot(tmp.Path());
    std::string userData;
    TestSupport::WriteFile(tmp / "cd", RawCDImage(70, userData));
    FileBackedDevice device("sr0", tmp / "cd", 2352);
    ASSERT_TRUE(device.Open());
    // The device opens with 2352-byte sectors but reports 2048, so offsets and lengths from here
    // on count user bytes: 70 blocks, 143360 bytes.
    EXPECT_EQ(device.PhysBlockSize(), 2048);
    EXPECT_EQ(device.PhysBlockCount(), 70);
    EXPECT_FALSE(device.CanEnableWriting());

    // The ranges cover whole blocks, parts and long runs. Offset 2040 with 20 bytes takes 8 from
    // sector 0 and 12 from sector 1; offset 3000 with 66 * 2048 bytes starts inside sector 1 and
    // ends inside sector 67; the last range stops exactly at the final user byte.
    struct Read {
        int64_t offset;
        int32_t length;
    } reads[] = {{0, 2048}, {5 * 2048, 2048}, {100, 10}, {2040, 20}, {3000, 66 * 2048}, {0, 70 * 2048}, {69 * 2048 + 5, 2043}};
    for (const Read& r : reads) {
        MemoryBlock block(size_t(r.length));
        ASSERT_TRUE(device.ReadData(r.offset, r.length, &block, 0)) << r.offset << ": " << device.LastErrorMsg();
        EXPECT_EQ(block.ToString(), userData.substr(size_t(r.offset), size_t(r.length))) << r.offset;
    }
    MemoryBlock beyond(2048);
    EXPECT_FALSE(device.ReadData(70 * 2048, 2048, &beyond, 0));

    EXPECT_FALSE(device.EnableWriting());
    EXPECT_FALSE(device.LastErrorMsg().empty());
}

TEST(LocalDisks, WithoutDevicesThatOpenOnlyImageFilesAreListed)
{
    TempDir tmp;
    FakeSysfs sys(tmp / "sys");
    sys.Set("sdzzz/dev", "8:0"); // listed by sysfs, but there is no node to open
    Seams::SetSysfsRoot(sys.Root());
    TestSupport::WriteFile(tmp / "a.img", std::string(8192, '\0'));

    LocalDisks host;
    EXPECT_EQ(host.HostName(), "local");
    auto file = std::make_shared<LocalFile>(tmp / "a.img", false, 512);
    EXPECT_TRUE(host.AddFile(file));
    // A different object for the same path is refused, so it is the file's name that must be
    // unique, not the object.
    EXPECT_FALSE(host.AddFile(std::make_shared<LocalFile>(tmp / "a.img", false, 512)));
    EXPECT_FALSE(host.AddFile(std::make_shared<LocalFile>(tmp / "missing.img", false, 512)));
    std::vector<std::shared_ptr<DiskAccessor>> disks;
    host.FindDisks(disks);
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0], file);

    host.RemoveFile(file);
    // The vector still holds the file from the first call, so finding it empty shows that
    // FindDisks starts the list anew.
    host.FindDisks(disks);
    EXPECT_TRUE(disks.empty());
}

// A file's opening waits for its medium on a fiber while the same file is attached meanwhile: the
// later end of the opening finds its name taken, and the file is refused, not reported attached.
TEST(LocalDisks, AFileAttachedWhileAnotherOpeningOfItWaitsIsAttachedOnce)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    const auto bound = std::chrono::seconds(30);
    TempDir tmp;
    FakeSysfs sys(tmp / "sys");
    Seams::SetSysfsRoot(sys.Root());
    TestSupport::WriteFile(tmp / "medium.img", std::string(8192, 'm'));
    BadSectorDevice medium(tmp, tmp / "medium.img", {"--slow-stat=60000"}, BadSectorDevice::Attach::FileOnly);
    ASSERT_TRUE(medium.Started()) << "the FUSE file system did not start";
    medium.MakeStatSlow();
    // The slowness has to be in force before the file is opened, or the opening could finish
    // without waiting.
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return medium.StatsAreSlow(); }, bound));

    LocalDisks host;
    auto waiting = std::make_shared<LocalFile>(medium.File(), false, 512);
    // No value means the attaching has not returned yet, which differs from false, a refusal.
    std::optional<bool> waitingAttached;
    Thread opening([&] {
        BlockingCall::Scope offMainThread([] { return false; });
        waitingAttached = host.AddFile(waiting);
    });
    opening.Run();
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return medium.SlowStatsStarted() > 0; }, bound))
        << "the opening did not ask the medium";
    // The medium answers now, but the waiting opening goes on only once fibers are served again.
    medium.MakeFast();
    // Same path as the waiting file, so both compete for one name.
    auto quick = std::make_shared<LocalFile>(medium.File(), false, 512);
    // Attached at once, here, while the other opening waits.
    ASSERT_TRUE(medium.AskedByTheTest([&] { return host.AddFile(quick); }));
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return waitingAttached.has_value(); }, bound));
    EXPECT_FALSE(*waitingAttached) << "a second file of the name was reported attached";
    std::vector<std::shared_ptr<DiskAccessor>> disks;
    host.FindDisks(disks);
    ASSERT_EQ(disks.size(), 1u);
    // The file attached first keeps the name, although the other opening began earlier.
    EXPECT_EQ(disks[0], quick);
    MemoryBlock block(512);
    EXPECT_FALSE(waiting->ReadData(0, 512, &block, 0)) << "the refused file was left open";
    host.RemoveFile(quick);
}

TEST(LocalDisks, ContentInfoWithoutADiskHoldsTheDefaults)
{
    LocalDisks host;
    DiskContentInfo info = host.GetDiskContentInfo(nullptr);
    EXPECT_FALSE(info.iPod);
    EXPECT_EQ(info.partType, 0);
    EXPECT_TRUE(info.volumes.empty());
    EXPECT_EQ(info.blockSize, 0);
}

} // namespace
