// The local disk base through an instrumented medium, disk-image files and in-memory disks.
#include "../operations/BadSectorDevice.h"
#include "TestSupport.h"
#include "core/Exceptions.h"
#include "framework/BlockingCall.h"
#include "framework/MemoryBlock.h"
#include "framework/Seams.h"
#include "journal/JournalFile.h"
#include "journal/JournalIterator.h"
#include "localdisk/BlockMemory.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "core/FindParams.h"
#include "framework/RuntimeException.h"
#include "framework/Thread.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <sys/mount.h>
#include <sys/stat.h>

namespace {

// A medium in memory that records every event and can be told to refuse writes.
class InstrumentedDisk : public LocalDiskBase {
public:
    InstrumentedDisk(std::string bytes, int32_t blockSize)
        : bytes_(std::move(bytes))
    {
        physBlkSize = blockSize;
        physTotalSize = int64_t(bytes_.size());
        physBlkCount = (physTotalSize + blockSize - 1) / blockSize;
        writeEnabled = true;
        devIsOpen = true;
    }
    bool EnableWriting() override { return true; }
    std::string HostName() const override { return "test"; }
    std::string LocalName() const override { return "instrumented"; }
    std::string LocalShortName() const override { return "instrumented"; }

    std::vector<std::string> events;
    const MemoryBlock* target = nullptr; // reads into it are "direct", others go to a scratch block
    std::string refuseWrites;            // the error text of a refused write
    const std::string& Bytes() const { return bytes_; }

protected:
    bool journalEnabled() override { return true; }
    bool doSeekTo(int64_t offset) override
    {
        events.push_back("seek " + std::to_string(offset));
        position_ = offset;
        return offset <= int64_t(bytes_.size());
    }
    bool doReadInto(int32_t length, MemoryBlock* destination, int32_t destinationOffset) override
    {
        events.push_back("read " + std::to_string(length)
                         + (destination == target ? " direct@" + std::to_string(destinationOffset) : " scratch"));
        if (position_ + length > int64_t(bytes_.size()))
            return false;
        std::memcpy(destination->Ptr(size_t(destinationOffset), size_t(length)), bytes_.data() + position_, size_t(length));
        position_ += length;
        return true;
    }
    bool doWriteFrom(int32_t length, const MemoryBlock* source, int32_t sourceOffset) override
    {
        events.push_back("write " + std::to_string(length));
        if (!refuseWrites.empty()) {
            setError(refuseWrites);
            return false;
        }
        bytes_.replace(size_t(position_), size_t(length), reinterpret_cast<const char*>(source->Ptr(size_t(sourceOffset), size_t(length))),
                       size_t(length));
        return true;
    }

private:
    std::string bytes_;
    int64_t position_ = 0;
};

std::string Counting(size_t size)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = char(i * 31 + i / 256);
    return s;
}

} // namespace

TEST(LocalDiskBase, DeblockingReads)
{
    struct Case {
        int64_t offset;
        int32_t length;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {510, 10, {"seek 0", "read 512 scratch", "read 512 scratch"}},
        {512, 1024, {"seek 512", "read 1024 direct@0"}},
        {256, 1024, {"seek 0", "read 512 scratch", "read 512 direct@256", "read 512 scratch"}},
        {1030, 20, {"seek 1024", "read 512 scratch"}},
        {0, 700, {"seek 0", "read 512 direct@0", "read 512 scratch"}},
    };
    std::string bytes = Counting(4096);
    for (const Case& c : cases) {
        auto disk = std::make_shared<InstrumentedDisk>(bytes, 512);
        MemoryBlock out{size_t(c.length)};
        disk->target = &out;
        ASSERT_TRUE(disk->ReadData(c.offset, c.length, &out, 0)) << c.offset;
        EXPECT_EQ(disk->events, c.events) << c.offset << "+" << c.length;
        EXPECT_EQ(out.ToString(), bytes.substr(size_t(c.offset), size_t(c.length))) << c.offset;
    }
}

TEST(LocalDiskBase, ReadsThatCannotBeMade)
{
    auto disk = std::make_shared<InstrumentedDisk>(Counting(1024), 512);
    MemoryBlock out{16};
    EXPECT_FALSE(disk->ReadData(0, 0, &out, 0));
    EXPECT_FALSE(disk->ReadData(0, 16, nullptr, 0));
    EXPECT_EQ(disk->LastErrorMsg(), "");
    EXPECT_FALSE(disk->ReadData(0, 16, &out, 8));
    EXPECT_EQ(disk->LastErrorMsg(), "read overflow");
    EXPECT_TRUE(disk->events.empty());
}

TEST(LocalDiskBase, WritesAreGuardedAndAnnounced)
{
    auto disk = std::make_shared<InstrumentedDisk>(std::string(4096, 'a'), 512);
    auto container = std::make_shared<Container>(disk, 512);
    std::shared_ptr<DataCache> buffer = container->ReadBlocks(2, 1);
    ASSERT_TRUE(buffer);
    buffer->TrackChanges(nullptr, 0, 0, "test");

    MemoryBlock data = MemoryBlock::FromString("XYZ");
    ASSERT_TRUE(disk->WriteData(1030, &data, 0, 3, false));
    EXPECT_EQ(buffer->ToString().substr(6, 3), "XYZ") << "the tracking buffer reloaded";

    // A write the medium refuses keeps its reason, though the buffer reloads after it.
    disk->refuseWrites = "medium refused";
    disk->events.clear();
    EXPECT_FALSE(disk->WriteData(1024, &data, 0, 3, false));
    EXPECT_EQ(disk->LastErrorMsg(), "medium refused");
    EXPECT_EQ(disk->events, (std::vector<std::string>{"seek 1024", "write 3", "seek 1024", "read 512 scratch"}))
        << "the notice was posted and the buffer reloaded";

    disk->events.clear();
    EXPECT_FALSE(disk->WriteData(0, &data, 1, 3, false));
    EXPECT_EQ(disk->LastErrorMsg(), "write overflow");
    EXPECT_THROW(disk->WriteData(-1, &data, 0, 3, false), Exceptions::AssertException);
    EXPECT_TRUE(disk->events.empty());
}

TEST(LocalDiskBase, FindInChunks)
{
    std::string bytes(1 << 20, '.');
    bytes.replace(20 * 512 + 10, 6, "NEEDLE");
    bytes.replace(100 * 512 + 40, 6, "NEEDLE");
    bytes.replace(3 * 512 - 3, 6, "NEEDLE"); // across two blocks: never found
    auto disk = std::make_shared<BlockMemory>("h", "m", std::make_shared<MemoryBlock>(bytes.data(), bytes.size()), 512);
    FindParams params;
    params.atOffset = -1;
    params.caseMatters = true;
    params.dataToFind = "NEEDLE";
    bool found = false;
    int32_t offset = -1;

    int64_t position = 0;
    EXPECT_TRUE(disk->FindInChunks(params, 512, 10000, 0, 1 << 30, position, found, offset));
    EXPECT_TRUE(found);
    EXPECT_EQ(position, 20 * 512);
    EXPECT_EQ(offset, 10);

    params.reverseScan = true;
    position = 1 << 20;
    EXPECT_TRUE(disk->FindInChunks(params, 512, 10000, 0, 1 << 20, position, found, offset));
    EXPECT_TRUE(found);
    EXPECT_EQ(position, 100 * 512);
    EXPECT_EQ(offset, 40);

    position = 3 * 512;
    EXPECT_FALSE(disk->FindInChunks(params, 512, 10000, 0, 1 << 20, position, found, offset));
    EXPECT_FALSE(found);

    position = 0;
    EXPECT_FALSE(disk->FindInChunks(params, 512, 10000, 0, 1 << 20, position, found, offset)) << "at the lower bound";
    params.reverseScan = false;
    position = 1 << 20;
    EXPECT_FALSE(disk->FindInChunks(params, 512, 10000, 0, 1 << 20, position, found, offset)) << "at the upper bound";

    // At a fixed offset, the short last block of a range cannot hold the match: not found, in
    // either direction (the range's length comes from a caller, a peer among them).
    params.atOffset = 508;
    for (bool reverse : {false, true}) {
        params.reverseScan = reverse;
        position = reverse ? 512 + 510 : 512;
        EXPECT_FALSE(disk->FindInChunks(params, 512, 10000, 512, 512 + 510, position, found, offset)) << reverse;
        EXPECT_FALSE(found) << reverse;
    }
}

TEST(LocalDiskBase, FindInChunksStopsWhenTheTimeIsUp)
{
    int64_t now = 0;
    Seams::SetClock([&] { return now += 1000; }); // every look at the clock is a millisecond later
    std::string bytes(4 << 20, '.');
    bytes.replace(bytes.size() - 100, 6, "NEEDLE");
    auto disk = std::make_shared<BlockMemory>("h", "m", std::make_shared<MemoryBlock>(bytes.data(), bytes.size()), 512);
    FindParams params;
    params.atOffset = -1;
    params.dataToFind = "needle";
    bool found = false;
    int32_t offset = 0;

    int64_t position = 0;
    int calls = 0;
    while (disk->FindInChunks(params, 512, 0, 0, int64_t(bytes.size()), position, found, offset) && !found) {
        ++calls;
        EXPECT_EQ(position, calls * 256 * 512) << "one chunk per call";
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(position, int64_t(bytes.size()) - 512);
    EXPECT_EQ(calls, 31);

    // Reverse: the time runs out just as the lower bound is reached; the next call ends.
    params.reverseScan = true;
    params.dataToFind = "absent";
    position = 256 * 512;
    EXPECT_TRUE(disk->FindInChunks(params, 512, 0, 0, int64_t(bytes.size()), position, found, offset));
    EXPECT_FALSE(found);
    EXPECT_EQ(position, 0);
    EXPECT_FALSE(disk->FindInChunks(params, 512, 0, 0, int64_t(bytes.size()), position, found, offset));
}

class ImageFileTest : public ::testing::Test {
protected:
    void SetUp() override { Seams::SetDesktopFolder(desktop.Path().string()); }
    TestSupport::TempDir desktop;
    TestSupport::TempDir dir;
};

// The disk ends at the file's last byte, also inside its last block: nothing past it is read or
// written, journaled or not, and a refused write leaves neither the file nor the journal changed.
TEST_F(ImageFileTest, AShortLastBlockEndsTheDiskAtTheFilesLastByte)
{
    TestSupport::WriteFile(dir / "short.img", std::string(1000, 'q'));
    auto disk = std::make_shared<LocalFile>(dir / "short.img", false, 512);
    ASSERT_TRUE(disk->Open());
    EXPECT_EQ(disk->PhysBlockCount(), 2);
    EXPECT_EQ(disk->PhysBlockSize(), 512);
    EXPECT_EQ(disk->ByteSize(), 1000);
    EXPECT_FALSE(disk->CanWrite());
    MemoryBlock out{512};
    out.Fill(0xEE);
    struct Range {
        int64_t offset;
        int32_t length;
    };
    for (const Range r : {Range{512, 512}, Range{1000, 24}, Range{999, 2}, Range{1000, 1}, Range{1001, 1}}) {
        EXPECT_FALSE(disk->ReadData(r.offset, r.length, &out, 0)) << r.offset << "+" << r.length;
        EXPECT_EQ(disk->LastErrorMsg(), r.offset > 1000 ? "seek past EOF" : "read past EOF");
    }
    EXPECT_EQ(out.ToString(), std::string(512, '\xEE')) << "nothing is read";
    ASSERT_TRUE(disk->ReadData(512, 488, &out, 0));
    EXPECT_EQ(out.ToString(), std::string(488, 'q') + std::string(24, '\xEE'));
    ASSERT_TRUE(disk->ReadData(990, 10, &out, 0)) << "an unaligned read up to the last byte";

    ASSERT_TRUE(disk->EnableWriting());
    MemoryBlock data = MemoryBlock::FromString(std::string(124, 'W'));
    for (const bool journaled : {true, false}) {
        for (const Range r : {Range{900, 124}, Range{950, 74}, Range{1000, 1}, Range{999, 2}, Range{1001, 1}}) {
            EXPECT_FALSE(disk->WriteData(r.offset, &data, 0, r.length, journaled)) << r.offset << "+" << r.length;
            EXPECT_EQ(disk->LastErrorMsg(), r.offset > 1000 ? "seek past EOF" : "write past EOF");
        }
    }
    EXPECT_EQ(TestSupport::ReadFile(dir / "short.img"), std::string(1000, 'q')) << "nothing refused was written";
    // Block entries of the journal, by block number.
    const auto journaledBlocks = [&disk](std::vector<int64_t>* ids = nullptr) {
        std::vector<int64_t> blocks;
        auto iterator = disk->Journal()->NewIterator();
        JournalEntryInfo entry;
        bool error = false;
        while (iterator && iterator->GetNextEntry(entry, error)) {
            if (entry.blockNumber == 0 || entry.blockNumber == 1) {
                blocks.push_back(entry.blockNumber);
                if (ids)
                    ids->push_back(entry.id);
            }
        }
        return blocks;
    };
    EXPECT_TRUE(journaledBlocks().empty()) << "no journal entry for a refused write";

    // Up to the last byte the disk is written, and the journal keeps the last block whole, so
    // that rolling the write back restores the file without lengthening it.
    ASSERT_TRUE(disk->WriteData(900, &data, 0, 100, true));
    ASSERT_TRUE(disk->WriteData(0, &data, 0, 10, false));
    std::vector<int64_t> ids;
    ASSERT_EQ(journaledBlocks(&ids), std::vector<int64_t>{1});
    EXPECT_EQ(disk->Journal()->RetrieveBlock(ids[0])->ToString(), std::string(488, 'q') + std::string(24, '\0'));
    ASSERT_TRUE(disk->Journal()->Rollback(ids, true)) << disk->Journal()->LastErrorMsg();
    disk->Close();
    EXPECT_EQ(TestSupport::ReadFile(dir / "short.img"), std::string(10, 'W') + std::string(990, 'q'));
    ASSERT_TRUE(disk->Open());

    EXPECT_FALSE(disk->Open());
    EXPECT_EQ(disk->LastErrorMsg(), "file is already open");
    EXPECT_EQ(disk->HostName(), "Local file");
    EXPECT_EQ(disk->LocalShortName(), "short.img");
    EXPECT_EQ(disk->LocalName(), "short.img (" + dir.Path().string() + ")");
}

TEST_F(ImageFileTest, ReadsAtAndBeyondTheEnd)
{
    TestSupport::WriteFile(dir / "k.img", std::string(1024, 'k'));
    auto disk = std::make_shared<LocalFile>(dir / "k.img", false, 512);
    ASSERT_TRUE(disk->Open());
    MemoryBlock out{512};
    EXPECT_FALSE(disk->ReadData(1024, 512, &out, 0));
    EXPECT_EQ(disk->LastErrorMsg(), "read past EOF");
    EXPECT_FALSE(disk->ReadData(2048, 512, &out, 0));
    EXPECT_EQ(disk->LastErrorMsg(), "seek past EOF");
    EXPECT_FALSE(disk->WriteData(0, &out, 0, 512, false));
    EXPECT_EQ(disk->LastErrorMsg(), "writing is not enabled");
}

// Whatever start and bounds a search is given (a peer gives them too), a match it reports lies
// wholly inside the disk: the zeros searched for are the disk's last bytes, and the end of the last
// block, past the disk's end, holds none.
TEST_F(ImageFileTest, ASearchFindsNothingPastTheDisksEnd)
{
    FindParams params;
    params.atOffset = -1;
    params.caseMatters = true;
    params.dataToFind = std::string(16, '\0');
    struct Search {
        const char* name;
        bool reverse;
        int64_t position, lower, upper; // -1: the end of the disk's last block
    };
    const Search searches[] = {
        {"reverse from the end of the last block", true, -1, 0, -1},
        {"reverse from the farthest start", true, INT64_MAX, 0, INT64_MAX},
        {"reverse from the end of the last block with no lower bound", true, -1, INT64_MIN, -1},
        {"forward from near the end", false, -2, 0, -1},
        {"forward from before the start", false, -1000, -1000, INT64_MAX},
    };
    for (const int64_t size : {int64_t(1000), int64_t(8 << 20) + 300}) {
        std::string bytes(size_t(size), 'q');
        bytes.replace(size_t(size - 16), 16, 16, '\0');
        TestSupport::WriteFile(dir / "end.img", bytes);
        auto disk = std::make_shared<LocalFile>(dir / "end.img", false, 512);
        ASSERT_TRUE(disk->Open());
        const int64_t blocksEnd = (size + 511) / 512 * 512;
        for (const Search& s : searches) {
            SCOPED_TRACE(std::to_string(size) + " bytes, " + s.name);
            params.reverseScan = s.reverse;
            int64_t position = s.position == -1 ? blocksEnd : s.position == -2 ? size - 100 : s.position;
            bool found = false;
            int32_t offset = -1;
            // A search that has run into its bound goes on from where it stopped, as the container does.
            for (int calls = 0; !found && calls < 100; ++calls)
                if (!disk->FindInChunks(params, 512, 10000, s.lower, s.upper == -1 ? blocksEnd : s.upper, position, found,
                                        offset))
                    break;
            ASSERT_TRUE(found);
            EXPECT_EQ(position + offset, size - 16) << "at " << position << " + " << offset;
        }
    }
}

TEST_F(ImageFileTest, EnablingWritingAttachesTheJournalAndReopens)
{
    TestSupport::WriteFile(dir / "w.img", std::string(2048, 'w'));
    auto disk = std::make_shared<LocalFile>(dir / "w.img", false, 512);
    ASSERT_TRUE(disk->Open());
    EXPECT_TRUE(disk->CanEnableWriting());
    ASSERT_TRUE(disk->EnableWriting());
    ASSERT_TRUE(disk->Journal());
    EXPECT_EQ(disk->Journal()->FileRef(), desktop.Path() / "Journal for w.img.Tovrin");
    auto journal = disk->Journal();
    ASSERT_TRUE(disk->EnableWriting());
    EXPECT_EQ(disk->Journal(), journal) << "already writable: nothing is done again";
    disk->Close();
    EXPECT_FALSE(disk->Journal());
    EXPECT_FALSE(disk->CanWrite());
}

TEST_F(ImageFileTest, ACreatedFileIsWritableWithoutJournal)
{
    auto disk = std::make_shared<LocalFile>(dir / "new.img", true, 512);
    ASSERT_TRUE(disk->Open());
    EXPECT_TRUE(disk->CanWrite());
    EXPECT_EQ(disk->PhysBlockCount(), 0);
    MemoryBlock data = MemoryBlock::FromString(std::string(1024, 'n'));
    ASSERT_TRUE(disk->WriteData(0, &data, 0, 1024, false));
    ASSERT_TRUE(disk->WriteData(1024, &data, 0, 512, false));
    EXPECT_FALSE(disk->WriteData(4096, &data, 0, 512, false));
    EXPECT_EQ(disk->LastErrorMsg(), "seek past EOF");
    EXPECT_TRUE(disk->EnableWriting());
    EXPECT_FALSE(disk->Journal());
    EXPECT_EQ(disk->PhysBlockCount(), 0);
    disk->Close();
    EXPECT_EQ(TestSupport::ReadFile(dir / "new.img"), std::string(1536, 'n'));
}

// Two copies of the program, or two disk objects, on one image: only one writes it.
TEST_F(ImageFileTest, ASecondWriterOfTheSameImageIsRefusedAndStaysReadOnly)
{
    TestSupport::WriteFile(dir / "w.img", std::string(2048, 'w'));
    auto first = std::make_shared<LocalFile>(dir / "w.img", false, 512);
    auto second = std::make_shared<LocalFile>(dir / "w.img", false, 512);
    ASSERT_TRUE(first->Open() && second->Open());
    ASSERT_TRUE(first->EnableWriting()) << first->LastErrorMsg();

    EXPECT_FALSE(second->EnableWriting());
    EXPECT_EQ(second->LastErrorMsg(), "The disk is being written by another program: its journal file "
                                          + (desktop / "Journal for w.img.Tovrin").string() + " is in use");
    EXPECT_FALSE(second->CanWrite());
    MemoryBlock out{512};
    EXPECT_TRUE(second->ReadData(0, 512, &out, 0)) << "reading stays allowed";
    MemoryBlock data = MemoryBlock::FromString(std::string(512, 'S'));
    EXPECT_FALSE(second->WriteData(0, &data, 0, 512, true));

    // The first writer's journal is intact: it saves and restores as before.
    ASSERT_TRUE(first->WriteData(0, &data, 0, 512, true)) << first->LastErrorMsg();
    // When the first writer closes the image, the other may write.
    first->Close();
    EXPECT_TRUE(second->EnableWriting()) << second->LastErrorMsg();
}

// Journals and backups keep old disk contents: other users of the machine may not read them.
TEST_F(ImageFileTest, JournalAndBackupFilesAreTheOwnersOnly)
{
    const mode_t umaskBefore = umask(022);
    TestSupport::WriteFile(dir / "w.img", std::string(2048, 'w'));
    auto disk = std::make_shared<LocalFile>(dir / "w.img", false, 512);
    ASSERT_TRUE(disk->Open());
    ASSERT_TRUE(disk->EnableWriting()) << disk->LastErrorMsg();
    auto backup = std::make_shared<JournalFile>(dir / "backup.Tovrin", disk);
    MemoryBlock block{512};
    ASSERT_TRUE(disk->ReadData(0, 512, &block, 0));
    ASSERT_TRUE(backup->AppendMarker("Backup of w.img") && backup->AppendData(0, block)) << backup->LastErrorMsg();
    umask(umaskBefore);
    for (const auto& file : {desktop / "Journal for w.img.Tovrin", dir / "backup.Tovrin"}) {
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    }
}

// An ordinary user is told, once and in words, what failed and where.
TEST_F(ImageFileTest, WritingThatCannotBeEnabledSaysWhy)
{
    // Open to others, so that the ordinary user of a test run as root reaches them.
    std::filesystem::permissions(dir.Path(), std::filesystem::perms(0777));
    std::filesystem::permissions(desktop.Path(), std::filesystem::perms(0555));
    TestSupport::WriteFile(dir / "ro.img", std::string(2048, 'r'));
    TestSupport::WriteFile(dir / "rw.img", std::string(2048, 'w'));
    chmod((dir / "ro.img").c_str(), 0444);
    chmod((dir / "rw.img").c_str(), 0666);
    std::string skip;
    std::optional<std::string> texts = TestSupport::AsOrdinaryUser(
        [&] {
            std::string out;
            // A read-only image: refused at once, with the reason.
            auto readOnly = std::make_shared<LocalFile>(dir / "ro.img", false, 512);
            if (readOnly->Open()) {
                out += std::string(readOnly->CanEnableWriting() ? "can" : "cannot") + "|" + readOnly->WritingRefusal();
                out += readOnly->EnableWriting() ? "|enabled|" : "|refused|";
                out += readOnly->LastErrorMsg() + "\n";
            }
            // A writable image whose Desktop takes no file: Make Writable fails before it reports
            // success, naming the journal and the reason.
            auto writable = std::make_shared<LocalFile>(dir / "rw.img", false, 512);
            if (writable->Open()) {
                out += writable->EnableWriting() ? "enabled|" : "refused|";
                out += writable->LastErrorMsg();
                out += writable->CanWrite() ? "|writable\n" : "|read-only\n";
            }
            return out;
        },
        skip);
    std::filesystem::permissions(desktop.Path(), std::filesystem::perms(0700));
    if (!texts)
        GTEST_FAIL() << skip;
    const std::string readOnly = "The file " + (dir / "ro.img").string() + " is read-only (permission denied).";
    const std::string journal = (desktop / "Journal for rw.img.Tovrin").string();
    EXPECT_EQ(*texts, "cannot|" + readOnly + "|refused|" + readOnly + "\n" + "refused|The journal file " + journal
                          + " could not be created: Permission denied|read-only\n");
    EXPECT_FALSE(std::filesystem::exists(desktop / "Journal for ro.img.Tovrin"));
}

// A fiber's write waits on a medium that hangs, holding the disk. The main context, which serves no
// user input while it waits, does not wait for it: its transfers of the disk are given up at once,
// saying why, and the fiber's write goes on to its end.
TEST_F(ImageFileTest, TheMainContextGivesUpATransferWhileAFibersWriteHangs)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    TestSupport::TempDir mediumDir;
    TestSupport::WriteFile(mediumDir / "medium.img", std::string(16 * 512, 'm'));
    BadSectorDevice medium(mediumDir, mediumDir / "medium.img", {"--slow-write=0:16:600000"},
                           BadSectorDevice::Attach::FileOnly);
    ASSERT_TRUE(medium.Started()) << "the FUSE file system did not start";
    // A main thread caught waiting on the medium is freed after a while, to see the test fail.
    medium.AnswerAfter(std::chrono::seconds(60));
    auto disk = std::make_shared<LocalFile>(medium.File(), false, 512);
    ASSERT_TRUE(medium.AskedByTheTest([&] { return disk->Open() && disk->EnableWriting(); })) << disk->LastErrorMsg();

    std::optional<bool> written;
    Thread writer([&] {
        BlockingCall::Scope offMainThread([] { return false; });
        const MemoryBlock data = MemoryBlock::FromString(std::string(512, 'W'));
        written = disk->WriteData(512, &data, 0, 512, false);
    });
    writer.Run();
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return medium.SlowWritesStarted() > 0 || written.has_value(); },
                                        std::chrono::seconds(30)));
    ASSERT_FALSE(written.has_value()) << "the write did not wait on the medium";

    const auto started = std::chrono::steady_clock::now();
    MemoryBlock out{512};
    const MemoryBlock data = MemoryBlock::FromString(std::string(512, 'X'));
    const std::string givenUp = "given up while another transfer of the disk waited on its medium";
    EXPECT_FALSE(disk->ReadData(0, 512, &out, 0));
    EXPECT_EQ(disk->LastErrorMsg(), givenUp);
    EXPECT_FALSE(disk->WriteData(1024, &data, 0, 512, false));
    EXPECT_EQ(disk->LastErrorMsg(), givenUp);
    EXPECT_EQ(medium.SlowWritesEnded(), 0u) << "the main context waited for the hung write";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

    medium.MakeFast();
    EXPECT_TRUE(TestSupport::ServeUntil([&] { return written.has_value(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(written.value_or(false)) << disk->LastErrorMsg();
    EXPECT_EQ(medium.SlowWritesStarted(), 1u) << "the main context's write reached the medium";
    medium.AskedByTheTest([&] { disk->Close(); });
}

// A command's run of writes ends when its time is up while a write of it waits on the medium, and
// meanwhile a view's read on the main context gives its own wait up, saying why. The run's end
// tells no failure for that: the command goes on, the text being the view's, not the run's.
TEST_F(ImageFileTest, AViewsReadGivenUpMakesNoFailureOfARunOfWrites)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    TestSupport::TempDir mediumDir;
    TestSupport::WriteFile(mediumDir / "medium.img", std::string(32 * 512, 'm'));
    BadSectorDevice medium(mediumDir, mediumDir / "medium.img", {"--slow-write=0:8:600000"},
                           BadSectorDevice::Attach::FileOnly);
    ASSERT_TRUE(medium.Started()) << "the FUSE file system did not start";
    medium.AnswerAfter(std::chrono::seconds(60));
    auto disk = std::make_shared<LocalFile>(medium.File(), false, 512);
    ASSERT_TRUE(medium.AskedByTheTest([&] { return disk->Open() && disk->EnableWriting(); })) << disk->LastErrorMsg();

    std::optional<int64_t> moved;
    std::string error;
    Thread command([&] {
        BlockingCall::Scope offMainThread([] { return false; });
        MemoryBlock zeros{8 * 512};
        bool readFailed = false;
        moved = disk->WriteRun(nullptr, 0, 0, 16 * 512, zeros, readFailed);
        error = disk->LastErrorMsg();
    });
    command.Run();
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return medium.SlowWritesStarted() > 0 || moved.has_value(); },
                                        std::chrono::seconds(30)));
    ASSERT_FALSE(moved.has_value()) << "the run did not wait on the medium";
    MemoryBlock out{512};
    EXPECT_FALSE(disk->ReadData(16 * 512, 512, &out, 0)) << "the view's read did not give its wait up";
    // The run's time is surely up before the medium answers: it ends after the chunk in hand.
    const auto pause = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    TestSupport::ServeUntil([&] { return std::chrono::steady_clock::now() >= pause; }, std::chrono::seconds(5));
    medium.MakeFast();
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return moved.has_value(); }, std::chrono::seconds(30)));
    EXPECT_EQ(*moved, 8 * 512) << "the run did not end as its time was up";
    EXPECT_EQ(error, "") << "the run tells of a failure";
    medium.AskedByTheTest([&] { disk->Close(); });
}

TEST_F(ImageFileTest, AFullJournalFolderIsNamedInTheFailure)
{
    REQUIRE_AVAILABLE(TestSupport::NeedsRoot("mounting a tmpfs"));
    TestSupport::TempDir full;
    if (mount("dravik-test", full.Path().c_str(), "tmpfs", 0, "size=8k") != 0)
        GTEST_FAIL() << "tmpfs cannot be mounted here: " << strerror(errno);
    struct Unmount {
        const std::filesystem::path& at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{full.Path()};
    Seams::SetDesktopFolder(full.Path().string());
    TestSupport::WriteFile(dir / "w.img", std::string(16 * 512, 'w'));
    auto disk = std::make_shared<LocalFile>(dir / "w.img", false, 512);
    ASSERT_TRUE(disk->Open());
    const std::string journal = (full / "Journal for w.img.Tovrin").string();

    // No room for the header: Make Writable fails and leaves no empty journal behind.
    TestSupport::WriteFile(full / "filler", std::string(8192, 'f'));
    ASSERT_EQ(std::filesystem::file_size(full / "filler"), 8192u) << "the tmpfs should be full";
    EXPECT_FALSE(disk->EnableWriting());
    EXPECT_EQ(disk->LastErrorMsg(), "The journal file " + journal + " could not be created: No space left on device");
    EXPECT_FALSE(std::filesystem::exists(journal));

    // Room for the header and a little more: the save that fills the folder fails once, saying so,
    // and the image keeps its bytes.
    std::filesystem::remove(full / "filler");
    ASSERT_TRUE(disk->EnableWriting()) << disk->LastErrorMsg();
    TestSupport::WriteFile(full / "filler", std::string(4096, 'f'));
    MemoryBlock data = MemoryBlock::FromString(std::string(16 * 512, 'Z'));
    EXPECT_FALSE(disk->WriteData(0, &data, 0, int32_t(data.Size()), true));
    EXPECT_EQ(disk->LastErrorMsg(), "The journal file " + journal + " could not be written: No space left on device");
    EXPECT_EQ(TestSupport::ReadFile(dir / "w.img"), std::string(16 * 512, 'w'));
}

TEST(InMemoryDisk, ReadOnlyBytes)
{
    auto bytes = std::make_shared<MemoryBlock>(Counting(1000).data(), 1000);
    auto disk = std::make_shared<BlockMemory>("Journal for x", "Block 7", bytes, 512);
    EXPECT_EQ(disk->PhysBlockCount(), 2);
    MemoryBlock out{512};
    EXPECT_TRUE(disk->ReadData(0, 512, &out, 0)) << "reads without being opened";
    EXPECT_FALSE(disk->ReadData(512, 512, &out, 0)) << "the last block is short";
    EXPECT_EQ(disk->LastErrorMsg(), "");
    EXPECT_FALSE(disk->ReadData(1000, 1, &out, 0));
    MemoryBlock ten{10};
    auto kilobyte = std::make_shared<BlockMemory>("h", "k", std::make_shared<MemoryBlock>(Counting(1024).data(), 1024), 512);
    ASSERT_TRUE(kilobyte->ReadData(510, 10, &ten, 0));
    EXPECT_EQ(ten.ToString(), Counting(1024).substr(510, 10));

    EXPECT_FALSE(disk->EnableWriting());
    EXPECT_EQ(disk->LastErrorMsg(), "Modification not possible");
    EXPECT_FALSE(disk->WriteData(0, &out, 0, 512, false));
    EXPECT_EQ(disk->LastErrorMsg(), "writing is not enabled");

    auto twin = std::make_shared<BlockMemory>("journal for X", "block 7", std::make_shared<MemoryBlock>(1000), 512);
    EXPECT_TRUE(disk->IsEqualTo(*twin));
    EXPECT_EQ(disk->HostName(), "Journal for x");
    EXPECT_EQ(disk->LocalShortName(), "Block 7");
}

// A long search on a fiber leaves the event loop its turns and stops promptly when asked.
TEST(LocalDiskBase, ALongSearchOnAFiberKeepsEventsFlowingAndStopsAtOnce)
{
    auto bytes = std::make_shared<MemoryBlock>(size_t(256) << 20);
    auto disk = std::make_shared<BlockMemory>("h", "m", bytes, 512);
    FindParams params;
    params.atOffset = -1;
    params.caseMatters = true;
    params.dataToFind = "not in there";
    int rounds = 0;
    bool ended = false;
    Thread search([&] {
        try {
            for (;; ++rounds) {
                int64_t position = 0;
                bool found = false;
                int32_t offset = 0;
                disk->FindInChunks(params, 512, 60000, 0, int64_t(bytes->Size()), position, found, offset);
            }
        } catch (const ThreadEndException&) {
            ended = true;
            throw;
        }
    });
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(5);
    search.Run();
    // However few ticks a busy machine grants, they keep coming while the search runs: a search that
    // held the event loop would never let the third one through.
    QElapsedTimer clock;
    clock.start();
    while (ticks < 3 && clock.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_GE(ticks, 3) << "timer events while the search ran";
    EXPECT_FALSE(ended);
    // The stop request ends the search where it is: the pass over the disk under way is not finished.
    const int roundsAtStop = rounds;
    search.Kill();
    while (!ended && clock.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_TRUE(ended);
    EXPECT_EQ(rounds, roundsAtStop);
}
