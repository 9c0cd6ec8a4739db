// A FAT image made by mkfs.fat, edited through containers with journaling, and rolled back.
#include "TestSupport.h"
#include "framework/MemoryBlock.h"
#include "framework/Seams.h"
#include "journal/JournalFile.h"
#include "journal/JournalIterator.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "model/NotificationReceiver.h"

#include <gtest/gtest.h>

namespace {

// Edits one image through containers of three block sizes and checks what reaches the journal, the
// image and a change listener, then undoes it all. The containers share one LocalFile, so their
// writes land in one journal as entries of 512-byte disk blocks, whatever the container's own
// block size. Listener keeps the id and the first four bytes of the buffer at each notification,
// which shows whether the tracked sector held old or new data just then. The ids read from the
// journal are what Rollback takes.
class Listener : public NotificationReceiver {
public:
    void Notify(int32_t id, const std::any& info) override
    {
        // The cast needs the any to hold exactly a DataCache*; another type throws
        // std::bad_any_cast.
        auto* buffer = std::any_cast<DataCache*>(info);
        heard.push_back(std::to_string(id) + ":" + buffer->StringValue(0, 4));
    }
    std::vector<std::string> heard;
};

} // namespace

TEST(JournalEndToEnd, WriteThroughContainersThenRollBack)
{
    REQUIRE_TOOLS("mkfs.fat");
    TestSupport::TempDir desktop;
    TestSupport::TempDir dir;
    Seams::SetDesktopFolder(desktop.Path().string());
    std::vector<std::string> reports;
    Seams::SetDialogResponder([&](const Seams::DialogRequest& r) {
        reports.push_back(r.explanation);
        return Seams::DialogAnswer{};
    });
    std::filesystem::path image = dir / "fat.img";
    ASSERT_EQ(TestSupport::Run({"mkfs.fat", "-C", image.string(), "1024"}), 0);
    // Taken before the disk is opened for writing, as the reference for the saved blocks and the
    // final image.
    const std::string original = TestSupport::ReadFile(image);

    auto disk = std::make_shared<LocalFile>(image, false, 512);
    ASSERT_TRUE(disk->Open());
    ASSERT_TRUE(disk->EnableWriting()) << disk->LastErrorMsg();
    auto sectors = std::make_shared<Container>(disk, 512);
    std::shared_ptr<DataCache> bootSector = sectors->ReadBlocks(0, 1);
    ASSERT_TRUE(bootSector);
    Listener listener;
    bootSector->TrackChanges(&listener, 1, 2, "test");

    // Blocks 0 to 3 through a 512-byte container, blocks 8 to 15 through a 4096-byte one, and
    // 256 bytes at block 3 of a 256-byte container: the middle of physical block 1.
    ASSERT_TRUE(sectors->WriteBlocks(0, MemoryBlock::FromString(std::string(4 * 512, 'Z'))));
    ASSERT_TRUE(std::make_shared<Container>(disk, 4096)->WriteBlocks(1, MemoryBlock::FromString(std::string(4096, 'F'))));
    ASSERT_TRUE(std::make_shared<Container>(disk, 256)->WriteBlocks(3, MemoryBlock::FromString(std::string(256, 'Q'))));
    // Id 1 arrives while the buffer still holds the old bytes, id 2 once it holds the new ones.
    // The later writes miss block 0, so they add nothing here.
    EXPECT_EQ(listener.heard, (std::vector<std::string>{"1:" + original.substr(0, 4), "2:ZZZZ"}));
    EXPECT_EQ(bootSector->ToString(), std::string(512, 'Z'));

    auto iterator = disk->NewJournalIterator(false);
    ASSERT_TRUE(iterator);
    std::vector<int64_t> ids;
    std::string listing;
    JournalEntryInfo entry;
    bool error = false;
    while (iterator->GetNextEntry(entry, error)) {
        ids.push_back(entry.id);
        listing += (listing.empty() ? "" : " ") + (entry.blockNumber < 0 ? entry.comment : std::to_string(entry.blockNumber));
        // Only blocks 0 to 3 pass this test. The id is already counted, so the last entry sees a
        // size of 14: one marker, 4 + 8 blocks, and block 1 again.
        if (entry.blockNumber >= 0 && entry.blockNumber < 8) {
            std::string saved = disk->Journal()->RetrieveBlock(entry.id)->ToString();
            // The last entry saves block 1 again, which held Z by then.
            std::string expected =
                ids.size() == 14 ? std::string(512, 'Z') : original.substr(size_t(entry.blockNumber) * 512, 512);
            EXPECT_EQ(saved, expected) << "block " << entry.blockNumber;
        }
    }
    EXPECT_FALSE(error);
    EXPECT_EQ(listing, "Starting new session 0 1 2 3 8 9 10 11 12 13 14 15 1");
    std::string edited = TestSupport::ReadFile(image);
    EXPECT_EQ(edited.substr(512 + 256, 256), std::string(256, 'Q'));

    listener.heard.clear();
    // Block 1 was saved twice, first with its original bytes and later with Z, so the older copy
    // has to be the one that remains.
    ASSERT_TRUE(disk->Journal()->Rollback(ids, true));
    EXPECT_TRUE(TestSupport::ReadFile(image) == original) << "the image is back byte for byte";
    EXPECT_EQ(bootSector->ToString(), original.substr(0, 512)) << "the tracking buffer reloaded";
    EXPECT_EQ(listener.heard.back(), "2:" + original.substr(0, 4));
    EXPECT_FALSE(std::filesystem::exists(disk->Journal()->FileRef())) << "every entry freed: the file is gone";
    EXPECT_TRUE(iterator->NeedsReset());
    EXPECT_TRUE(reports.empty()) << reports.front();
}
