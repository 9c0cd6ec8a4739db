/*
 * Checks the global helpers that name disks for people and for files, and the one that asks for
 * write access. Names are built from the host, the device path and the short name, and a container
 * is named after the disk beneath it. Enabling runs in steps: a disk that can already be written
 * needs nothing, otherwise an optional question comes first, then the attempt. Success posts a
 * change notice for the whole disk, and failure shows a second dialog. A recorder stands in for
 * the dialogs, and a listener on the change queue collects the notices.
 */
#include "model/GlobalsDisks.h"
#include "framework/Seams.h"
#include "model/BlockPartition.h"
#include "model/ChunkChangeInfo.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "model/NotificationQueue.h"
#include "model/NotificationReceiver.h"
#include "DialogRecorder.h"
#include "FakeDisk.h"

#include <gtest/gtest.h>

namespace {

// Reporting itself as not local is all that makes this disk count as remote; storage and calls are
// those of the fake disk.
class PeerDisk : public FakeDisk {
public:
    using FakeDisk::FakeDisk;
    bool IsLocal() const override { return false; }
};

// Refuses each attempt to enable writing and counts it, so a test can check that there was no
// second try. The reason it gives can be set from outside.
class StubbornDisk : public FakeDisk {
public:
    using FakeDisk::FakeDisk;
    std::string reason;
    int attempts = 0;
    bool EnableWriting() override
    {
        ++attempts;
        return false;
    }
    std::string LastErrorMsg() override { return reason; }
};

struct Notices : NotificationReceiver {
    std::vector<ChunkChangeInfo> seen;
    NotificationHandle handle;
    // Listens on the queue directly, without a buffer between, so the payload is the
    // ChunkChangeInfo itself and not a DataCache pointer. The handle is kept for as long as this
    // object lives.
    Notices() { handle = DataCache::ChunkChanged()->AddListener(*this, 1, "test"); }
    void Notify(int32_t, const std::any& info) override { seen.push_back(std::any_cast<ChunkChangeInfo>(info)); }
};

TEST(GlobalsDisksTest, NamesOfDisksAndContainers)
{
    auto device = FakeDisk::Make(512, 100, "/dev/disk2", "local");
    device->SetShortName("disk 2");
    auto image = FakeDisk::Make(512, 100, "card.img (/home/tech/images)", "Local file");
    image->SetShortName("card.img");
    auto peer = std::make_shared<PeerDisk>(512, 100, "/dev/sdb", "lab-mac");
    peer->SetShortName("sdb");
    auto noHost = FakeDisk::Make(512, 100, "C:\\disks\\x:y", "");
    noHost->SetShortName("xy");

    // A local device is named by the last part of its path, disk2, and not by its short name,
    // which has a blank in it.
    EXPECT_EQ(Globals::DiskShortName(*device), "disk2");
    EXPECT_EQ(Globals::DiskShortName(*image), "card.img");
    // The host goes in front for a remote disk, so that an sdb on another machine can be told from
    // a local one.
    EXPECT_EQ(Globals::DiskShortName(*peer), "lab-mac-sdb");
    // Backslash and colon both end a path part, so just the y is left of this path.
    EXPECT_EQ(Globals::DiskShortName(*noHost), "y");

    auto onPeer = std::make_shared<Container>(peer, 512);
    auto partition = std::make_shared<BlockPartition>(onPeer, 512 * 10, 512 * 20, 512);
    auto onImage = std::make_shared<Container>(image, 512);
    EXPECT_TRUE(Globals::IsRemoteDevice(peer.get()));
    // The partition has no host of its own; the answer comes from the disk at the bottom of the
    // chain, two levels down.
    EXPECT_TRUE(Globals::IsRemoteDevice(partition.get()));
    EXPECT_FALSE(Globals::IsRemoteDevice(device.get()));
    EXPECT_FALSE(Globals::IsRemoteDevice(onImage.get()));
    EXPECT_FALSE(Globals::IsRemoteDevice(nullptr));
    EXPECT_EQ(Globals::DiskShortName(*onImage), "card.img");

    EXPECT_EQ(Globals::DiskDescription(device.get()), "local disk 2");
    EXPECT_EQ(Globals::DiskDescription(noHost.get()), " xy");
    EXPECT_EQ(Globals::DiskDescription(device.get(), std::string("Partition")), "local disk 2 : Partition");
    // Null is accepted and described by a fixed text, and the part name is still added after it.
    EXPECT_EQ(Globals::DiskDescription(nullptr), "<null>");
    EXPECT_EQ(Globals::DiskDescription(nullptr, std::string("Partition")), "<null> : Partition");
}

TEST(GlobalsDisksTest, FileNamesFromShortNamesStayInTheirFolder)
{
    auto peer = std::make_shared<PeerDisk>(512, 1, "../../etc/x*y", "evil/../host");
    // Slashes in the host become dashes and the star becomes an x, while the device path is cut to
    // its last part. The dots may stay, because without a separator they are just characters in a
    // file name and cannot lead to another folder.
    EXPECT_EQ(Globals::DiskFileName("Journal for ", *peer, ".Tovrin"), "Journal for evil-..-host-xxy.Tovrin");
    auto device = FakeDisk::Make(512, 1, "/dev/disk3", "local");
    EXPECT_EQ(Globals::DiskFileName("Scan ", *device, ".txt"), "Scan disk3.txt");
}

TEST(GlobalsDisksTest, AlreadyWritableNeedsNothing)
{
    DialogRecorder dialogs;
    Notices notices;
    auto disk = FakeDisk::Make(512, 10);
    // Asking first is requested, but the disk can already be written, so the question is skipped
    // and no notice goes out.
    EXPECT_TRUE(Globals::ManageEnableWriting(*disk, true, nullptr));
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_TRUE(notices.seen.empty());
}

TEST(GlobalsDisksTest, AskingFirstAndCancelledLeavesTheDiskAlone)
{
    DialogRecorder dialogs;
    dialogs.answer = Seams::DialogAnswer::Button::Cancel;
    Notices notices;
    auto disk = FakeDisk::Make(512, 10);
    disk->SetWritable(false);
    EXPECT_FALSE(Globals::ManageEnableWriting(*disk, true, nullptr));
    // Exactly one dialog: after Cancel no attempt is made, so there is no failure to report
    // either.
    ASSERT_EQ(dialogs.shown.size(), 1u);
    const Seams::DialogRequest& ask = dialogs.shown[0];
    EXPECT_EQ(ask.message, "Enable Writing?");
    EXPECT_EQ(ask.explanation, "The disk " + Globals::DiskDescription(disk.get()) +
                                   " has not been enabled for writing yet. This operation needs write access.");
    EXPECT_NE(ask.explanation.find(disk->LocalShortName()), std::string::npos) << "the question names the disk";
    EXPECT_EQ(ask.icon, "ask");
    EXPECT_EQ(ask.actionCaption, "OK");
    EXPECT_EQ(ask.cancelCaption, "Cancel");
    EXPECT_FALSE(disk->CanWrite());
    EXPECT_TRUE(notices.seen.empty());
}

TEST(GlobalsDisksTest, EnablingPostsOneNoticeForTheWholeDisk)
{
    DialogRecorder dialogs;
    Notices notices;
    auto disk = FakeDisk::Make(512, 10, "/dev/disk4", "local");
    disk->SetWritable(false);
    // A made-up non-null value that is never dereferenced. It proves that the null seen later was
    // passed in by the call and was not simply left over.
    QWidget* seenParent = reinterpret_cast<QWidget*>(1);
    Globals::SetEnableWritingRunner([&](DiskAccessor& d, QWidget* parent) {
        seenParent = parent;
        return d.EnableWriting();
    });
    EXPECT_TRUE(Globals::ManageEnableWriting(*disk, false, nullptr));
    // The runner is global and its lambda refers to local variables of this test. Left in place,
    // it would use them after they are gone.
    Globals::SetEnableWritingRunner(nullptr);
    EXPECT_TRUE(dialogs.shown.empty()); // not asked first
    EXPECT_EQ(seenParent, nullptr);
    EXPECT_TRUE(disk->CanWrite());
    ASSERT_EQ(notices.seen.size(), 1u);
    EXPECT_EQ(notices.seen[0].device, "/dev/disk4");
    // No byte range means the whole disk, so a tracked buffer anywhere on it would reload.
    EXPECT_FALSE(notices.seen[0].byteRange.has_value());
}

TEST(GlobalsDisksTest, FailureIsReportedWithTheDisksReasonOrTheAdvice)
{
    // The first round has the disk give a reason, which must be shown word for word. The second
    // has none, so the general advice takes its place.
    for (std::string reason : {std::string("Resource busy"), std::string()}) {
        DialogRecorder dialogs;
        Notices notices;
        auto disk = std::make_shared<StubbornDisk>(512, 10, "/dev/disk5", "local");
        disk->SetWritable(false);
        disk->reason = reason;
        EXPECT_FALSE(Globals::ManageEnableWriting(*disk, true, nullptr));
        EXPECT_EQ(disk->attempts, 1);
        // The first dialog is the question, which the recorder's default answer accepts, as the
        // single attempt shows. The second is the failure note.
        ASSERT_EQ(dialogs.shown.size(), 2u);
        const Seams::DialogRequest& note = dialogs.shown[1];
        EXPECT_EQ(note.message, "Could not enable writing");
        EXPECT_EQ(note.icon, "note");
        EXPECT_FALSE(note.sheet);
        EXPECT_EQ(note.explanation, reason.empty() ? "Make sure you do not have files or folders in use on the disk. "
                                                     "Otherwise, try running this application as the root user"
                                                   : reason);
        // The disk's state has not changed, so there is nothing for buffers to reload.
        EXPECT_TRUE(notices.seen.empty());
    }
}

} // namespace
