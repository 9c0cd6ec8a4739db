/*
 * Checks the buffers that containers hand out over a fake disk: how they are made, copied, moved,
 * and refreshed when the disk changes. A tracked buffer hears change notices through one
 * process-wide queue. If a notice touches its disk extents, it tells its listeners the first id,
 * rereads its bytes, then tells them the second id. The tests therefore call TrackChanges before
 * causing a change, then compare the ids heard, the buffer's bytes and the fake disk's call log. A
 * write through a container sends such a notice by itself, while changing the fake disk with
 * SetBytes does not.
 */
#include "ModelTestHelpers.h"

#include "framework/RuntimeException.h"
#include "model/BlockPartition.h"
#include "model/ChunkChangeInfo.h"
#include "model/DataCache.h"
#include "model/NotificationQueue.h"

#include <gtest/gtest.h>

using Kind = FakeDisk::Call::Kind;

namespace {

// Records what a buffer's listener is told, and what the buffer held at that moment.
struct Listener : NotificationReceiver {
    std::vector<int32_t> ids;
    std::vector<std::string> seen;
    DataCache* buffer = nullptr;
    void Notify(int32_t id, const std::any& info) override
    {
        ids.push_back(id);
        // The cast throws if the notice carries anything other than a DataCache pointer, so each
        // delivery also checks the payload type.
        buffer = std::any_cast<DataCache*>(info);
        // The text is copied during the notice. That is how a test can tell the old bytes, seen
        // with the first id, from the reread bytes, seen with the second.
        seen.push_back(buffer->ToString());
    }
};

struct Fixture {
    std::shared_ptr<FakeDisk> disk = FakeDisk::Make(512, 64);
    // The disk must be declared before this member, because members are initialised in declaration
    // order and this initialiser uses it. Both work in 512-byte blocks, so block n of the
    // container starts at disk byte n * 512.
    std::shared_ptr<Container> whole = std::make_shared<Container>(disk, 512);
};

} // namespace

TEST(DataCache, MadeFromContainerSizeOrMemoryBlock)
{
    Fixture f;
    // First block 3, two blocks: the extent starts at 3 * 512 = 1536 and is 2 * 512 = 1024 bytes
    // long.
    DataCache made(f.whole, 3, 2);
    EXPECT_EQ(made.Size(), 1024u);
    EXPECT_EQ(made.ToString(), std::string(1024, '\0')); // nothing is read
    EXPECT_EQ(made.BlockOffset(), 1536);
    EXPECT_EQ(ListOf(*made.PhysExtents()), (Extents{{1536, 1024}}));
    EXPECT_TRUE(f.disk->calls.empty());

    // Asking for zero blocks gives a real buffer of size 0, not a null pointer.
    auto none = f.whole->ReadBlocks(5, 0);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->Size(), 0u);

    MemoryBlock source = MemoryBlock::FromString("abcd", false);
    auto copy = DataCache::FromMemoryBlock(source);
    EXPECT_EQ(copy->ToString(), "abcd");
    EXPECT_EQ(copy->BlockCount(), 1);
    EXPECT_EQ(copy->BlockNumber(), 0);
    EXPECT_EQ(copy->Container(), nullptr);
    EXPECT_TRUE(copy->LittleEndian());
    EXPECT_EQ(AssertionOf([&] { copy->TrackChanges(nullptr, 0, 1, "x"); }), "buffer has no container");
}

TEST(DataCache, CloneKeepsBytesAndOrderButDoesNotTrack)
{
    Fixture f;
    auto buf = f.whole->ReadBlockAt(2);
    buf->SetLittleEndian(false);
    // The null listener is deliberate: tracking subscribes the buffer itself, so it is refreshed
    // even when nobody is told.
    buf->TrackChanges(nullptr, 0, 0, "test");
    auto clone = buf->CloneData();
    EXPECT_EQ(clone->ToString(), buf->ToString());
    EXPECT_FALSE(clone->LittleEndian());
    EXPECT_EQ(clone->PhysExtents(), buf->PhysExtents());
    EXPECT_EQ(clone->Container(), f.whole);

    MemoryBlock data(512);
    data.Fill(0x11);
    // The write sends a notice for block 2. The tracked buffer rereads and shows 0x11, while the
    // clone has no subscription and keeps the pattern that was at byte 1024.
    ASSERT_TRUE(f.whole->WriteBlocks(2, data));
    EXPECT_EQ(buf->ToString(), std::string(512, char(0x11)));
    EXPECT_EQ(clone->ToString(), PatternAt(1024, 512));
}

TEST(DataCache, ChangeNoticeCases)
{
    // Each row is one notice and whether the buffer must react to it. Ranges are half open: 1024 +
    // 1024 ends at 2048, the first byte of the first extent, so nothing is shared. In the same way
    // 2560 + 5632 ends at 8192, where the second extent begins. A missing range stands for the
    // whole disk.
    struct Case {
        const char* name;
        const char* host;
        const char* device;
        std::optional<IntRange> range;
        bool reloads;
    };
    // The buffer holds blocks 4 and 5 of a container mapped onto disk bytes 2048-2559 and 8192-8703.
    const Case cases[] = {
        {"whole disk", "local", "/dev/fake0", std::nullopt, true},
        {"one byte inside the first extent", "local", "/dev/fake0", IntRange(2100, 1), true},
        {"one byte inside the second extent", "local", "/dev/fake0", IntRange(8703, 1), true},
        {"ends where the first extent begins", "local", "/dev/fake0", IntRange(1024, 1024), false},
        {"begins where the last extent ends", "local", "/dev/fake0", IntRange(8704, 512), false},
        {"fills the gap between", "local", "/dev/fake0", IntRange(2560, 5632), false},
        {"device in other letter case", "LOCAL", "/DEV/Fake0", IntRange(2048, 1), true},
        {"other device", "local", "/dev/fake1", std::nullopt, false},
        {"other host", "peer", "/dev/fake0", std::nullopt, false},
    };
    for (const Case& k : cases) {
        Fixture f;
        // Container blocks 0 to 3 come from the first 2048 bytes, so block 4 lies at disk byte
        // 2048 and block 5 at 8192. The two blocks read here are neighbours in the container but
        // apart on the disk.
        auto c = MappedOn(f.whole, {{0, 2048}, {2048, 512}, {8192, 512}}, 512);
        auto buf = c->ReadBlocks(4, 2);
        ASSERT_TRUE(buf);
        Listener listener;
        buf->TrackChanges(&listener, 1, 2, "test");
        std::string before = buf->ToString();
        f.disk->SetBytes(2048, std::string(512, 'A'));
        f.disk->SetBytes(8192, std::string(512, 'B'));
        // Clearing the log drops the calls made during setup, so the checks below see just the
        // reads that the notice causes.
        f.disk->calls.clear();
        // The notice is built by hand, not through NotifyChunkChange, so that its host and device
        // can differ from those of the buffer's disk.
        DataCache::ChunkChanged()->NotifyAll(std::any(ChunkChangeInfo(k.host, k.device, k.range)));
        if (k.reloads) {
            EXPECT_EQ(listener.ids, (std::vector<int32_t>{1, 2})) << k.name;
            EXPECT_EQ(listener.buffer, buf.get()) << k.name;
            ASSERT_EQ(listener.seen.size(), 2u) << k.name;
            EXPECT_EQ(listener.seen[0], before) << k.name;
            EXPECT_EQ(listener.seen[1], std::string(512, 'A') + std::string(512, 'B')) << k.name;
            // Both extents are reread, even if the notice touched one byte in one of them.
            EXPECT_EQ(CallsOf(*f.disk, Kind::Read), (Extents{{2048, 512}, {8192, 512}})) << k.name;
        } else {
            EXPECT_TRUE(listener.ids.empty()) << k.name;
            EXPECT_EQ(buf->ToString(), before) << k.name;
            EXPECT_TRUE(f.disk->calls.empty()) << k.name;
        }
    }
}

TEST(DataCache, WriteThroughAContainerReloadsOtherBuffersOfTheDisk)
{
    Fixture f;
    // The partition counts 1024-byte blocks from disk byte 4096, while the writer below counts
    // 512-byte blocks from 0. Their block numbers have nothing in common, so the match has to be
    // made in disk bytes.
    auto part = std::make_shared<BlockPartition>(f.whole, 4096, 8192, 1024);
    auto viewed = part->ReadBlockAt(1);    // disk 5120-6143
    auto untouched = part->ReadBlockAt(3); // disk 7168-8191
    Listener listener;
    Listener silentCheck;
    viewed->TrackChanges(&listener, 1, 2, "viewer");
    untouched->TrackChanges(&silentCheck, 1, 2, "viewer");
    auto writer = f.whole->ReadBlocks(10, 2); // disk 5120-6143
    writer->Fill('w');
    ASSERT_TRUE(writer->WriteBack());
    EXPECT_EQ(listener.ids, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(viewed->ToString(), std::string(1024, 'w'));
    EXPECT_TRUE(silentCheck.ids.empty());
    EXPECT_EQ(CallsOf(*f.disk, Kind::Write), (Extents{{5120, 1024}}));
}

TEST(DataCache, ListenersAndSubscriptions)
{
    Fixture f;
    // A weak pointer watches the queue without keeping it alive; a shared one would make the
    // expiry check further down fail.
    std::weak_ptr<NotificationQueue> queue;
    {
        auto buf = f.whole->ReadBlockAt(1);
        Listener twice;
        buf->TrackChanges(&twice, 1, 2, "a");
        buf->TrackChanges(&twice, 3, 4, "b");
        queue = DataCache::ChunkChanged();
        f.disk->calls.clear();
        DataCache::NotifyChunkChange(*f.disk, IntRange(600, 1));
        // All first ids go out before the single reread and all second ids after it, hence 1, 3,
        // 2, 4 and not 1, 2, 3, 4. Byte 600 lies in block 1, which covers 512 to 1023.
        EXPECT_EQ(twice.ids, (std::vector<int32_t>{1, 3, 2, 4}));
        EXPECT_EQ(CallsOf(*f.disk, Kind::Read).size(), 1u); // one subscription to the disk's notices

        auto silent = f.whole->ReadBlockAt(2);
        silent->TrackChanges(nullptr, 0, 0, "");
        f.disk->SetBytes(1024, std::string(512, 'S'));
        DataCache::NotifyChunkChange(*f.disk, std::nullopt);
        EXPECT_EQ(silent->ToString(), std::string(512, 'S'));

        // A buffer without bytes has nothing to reread, yet a whole-disk notice still brings its
        // listener both ids.
        auto empty = f.whole->ReadBlocks(3, 0);
        Listener onEmpty;
        empty->TrackChanges(&onEmpty, 1, 2, "e");
        DataCache::NotifyChunkChange(*f.disk, std::nullopt);
        EXPECT_EQ(onEmpty.ids, (std::vector<int32_t>{1, 2}));
    }
    // The last buffer gone and no window subscribed: the process-wide queue is dropped.
    EXPECT_TRUE(queue.expired());
    // Tracking after the old queue has gone must work with a new one, so this buffer has to hear
    // notices like the earlier ones.
    auto buf = f.whole->ReadBlockAt(1);
    Listener later;
    buf->TrackChanges(&later, 1, 2, "later");
    DataCache::NotifyChunkChange(*f.disk, IntRange(512, 512));
    EXPECT_EQ(later.ids, (std::vector<int32_t>{1, 2}));
}

TEST(DataCache, SetStartBlockMovesTheExtentsNotTheBytes)
{
    Fixture f;
    auto buf = f.whole->ReadBlockAt(1);
    std::string old = buf->ToString();
    Listener listener;
    buf->TrackChanges(&listener, 1, 2, "moved");
    // Block 9 starts at 9 * 512 = 4608. Moving reads nothing, so the old bytes stay until a notice
    // hits the new place. Notices for the old place at 512 no longer concern this buffer.
    buf->SetStartBlock(9);
    EXPECT_EQ(buf->ToString(), old);
    EXPECT_EQ(ListOf(*buf->PhysExtents()), (Extents{{4608, 512}}));
    DataCache::NotifyChunkChange(*f.disk, IntRange(512, 512));
    EXPECT_TRUE(listener.ids.empty());
    DataCache::NotifyChunkChange(*f.disk, IntRange(4608, 1));
    EXPECT_EQ(buf->ToString(), PatternAt(4608, 512));
}

TEST(DataCache, FailedReloadIsKeptOnItsBufferAndTheWriteAndOtherBuffersGoOn)
{
    Fixture f;
    auto failing = f.whole->ReadBlockAt(4);
    Listener listener;
    failing->TrackChanges(&listener, 1, 2, "x");
    auto later = f.whole->ReadBlockAt(3); // told after the failing one
    later->TrackChanges(nullptr, 0, 0, "y");
    EXPECT_FALSE(failing->ReloadFailure());

    const MemoryBlock data = MemoryBlock::FromString(std::string(1024, 'W'));
    // Reads that cover byte 2048, the start of block 4, now fail. The write below covers blocks 3
    // and 4, so it causes one failing and one working reload.
    f.disk->FailReads(2048, 1, "unreadable");
    ASSERT_TRUE(f.whole->WriteBlocks(3, data)) << "the write itself succeeded and says so";
    ASSERT_TRUE(failing->ReloadFailure());
    EXPECT_EQ(*failing->ReloadFailure(), "unreadable");
    EXPECT_EQ(listener.ids, (std::vector<int32_t>{1})) << "no post notice for bytes that were not read";
    EXPECT_EQ(failing->ToString(), PatternAt(2048, 512)) << "the old bytes stay";
    EXPECT_EQ(later->ToString(), std::string(512, 'W')) << "buffers later in the delivery are refreshed";
    EXPECT_FALSE(later->ReloadFailure());

    // The next reload that reads again clears the record.
    f.disk->FailReads(0, 0, "");
    // The disk has held the W bytes since the earlier write. What was lacking was a successful
    // read, which this notice brings about.
    DataCache::NotifyChunkChange(*f.disk, IntRange(2048, 512));
    EXPECT_FALSE(failing->ReloadFailure());
    EXPECT_EQ(failing->ToString(), std::string(512, 'W'));
}

TEST(DataCache, ListenerMayDropTheBufferWhileTold)
{
    Fixture f;
    struct Dropper : NotificationReceiver {
        std::shared_ptr<DataCache> held;
        int calls = 0;
        void Notify(int32_t id, const std::any&) override
        {
            ++calls;
            // Id 2 comes after the reread. The reset drops the last reference the test holds while
            // that buffer is still in the middle of telling its listener, so the delivery must not
            // depend on this reference.
            if (id == 2)
                held.reset();
        }
    } dropper;
    dropper.held = f.whole->ReadBlockAt(0);
    dropper.held->TrackChanges(&dropper, 1, 2, "dropper");
    // A second buffer on the same block, tracked later, shows that the delivery goes on after the
    // first one has been dropped.
    auto other = f.whole->ReadBlockAt(0);
    Listener listener;
    other->TrackChanges(&listener, 1, 2, "other");
    DataCache::NotifyChunkChange(*f.disk, std::nullopt);
    EXPECT_EQ(dropper.calls, 2);
    EXPECT_EQ(dropper.held, nullptr);
    EXPECT_EQ(listener.ids, (std::vector<int32_t>{1, 2}));
}
