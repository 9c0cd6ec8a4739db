// A journal belongs to one disk: images of the same name in different folders keep journals of
// their own, and a file of another disk takes no entries and is restored from only when the user
// says so.
#include "JournalFixture.h"

#include "journal/JournalLocation.h"
#include "journal/JournalRecords.h"

namespace {

std::string HeaderDiskID(const std::filesystem::path& journal)
{
    return JournalFileHead::FromBytes(TestSupport::ReadFile(journal)).DiskName();
}

} // namespace

class JournalOwnership : public JournalFixture {
protected:
    // The image disk.img in a folder of its own under images, made of 8 blocks 'a', 'b'... (or
    // 'A', 'B'...) when it does not exist yet.
    std::shared_ptr<LocalFile> ImageIn(const std::string& folder, char fill, int blockSize = 512)
    {
        std::filesystem::create_directories(images.Path() / folder);
        if (!std::filesystem::exists(images.Path() / folder / "disk.img"))
            TestSupport::WriteFile(images.Path() / folder / "disk.img", Pattern(8, blockSize, fill));
        auto disk = std::make_shared<LocalFile>(images.Path() / folder / "disk.img", false, blockSize);
        EXPECT_TRUE(disk->Open());
        return disk;
    }
    std::string Block(const std::string& folder, int block)
    {
        return TestSupport::ReadFile(images.Path() / folder / "disk.img").substr(size_t(block) * 512, 512);
    }
    std::filesystem::path Numbered(int number) const
    {
        return number == 1 ? JournalPath("disk.img")
                           : desktop.Path() / ("Journal for disk.img (" + std::to_string(number) + ").Tovrin");
    }
};

TEST_F(JournalOwnership, SameNamedImagesInTwoFoldersKeepTheirOwnJournals)
{
    auto first = ImageIn("one", 'a');
    auto second = ImageIn("two", 'A');
    ASSERT_TRUE(first->EnableWriting()) << first->LastErrorMsg();
    ASSERT_TRUE(second->EnableWriting()) << second->LastErrorMsg();
    EXPECT_EQ(first->Journal()->FileRef(), Numbered(1));
    EXPECT_EQ(second->Journal()->FileRef(), Numbered(2));
    ASSERT_TRUE(Write(*first, 512, std::string(512, 'X')));
    ASSERT_TRUE(Write(*second, 1024, std::string(512, 'Y')));
    EXPECT_EQ(HeaderDiskID(Numbered(1)), first->LocalName());
    EXPECT_EQ(HeaderDiskID(Numbered(2)), second->LocalName());

    // Opened again, in the other order, each disk finds its own journal and lists only its blocks.
    first.reset();
    second.reset();
    auto secondAgain = ImageIn("two", 'A');
    auto firstAgain = ImageIn("one", 'a');
    auto secondList = secondAgain->NewJournalIterator(false);
    auto firstList = firstAgain->NewJournalIterator(false);
    ASSERT_TRUE(secondList && firstList);
    EXPECT_EQ(Summary(List(*secondList)), "M:Starting new session B2");
    Listed firstEntries = List(*firstList);
    EXPECT_EQ(Summary(firstEntries), "M:Starting new session B1");

    // Restoring the first image's block writes the first image only.
    ASSERT_TRUE(firstAgain->EnableWriting()) << firstAgain->LastErrorMsg();
    ASSERT_TRUE(firstAgain->Journal()->Rollback(Ids(firstEntries), true));
    EXPECT_EQ(Block("one", 1), std::string(512, 'b'));
    EXPECT_EQ(Block("two", 2), std::string(512, 'Y'));
    EXPECT_TRUE(reports.empty()) << reports.front();
    // The first journal is gone now that all of it was restored; the second image keeps its own,
    // and the first image's next journal takes the free name again.
    EXPECT_FALSE(std::filesystem::exists(Numbered(1)));
    EXPECT_EQ(*Globals::LocateJournalFile(*secondAgain, false), Numbered(2));
    EXPECT_EQ(*Globals::LocateJournalFile(*firstAgain, false), Numbered(1));
}

TEST_F(JournalOwnership, TheNameOfEveryDesktopFileDecidesNothingItsHeaderDoes)
{
    auto disk = ImageIn("mine", 'a');
    const std::string other = JournalFileHead::ForDisk("disk.img (/elsewhere)", 512).Bytes();
    struct Row {
        const char* name;
        std::vector<std::pair<int, std::string>> files; // numbered Desktop files and their bytes
        int expected;
    };
    const std::string mine = JournalFileHead::ForDisk(disk->LocalName(), 512).Bytes();
    const std::string mineIn2048 = JournalFileHead::ForDisk(disk->LocalName(), 2048).Bytes();
    const Row rows[] = {
        {"no file yet", {}, 1},
        {"the first name is another disk's", {{1, other}}, 2},
        {"own journal after a gap", {{1, other}, {3, mine}}, 3},
        {"own journal before a free name", {{2, mine}}, 2},
        {"first free name fills a gap", {{1, other}, {3, other}}, 2},
        {"same disk name, other block size", {{1, mineIn2048}}, 2},
        {"not a journal at all", {{1, "some notes"}}, 2},
        {"an empty file is taken over", {{1, other}, {2, ""}}, 2},
        {"a header cut short is taken over", {{1, mine.substr(0, 40)}}, 1},
        {"names that only look numbered", {{1, other}, {2, other}}, 3},
    };
    for (const Row& row : rows) {
        std::filesystem::remove_all(desktop.Path());
        std::filesystem::create_directory(desktop.Path());
        for (const auto& [number, bytes] : row.files)
            TestSupport::WriteFile(Numbered(number), bytes);
        TestSupport::WriteFile(desktop.Path() / "Journal for disk.img (02).Tovrin", mine);
        TestSupport::WriteFile(desktop.Path() / "Journal for disk.img (x).Tovrin", mine);
        EXPECT_EQ(*Globals::LocateJournalFile(*disk, false), Numbered(row.expected)) << row.name;
    }
}

TEST_F(JournalOwnership, NamesLongerThanTheHeaderFieldStillTellTheDisksApart)
{
    const std::string deep = std::string(90, 'd');
    auto first = ImageIn(deep + "/one", 'a');
    auto second = ImageIn(deep + "/two", 'A');
    ASSERT_GT(first->LocalName().size(), JournalFileHead::kDiskIDWidth);
    ASSERT_EQ(first->LocalName().substr(0, 80), second->LocalName().substr(0, 80));
    ASSERT_TRUE(first->EnableWriting()) << first->LastErrorMsg();
    ASSERT_TRUE(second->EnableWriting()) << second->LastErrorMsg();
    EXPECT_NE(first->Journal()->FileRef(), second->Journal()->FileRef());
    EXPECT_EQ(HeaderDiskID(first->Journal()->FileRef()), first->LocalName());

    // A file of an older version, without the whole name, is matched by its first 80 bytes.
    JournalFileHead older = JournalFileHead::ForDisk(first->LocalName(), 512);
    older.comment.clear();
    EXPECT_TRUE(older.BelongsTo(first->LocalName(), 512));
    EXPECT_FALSE(JournalFileHead::ForDisk(first->LocalName(), 512).BelongsTo(second->LocalName(), 512));
}

TEST_F(JournalOwnership, AnotherDisksFileTakesNoEntriesAndIsRestoredOnlyWhenTheUserSaysSo)
{
    auto source = ImageIn("source", 'a');
    auto target = ImageIn("target", 'A');
    ASSERT_TRUE(source->EnableWriting());
    ASSERT_TRUE(Write(*source, 512, std::string(512, 'X')));
    const std::filesystem::path file = source->Journal()->FileRef();
    const std::string fileBytes = TestSupport::ReadFile(file);
    source.reset();

    auto foreign = std::make_shared<JournalFile>(file, target);
    EXPECT_FALSE(foreign->AppendMarker("x"));
    EXPECT_EQ(foreign->LastErrorMsg(), "The journal file " + file.string() + " belongs to another disk (disk.img ("
                                           + (images.Path() / "source").string() + "))");
    EXPECT_EQ(TestSupport::ReadFile(file), fileBytes);

    ASSERT_TRUE(target->EnableWriting());
    std::vector<Seams::DialogRequest> asked;
    Seams::DialogAnswer::Button answer = Seams::DialogAnswer::Button::Cancel;
    Seams::SetDialogResponder([&](const Seams::DialogRequest& request) {
        asked.push_back(request);
        Seams::DialogAnswer a;
        a.button = answer;
        return a;
    });
    EXPECT_FALSE(foreign->WriteBackAll(false));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].message, "Restore blocks that were saved from another disk?");
    EXPECT_NE(asked[0].explanation.find("disk.img (" + (images.Path() / "source").string() + ")"), std::string::npos);
    EXPECT_NE(asked[0].explanation.find(target->LocalName()), std::string::npos);
    EXPECT_EQ(asked[0].actionCaption, "Restore");
    EXPECT_EQ(Block("target", 1), std::string(512, 'B'));

    answer = Seams::DialogAnswer::Button::Action;
    EXPECT_TRUE(foreign->WriteBackAll(false)) << foreign->LastErrorMsg();
    EXPECT_EQ(Block("target", 1), std::string(512, 'b'));
    EXPECT_EQ(asked.size(), 2u);
    // The disk's own journal never asks.
    ASSERT_TRUE(Write(*target, 0, std::string(512, 'Z')));
    auto own = target->NewJournalIterator(false);
    ASSERT_TRUE(own);
    ASSERT_TRUE(target->Journal()->Rollback(Ids(List(*own)), true));
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_EQ(Block("target", 0), std::string(512, 'A'));
}

// The Desktop file of the disk's journal leads to a file whose attributes or reads hang: the search
// for the disk's journal is given up at Abort, asks the user for nothing, and places no second journal.
TEST_F(JournalOwnership, ASearchGivenUpAtAbortAsksNothingAndPlacesNoOtherJournal)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    struct Case {
        const char* name;
        std::function<bool(LocalFile&)> use;
    };
    const Case cases[] = {
        {"listing the journal", [](LocalFile& d) { return d.NewJournalIterator(true) != nullptr; }},
        {"enabling writing", [](LocalFile& d) { return d.EnableWriting(); }},
    };
    for (const Hang hang : {Hang::Stats, Hang::Reads}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (hang == Hang::Stats ? ", its attributes hang" : ", its reads hang"));
            HungMedium hung(hang);
            std::filesystem::create_symlink(hung.device.File(), Numbered(1));
            auto disk = ImageIn("one", 'a');
            EXPECT_FALSE(UsedUntilAbort(hung, [&] { return c.use(*disk); }));
            EXPECT_TRUE(otherDialogs.empty()) << otherDialogs[0];
            EXPECT_FALSE(std::filesystem::exists(Numbered(2))) << "a second journal was placed";
            EXPECT_TRUE(reports.empty()) << reports[0];
            std::filesystem::remove(Numbered(1));
            std::filesystem::remove(Numbered(2));
        }
    }
}
