// Writing partition maps: what Dravik writes or converts passes the standard verifiers and reads
// back as meant, nothing shrinks without the user's word, refusals write nothing, a failed write
// leaves the map in memory as read, and rolling the journal back restores the image byte for byte.
#include "DialogAnswers.h"
#include "FakeDisk.h"
#include "MapTestSupport.h"

#include "journal/JournalFile.h"
#include "journal/JournalIterator.h"
#include "localdisk/LocalFile.h"
#include "model/ChunkChangeInfo.h"
#include "model/Container.h"
#include "model/DataCache.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <set>
#include <sstream>

namespace {

using namespace MapTestSupport;
using Button = Seams::DialogAnswer::Button;
using TestSupport::TempDir;

// The GPT type GUID of Microsoft basic data. The four-partition conversion expects it for the
// FAT32 partition of MBR type $0C and for the NTFS partition of type $07 alike, so the two stay
// distinguishable only by the MBR type kept in their names.
constexpr const char* kBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
// 13 MiB: FAT32, NTFS, ext2 and an unformatted partition that runs to the disk's last block.
constexpr int64_t kFourPartBlocks = 26624;

// Declared ahead of its definition because the fixture's MakeFourPartitionMBR calls it from inside
// the class body.
void PlaceFile(const std::string& image, int64_t block, const std::filesystem::path& file);

// Googletest builds a new fixture object for each test, so the temporary folders, the recorded
// dialogs and the queued answers start fresh in each. Within one test they persist, which is why
// tests that loop over rows clear the recorded dialogs themselves.
class MapWriting : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_TOOLS("sfdisk", "sgdisk");
        Seams::SetDesktopFolder(desktop.Path().string());
        // Wires the dialogs to the fixture: a request is recorded in shown and takes its answer
        // from the queue. An empty queue counts as consent, which the tests use: in the
        // four-partition conversion one Cancel is queued and used up by the first attempt, and the
        // second attempt then goes through both of its questions with nothing queued.
        TestSupport::AnswerDialogsFrom(shown, answers);
    }

    // An image file as a container; writing is enabled by the map when it writes.
    static std::shared_ptr<Container> Open(const std::string& image)
    {
        auto disk = std::make_shared<LocalFile>(image, false, 512);
        // An EXPECT and not an ASSERT, since a fatal assertion returns without a value and can't
        // be used in a function that returns one. A disk that fails to open is therefore reported
        // here and the test runs on until its own checks fail.
        EXPECT_TRUE(disk->Open()) << image;
        return std::make_shared<Container>(disk, 512);
    }

    // Makes a zeroed image of the given number of 512-byte blocks and lets sfdisk write the
    // partition table. The script is stored beside the image as name.layout and fed to sfdisk as
    // its input. Start and size values in the scripts count 512-byte blocks, and lines without a
    // start leave the placing to sfdisk.
    std::string MakeImage(const std::string& name, int64_t blocks, const std::string& sfdiskScript)
    {
        std::string image = MakeBlankImage(tmp, name, blocks * 512).string();
        TestSupport::WriteFile(tmp / (name + ".layout"), sfdiskScript);
        std::string out;
        // The image is a plain file, so sfdisk is told neither to check whether a device is in use
        // nor to have the kernel read the table again.
        EXPECT_EQ(RunToolWithInput({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", image}, tmp / (name + ".layout"),
                                   &out),
                  0)
            << out;
        return image;
    }

    // Block numbers of the journal's block entries, in journal order.
    static std::vector<int64_t> JournaledBlocks(const Container& cont, std::vector<int64_t>* ids = nullptr)
    {
        // Walks the journal from its first entry and collects block numbers, and on request the
        // entry ids in the same order. A block written twice appears twice, so a comparison with
        // an expected list checks count and order of the writes as well as their places. A disk
        // that isn't a LocalFile, or one without a journal, gives an empty list.
        std::vector<int64_t> blocks;
        auto disk = std::dynamic_pointer_cast<LocalFile>(cont.BaseDisk());
        if (!disk || !disk->Journal())
            return blocks;
        std::shared_ptr<JournalIterator> it = disk->Journal()->NewIterator();
        JournalEntryInfo entry;
        bool error = false;
        while (it && it->GetNextEntry(entry, error)) {
            // Entries with a negative block number don't describe a saved block; they are left out
            // of both lists, so that the ids stay parallel to the blocks.
            if (entry.blockNumber >= 0) {
                blocks.push_back(entry.blockNumber);
                if (ids)
                    ids->push_back(entry.id);
            }
        }
        // The loop ends in the same way at the journal's end and at a read failure. Only this flag
        // tells them apart; without it a journal broken halfway would look like a short one.
        EXPECT_FALSE(error);
        return blocks;
    }

    // Writes back every saved block of the disk's journal.
    static void RollBack(const Container& cont)
    {
        // The ids are passed on in journal order and in full, so writes from several commands on
        // one disk are undone together. Where a block was saved twice, the result has to be its
        // oldest content, which the callers check by comparing the image with the bytes they kept.
        std::vector<int64_t> ids;
        JournaledBlocks(cont, &ids);
        // An empty journal is a failure here, since a rollback of nothing would otherwise pass
        // unnoticed. A fatal assertion leaves only this helper; the caller goes on and its
        // comparison of the image fails as well. Having ids also means that the cast to LocalFile
        // below succeeds.
        ASSERT_FALSE(ids.empty());
        auto disk = std::dynamic_pointer_cast<LocalFile>(cont.BaseDisk());
        ASSERT_TRUE(disk->Journal()->Rollback(ids, false));
    }

// 13 MiB: FAT32, NTFS, ext2 and an unformatted partition that runs to the disk's last block.
    std::string MakeFourPartitionMBR()
    {
        // The partitions adjoin without gaps: 2048 + 16384 = 18432, + 4096 = 22528, + 2048 =
        // 24576, + 2048 = 26624, which is kFourPartBlocks. The last partition thus covers the 33
        // blocks at the end that a backup GPT needs, and that is what forces the question about
        // shrinking.
        std::string image = MakeImage("four.img", kFourPartBlocks,
                                 "label: dos\nstart=2048, size=16384, type=c\nstart=18432, size=4096, type=7\n"
                                 "start=22528, size=2048, type=83\nstart=24576, size=2048, type=82\n");
        // A volume to be formatted in a file of its own and then copied to its partition's first
        // block, as the mkfs tools are given a whole file and not an offset in one. The byte sizes
        // equal the partition sizes in the script above and must change with them. The fourth
        // partition gets no volume.
        struct Volume {
            const char* file;
            int64_t bytes;
            std::vector<std::string> argv;
            int64_t block;
        } volumes[] = {{"fat32", 16384 * 512, {"mkfs.fat", "-F", "32"}, 2048},
                       {"ntfs", 4096 * 512, {"mkntfs", "-F", "-Q", "-q"}, 18432},
                       {"ext2", 2048 * 512, {"mkfs.ext2", "-q", "-F"}, 22528}};
        for (Volume& v : volumes) {
            std::filesystem::path file = MakeBlankImage(tmp, v.file, v.bytes);
            // The file name goes last, after the options, where all three tools expect the target.
            v.argv.push_back(file.string());
            std::string out;
            EXPECT_EQ(RunTool(v.argv, &out), 0) << v.argv[0] << ": " << out;
            PlaceFile(image, v.block, file);
        }
        return image;
    }

    // Reduces the recorded dialogs to their messages, in the order they were shown. Tests compare
    // the whole list, so an extra question fails them just as a missing one does.
    std::vector<std::string> Messages() const
    {
        std::vector<std::string> out;
        for (const auto& r : shown)
            out.push_back(r.message);
        return out;
    }

    TempDir desktop;
    TempDir tmp;
    // Grows over the whole test. Code that checks for exactly the questions of one command clears
    // it before that command, otherwise earlier dialogs are still in the list.
    std::vector<Seams::DialogRequest> shown;
    std::deque<Button> answers;
};

// sgdisk's report of one partition, and the disk's identifier line.
std::string SgdiskIdentity(const std::string& image, int partitions)
{
    // Joins the disk GUID's line from the table listing with the detailed report of partitions 1
    // to the given count. Those reports hold type and unique GUID, first and last block,
    // attributes and name, so comparing the text before and after a write shows a change in any of
    // these.
    std::string all;
    std::string out;
    RunTool({"sgdisk", "-p", image}, &out);
    size_t at = out.find("Disk identifier (GUID):");
    // Takes the text from the label up to and including the line end. A listing without the label
    // yields a fixed text, which then differs from the identity taken of a good image.
    all += at == std::string::npos ? "no disk GUID\n" : out.substr(at, out.find('\n', at) - at + 1);
    for (int i = 1; i <= partitions; ++i) {
        RunTool({"sgdisk", "-i", Globals::IntStr(int64_t(i)), image}, &out);
        all += out;
    }
    return all;
}

void PlaceFile(const std::string& image, int64_t block, const std::filesystem::path& file)
{
    // Opening for reading as well as writing keeps the existing content; an output stream opened
    // for writing alone would cut the image to zero length first.
    std::fstream out(image, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(block * 512);
    std::string bytes = TestSupport::ReadFile(file);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// Overwrites bytes in place at an offset counted in bytes, not blocks, without changing anything
// around them. Tests use it to plant damage or hand-made table entries, and do so before they open
// the image as a disk.
void PlaceBytes(const std::string& image, int64_t offset, const std::string& bytes)
{
    std::fstream out(image, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(offset);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// --- converting an MBR ------------------------------------------------------------------------------

TEST_F(MapWriting, ConvertingFourPartitionsAsksBeforeShrinkingAndPassesTheVerifiers)
{
    REQUIRE_TOOLS("mkfs.fat", "mkntfs", "mkfs.ext2");
    std::string image = MakeFourPartitionMBR();
    const std::string original = TestSupport::ReadFile(image);
    auto cont = Open(image);
    DiskPartitions map(cont);
    ASSERT_TRUE(map.Read());
    ASSERT_FALSE(map.NeedsFix());
    ASSERT_TRUE(map.CanConvertToGPT());
    const std::string asRead = Report(map);

    // The last partition reaches into the blocks of the backup GPT: declined, nothing happens.
    answers = {Button::Cancel};
    // Cancel is the single queued answer, so the conversion stops at its first question. The
    // checks that follow cover both halves of a refusal: the map object still reports what was
    // read, and the image has the same bytes.
    EXPECT_FALSE(map.ConvertToGPT());
    EXPECT_EQ(Messages(), std::vector<std::string>{"Warning: Unsafe shrinking"});
    EXPECT_EQ(map.partType, DiskPartitions::MapTypeMBR);
    EXPECT_EQ(Report(map), asRead);
    EXPECT_TRUE(TestSupport::ReadFile(image) == original);

    shown.clear();
    // The queue is empty now, so both questions are agreed to. Consent to shrinking comes first
    // and enabling the disk for writing second, which means a refused shrink leaves the disk not
    // yet writable.
    ASSERT_TRUE(map.ConvertToGPT()) << map.WriteError();
    EXPECT_EQ(Messages(), (std::vector<std::string>{"Warning: Unsafe shrinking", "Enable Writing?"}));
    EXPECT_EQ(SgdiskProblems(image), "");
    // A GPT with 128 entries takes 33 blocks at the end: 32 for the array and one for the header.
    // The last usable block is therefore n - 34 = 26590, and the partition at 24576 is left with
    // 26590 - 24576 + 1 = 2015 of its 2048 blocks. The other three keep their sizes.
    const int64_t n = kFourPartBlocks;
    EXPECT_EQ(SfdiskGPT(image), std::string("gpt\n") + "2048 16384 " + kBasicData + " MBR Type was: $0C\n"
                                    + "18432 4096 " + kBasicData + " MBR Type was: $07\n"
                                    + "22528 2048 0FC63DAF-8483-4772-8E79-3D69D8477DE4 MBR Type was: $83\n"
                                    + "24576 " + Globals::IntStr(n - 34 - 24576 + 1)
                                    + " 0657FD6D-A4AB-43C4-84E5-0933C84B4F4F MBR Type was: $82\n");
    EXPECT_EQ(map.partType, DiskPartitions::MapTypeGPT);
    EXPECT_EQ(map.parts[0]->FSInfo(), "FAT");
    EXPECT_EQ(map.parts[1]->FSInfo(), "NTFS");

    // Every block written has its journal entry, in the order the GPT is written; rolled back,
    // the image is the MBR image again.
    std::vector<int64_t> expected{1};
    for (int64_t b = 2; b < 34; ++b)
        expected.push_back(b);
    // The backup array fills n - 33 to n - 2 and its header follows in n - 1. Block 0 comes last:
    // until it is replaced the old MBR is still the table in force, so a write that breaks off
    // earlier leaves the disk readable as before. Altogether 1 + 32 + 32 + 1 + 1 = 67 blocks are
    // journaled.
    for (int64_t b = n - 33; b < n - 1; ++b)
        expected.push_back(b);
    expected.push_back(n - 1);
    expected.push_back(0);
    EXPECT_EQ(JournaledBlocks(*cont), expected);
    RollBack(*cont);
    EXPECT_TRUE(TestSupport::ReadFile(image) == original);
    EXPECT_EQ(SfdiskProblems(image), "");
}

TEST_F(MapWriting, ConvertingRefusesWhatAGPTCannotHold)
{
    // Too small for two GPTs; and a map that needs repair first.
    std::string tiny = MakeImage("tiny.img", 60, "label: dos\nstart=34, size=10, type=83\n");
    // Two copies and the protective MBR need 1 + 33 + 33 = 67 blocks and this disk has 60. The
    // partition starts at block 34, just behind the primary copy, so it is the disk's size and not
    // the partition that stands in the way.
    DiskPartitions small(Open(tiny));
    ASSERT_TRUE(small.Read());
    ASSERT_FALSE(small.NeedsFix());
    EXPECT_FALSE(small.ConvertToGPT());
    EXPECT_NE(small.WriteError().find("too few for the two copies"), std::string::npos) << small.WriteError();
    EXPECT_TRUE(shown.empty());

    std::string overlapping = MakeImage("overlap.img", 8192, "label: dos\nstart=2048, size=4096, type=83\n");
    // Fills the second slot behind sfdisk's back, which is why the entry is built by hand: it is
    // written to slot 0 of a scratch block and its 16 bytes are then placed at 446 + 16. It covers
    // blocks 4000 to 4999, inside the first partition's 2048 to 6143.
    PlaceBytes(overlapping, 446 + 16, [] {
        MemoryBlock slot(512);
        DiskPartitions::MBR_Entry{0, 0x83, 4000, 1000}.Write(slot, 0);
        return slot.StringValue(446, 16);
    }());
    const std::string before = TestSupport::ReadFile(overlapping);
    DiskPartitions map(Open(overlapping));
    ASSERT_TRUE(map.Read());
    EXPECT_TRUE(map.NeedsFix());
    // Converting is still offered for this map; the refusal comes from ConvertToGPT itself, with a
    // message that asks for the repair first.
    ASSERT_TRUE(map.CanConvertToGPT());
    EXPECT_FALSE(map.ConvertToGPT());
    EXPECT_EQ(Messages(), std::vector<std::string>{"Partition Map appears to need repair first"});
    EXPECT_TRUE(TestSupport::ReadFile(overlapping) == before);
}

// Reads the 92 bytes of a GPT header from the image file, independently of the code under test.
// Block 1 gives the primary and the disk's last block the backup. The content is not verified, so
// a damaged header is returned as it stands.
DiskPartitions::GPT_Header HeaderAt(const std::string& image, int64_t block)
{
    DiskPartitions::GPT_Header h;
    h.SetStringValue(true, TestSupport::ReadFile(image).substr(size_t(block) * 512, 92));
    return h;
}

// The 128 entries of 128 bytes of the header's array.
std::string ArrayOf(const std::string& image, const DiskPartitions::GPT_Header& h)
{
    // The place comes from the header, so the same call fetches the primary array at block 2 or
    // the backup array 33 blocks before the end. The length is fixed at 16384 bytes, whatever
    // entry count the header states.
    return TestSupport::ReadFile(image).substr(size_t(h.partitionEntryLBA) * 512, 128 * 128);
}

// Writes the header into its own block with a fresh checksum.
void PlaceHeader(const std::string& image, DiskPartitions::GPT_Header h)
{
    // The header's own checksum covers the checksum of the entry array, so a caller that changed
    // the array must have stored the new array checksum in the header before calling. The header
    // arrives by value; the caller's copy keeps its old checksum.
    h.headerCRC32 = h.ComputedCRC32();
    PlaceBytes(image, int64_t(h.myLBA) * 512, h.StringValue(true));
}

// start, size, type GUID and attributes of every entry of a GPT as sfdisk reads it, by start.
std::vector<std::string> SfdiskGPTEntries(const std::string& image)
{
    // A failure of sfdisk is returned as the only element, so that it shows up in the failed
    // comparison and is not mistaken for an empty table. An entry without attributes ends in a
    // blank, because the separator is added regardless; expected texts must end the same way.
    std::string failure;
    QJsonObject table = SfdiskTable(image, failure);
    if (!failure.empty())
        return {failure};
    std::vector<std::string> entries;
    for (const QJsonValue& v : table["partitions"].toArray()) {
        QJsonObject p = v.toObject();
        entries.push_back(Globals::IntStr(int64_t(p["start"].toDouble())) + " " + Globals::IntStr(int64_t(p["size"].toDouble()))
                          + " " + p["type"].toString().toUpper().toStdString() + " " + p["attrs"].toString().toStdString());
    }
    // Each text begins with its start block, and stoll stops at the blank behind it, so the
    // comparison is by number. Sorted as text, 10240 would come before 2048.
    std::sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
        return std::stoll(a) < std::stoll(b);
    });
    return entries;
}

TEST_F(MapWriting, ConvertingKeepsLogicalPartitionsAndGivesTheStandardTypesAsSgdiskDoes)
{
    // Primaries and an extended partition whose logical partitions carry the other common types;
    // sgdisk converts a copy of the same image.
    const char* logicalTypes[] = {"8e", "fd", "af", "7", "b", "c", "e", "6", "a5", "a6", "a9", "1", "4", "99"};
    std::string script = "label: dos\nstart=2048, size=1024, type=ef\nstart=4096, size=1024, type=83, bootable\n"
                         "start=6144, size=1024, type=82\nstart=8192, size=70000, type=5\n";
    // No start is given, so sfdisk places these one after the other inside the extended partition,
    // with room for the chain's own blocks. The type $99 stands last in the list, which the search
    // for its partition below depends on.
    for (const char* type : logicalTypes)
        script += std::string("size=1024, type=") + type + "\n";
    std::string image = MakeImage("logical.img", 81920, script);
    const std::string original = TestSupport::ReadFile(image);
    const std::string theirs = (tmp / "theirs.img").string();
    std::filesystem::copy_file(image, theirs);
    std::string out;
    ASSERT_EQ(RunTool({"sgdisk", "-g", theirs}, &out), 0) << out;

    auto cont = Open(image);
    DiskPartitions map(cont);
    ASSERT_TRUE(map.Read());
    ASSERT_EQ(Report(map), SfdiskReport(image, DiskPartitions::MapTypeMBR, false)); // the extended one too
    ASSERT_FALSE(map.NeedsFix());
    // The $99 partition was written last and is the last of the list as read. Its start is kept
    // now, as the conversion is about to replace the list's types.
    const int64_t unknownTypeStart = map.parts.back()->startBlk; // $99
    ASSERT_TRUE(map.ConvertToGPT()) << map.WriteError();
    // Nothing has to shrink: the extended partition ends at block 8192 + 70000 - 1 = 78191, well
    // before the last usable block 81920 - 34 = 81886. So enabling the disk for writing is the one
    // question.
    EXPECT_EQ(Messages(), std::vector<std::string>{"Enable Writing?"});
    EXPECT_EQ(SgdiskProblems(image), "");
    EXPECT_EQ(SfdiskProblems(image), "");

    std::vector<std::string> expected = SfdiskGPTEntries(theirs);
    // Three primaries and the logical partitions; the extended partition is a container and gets
    // no GPT entry. Checking the count first keeps a failure text of sfdisk from being adjusted
    // below as if it were an entry.
    ASSERT_EQ(expected.size(), 3 + std::size(logicalTypes)) << out;
    // Edits sgdisk's result at the two places where the programs differ on purpose, and leaves the
    // other entries as an independent reference. Entries are found by start block. The attribute
    // name can simply be appended because an entry without attributes already ends in a blank.
    for (std::string& entry : expected) {
        // sgdisk drops the active flag; Dravik makes it the legacy-BIOS-bootable attribute.
        if (std::stoll(entry) == 4096)
            entry += "LegacyBIOSBootable";
        // A type none of the common ones, on a partition nothing was recognised on: Dravik's type
        // that keeps the byte, where sgdisk says "Linux filesystem".
        if (std::stoll(entry) == unknownTypeStart)
            entry = Globals::IntStr(unknownTypeStart) + " 1024 00000000-0000-0000-0000-004D42520099 ";
    }
    EXPECT_EQ(SfdiskGPTEntries(image), expected);
    EXPECT_EQ(map.partType, DiskPartitions::MapTypeGPT);

    RollBack(*cont);
    EXPECT_TRUE(TestSupport::ReadFile(image) == original);
    EXPECT_EQ(SfdiskProblems(image), "");
}

// "number start" of every entry as sfdisk names its device node (image5 for the fifth slot), in
// slot order.
std::vector<std::string> SfdiskSlots(const std::string& image)
{
    // Keeps sfdisk's own order, unlike the helper that sorts by start, since the slot numbers are
    // what is compared.
    std::string failure;
    QJsonObject table = SfdiskTable(image, failure);
    if (!failure.empty())
        return {failure};
    std::vector<std::string> numbered;
    for (const QJsonValue& v : table["partitions"].toArray()) {
        QJsonObject p = v.toObject();
        // The image path is cut off the node name, which leaves the number: a node named after the
        // image with 5 behind it and start 6144 becomes "5 6144". Without this two images with
        // different file names could not be compared. A node that doesn't begin with the path is
        // kept whole and marked, so it shows in the failure.
        const std::string node = p["node"].toString().toStdString();
        numbered.push_back((node.rfind(image, 0) == 0 ? node.substr(image.size()) : "node " + node) + " "
                        + Globals::IntStr(int64_t(p["start"].toDouble())));
    }
    return numbered;
}

TEST_F(MapWriting, ConvertedPartitionsKeepTheirMBRNumbersAsSgdiskDoes)
{
    // Device names like /dev/sdX5 must survive a conversion: each partition takes the GPT slot of
    // its MBR number, the extended partition's slot stays empty, as sgdisk -g does on a copy.
    const struct {
        const char* what;
        const char* script;
    } cases[] = {
        {"an empty first slot, the extended partition between primaries",
         "label: dos\nIMG2 : start=2048, size=1024, type=83\nIMG3 : start=4096, size=20000, type=5\n"
         "IMG4 : start=30000, size=1024, type=ef\nIMG5 : start=6144, size=1024, type=82\n"
         "IMG6 : start=10240, size=1024, type=83\n"},
        {"the extended partition first, three logicals ahead of a primary on the disk",
         "label: dos\nIMG1 : start=2048, size=20000, type=5\nIMG2 : start=30000, size=1024, type=83\n"
         "IMG5 : start=4096, size=1024, type=83\nIMG6 : start=8192, size=1024, type=82\n"
         "IMG7 : start=12288, size=1024, type=7\n"},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "numbers" + Globals::IntStr(int64_t(++k)) + ".img";
        const std::string path = (tmp / name).string();
        std::string script = c.script;
        // sfdisk takes the partition number from the node name before the colon, so IMG5 has to
        // become the image's real path followed by 5. The script can only be completed here, as
        // the temporary folder is not known before the test runs.
        for (size_t at = script.find("IMG"); at != std::string::npos; at = script.find("IMG", at))
            script.replace(at, 3, path);
        std::string image = MakeImage(name, 40960, script);
        const std::string theirs = (tmp / ("theirs" + name)).string();
        std::filesystem::copy_file(image, theirs);
        std::string out;
        ASSERT_EQ(RunTool({"sgdisk", "-g", theirs}, &out), 0) << out;

        DiskPartitions map(Open(image));
        ASSERT_TRUE(map.Read());
        ASSERT_EQ(Report(map), SfdiskReport(image, DiskPartitions::MapTypeMBR, false));
        ASSERT_FALSE(map.NeedsFix()) << Report(map);
        ASSERT_TRUE(map.CanConvertToGPT()) << Report(map);
        ASSERT_TRUE(map.ConvertToGPT()) << map.WriteError();
        EXPECT_EQ(SgdiskProblems(image), "");
        const std::vector<std::string> expected = SfdiskSlots(theirs);
        // Each script has five lines of which one is the extended partition, so four entries
        // remain. For the first script they are "2 2048", "4 30000", "5 6144" and "6 10240", with
        // slots 1 and 3 empty. The count also rules out that both sides hold the same failure text
        // and pass as equal.
        ASSERT_EQ(expected.size(), 4u) << out;
        EXPECT_EQ(SfdiskSlots(image), expected);
    }
}

// A write that the disk hands on and that is never answered (a peer that does not answer in time)
// may have taken place: the map's failure says so, with the reason, and does not call the block
// unwritable.
TEST_F(MapWriting, AMapBlockWhoseWriteWasNotAnsweredMayOrMayNotHaveBeenWritten)
{
    // A disk that takes a write and then reports failure without knowing the outcome. Reads go to
    // the real file, so the map loads normally; the first write attempt switches the error text
    // and the uncertainty flag on for good.
    class UnansweredWrites : public LocalFile {
    public:
        using LocalFile::LocalFile;
        // The assignment yields true and is negated, so the call records that a write was handed
        // on and returns failure in one expression. No byte reaches the file.
        bool WriteData(int64_t, const MemoryBlock*, int32_t, int32_t, bool) override { return !(handedOn = true); }
        bool LastWriteUncertain() override { return handedOn; }
        std::string LastErrorMsg() override { return handedOn ? "not answered in time" : LocalFile::LastErrorMsg(); }
        bool handedOn = false;
    };
    std::string image = MakeImage("unanswered.img", 16384, "label: dos\nstart=2048, size=4096, type=83\n"
                                                          "start=8192, size=4096, type=83\n");
    auto disk = std::make_shared<UnansweredWrites>(image, false, 512);
    ASSERT_TRUE(disk->Open());
    DiskPartitions map(std::make_shared<Container>(disk, 512));
    ASSERT_TRUE(map.Read());
    // Nothing was edited; writing the map back still writes block 0, which is what brings the
    // fault out.
    EXPECT_FALSE(map.WriteBack());
    EXPECT_EQ(map.WriteError(), "Block 0 may or may not have been written: not answered in time");
}

TEST_F(MapWriting, ConvertingRefusesBeforeAskingWhenTheGPTWouldOverwriteAPartition)
{
    // A logical partition in the blocks of the backup GPT: no question, nothing written, the
    // partition named with its blocks.
    std::string image = MakeImage("tail.img", 16384, "label: dos\nstart=2048, size=4096, type=83\n"
                                                    "start=8192, size=8192, type=5\nstart=10240, size=2048, type=83\n"
                                                    "start=16355, size=10, type=82\n");
    // On 16384 blocks the backup GPT takes 16351 to 16383. The last logical partition covers 16355
    // to 16364 and so lies wholly inside; no shortening could keep it, which is why this is a
    // refusal and not a question. It is number 4 because the extended partition counts as number
    // 2.
    const std::string original = TestSupport::ReadFile(image);
    DiskPartitions map(Open(image));
    ASSERT_TRUE(map.Read());
    ASSERT_EQ(Report(map), SfdiskReport(image, DiskPartitions::MapTypeMBR, false));
    ASSERT_FALSE(map.NeedsFix());
    ASSERT_TRUE(map.CanConvertToGPT());
    const std::string asRead = Report(map);
    EXPECT_FALSE(map.ConvertToGPT());
    // The streamed text is evaluated only when the expectation fails, that is when a dialog was
    // shown, so taking the first message of the list is valid here.
    EXPECT_TRUE(shown.empty()) << Messages().front();
    EXPECT_NE(map.WriteError().find("Partition #4 (blocks 16355 to 16364)"), std::string::npos) << map.WriteError();
    EXPECT_EQ(map.partType, DiskPartitions::MapTypeMBR);
    EXPECT_EQ(Report(map), asRead);
    // The container opens without the right to write and the command enables it on the way. That
    // it is still off shows the refusal came before that step.
    EXPECT_FALSE(map.MapContainer()->CanWrite());
    EXPECT_TRUE(TestSupport::ReadFile(image) == original);

    // The last logical partition reaching into those blocks is the one shortened, after the
    // question, whose safe answer is the default.
    std::string last = MakeImage("last.img", 16384, "label: dos\nstart=2048, size=4096, type=83\n"
                                                   "start=8192, size=8192, type=5\nstart=10240, size=2048, type=83\n"
                                                   "start=14336, size=2048, type=83\n");
    const std::string lastOriginal = TestSupport::ReadFile(last);
    DiskPartitions lastMap(Open(last));
    ASSERT_TRUE(lastMap.Read());
    ASSERT_EQ(lastMap.parts.size(), 4u);
    // The partition runs from 14336 to 16383, the disk's last block. It starts before the backup's
    // first block 16351, so it can be shortened to end at 16350, and that makes it a matter for
    // the user.
    ASSERT_EQ(lastMap.parts[3]->startBlk + lastMap.parts[3]->allocatedBlocks, 16384);
    ASSERT_FALSE(lastMap.NeedsFix());
    answers = {Button::Cancel};
    EXPECT_FALSE(lastMap.ConvertToGPT());
    ASSERT_EQ(Messages(), std::vector<std::string>{"Warning: Unsafe shrinking"});
    EXPECT_TRUE(shown[0].defaultIsCancel);
    EXPECT_NE(shown[0].explanation.find("instead of block 16383"), std::string::npos) << shown[0].explanation;
    // Named as the list numbers it, the extended partition counted.
    EXPECT_EQ(shown[0].explanation.rfind("Partition #4 reaches", 0), 0u) << shown[0].explanation;
    EXPECT_TRUE(lastMap.Cancelled());
    EXPECT_EQ(lastMap.parts.size(), 4u);
    EXPECT_TRUE(TestSupport::ReadFile(last) == lastOriginal);
}

// --- GPTs read from the disk ------------------------------------------------------------------------

TEST_F(MapWriting, HybridGPTReloadedAndWrittenBackKeepsEveryIdentifierAndTheHybridEntries)
{
    std::string image = MakeBlankImage(tmp, "hybrid.img", 16 << 20).string();
    std::string out;
    ASSERT_EQ(RunTool({"sgdisk", "-o", "-n", "1:2048:+2M", "-t", "1:0700", "-c", "1:Alpha", "-n", "2:0:+3M", "-t",
                       "2:8300", "-c", "2:Beta Ωmega", "-A", "2:set:2", "-h", "1", image},
                      &out),
              0)
        << out;
    // Taken from sgdisk's own image. The second partition has a name beyond ASCII and an attribute
    // bit, so the later comparison also catches names or attributes that get lost on the way
    // through memory.
    const std::string identity = SgdiskIdentity(image, 2);
    // The 64 bytes of the four MBR entries and the two bytes of the boot mark behind them.
    const std::string table = TestSupport::ReadFile(image).substr(446, 66);
    auto cont = Open(image);
    DiskPartitions map(cont);
    ASSERT_TRUE(map.Read());
    ASSERT_EQ(map.partType, DiskPartitions::MapTypeMBR); // the hybrid entries first
    ASSERT_TRUE(map.CanReloadAsGPT());
    ASSERT_TRUE(map.ReloadAsGPT());
    ASSERT_EQ(map.partType, DiskPartitions::MapTypeGPT);

    // Run on a GPT that has nothing to repair: the command writes the map, and the verifier, the
    // identifiers and the hybrid table must come out as they went in.
    ASSERT_TRUE(map.FixChecksums()) << map.WriteError();
    EXPECT_EQ(SgdiskProblems(image), "");
    EXPECT_EQ(SgdiskIdentity(image, 2), identity);
    EXPECT_EQ(map.parts.size(), 2u);
    EXPECT_EQ(TestSupport::ReadFile(image).substr(446, 66), table); // the hybrid MBR stays as it was

    // A partition that a hybrid entry mirrors takes that entry along when it changes.
    ASSERT_TRUE(map.ReloadAsGPT());
    // The partition had 2 MiB, that is 4096 blocks. With 1024 the hybrid entry in the second slot
    // has to follow, since the two tables would otherwise describe the same partition differently.
    // The protective entry in the first slot keeps its type 0xEE.
    map.parts[0]->allocatedBlocks = 1024;
    ASSERT_TRUE(map.WriteBack()) << map.WriteError();
    MemoryBlock block0 = MemoryBlock::FromString(TestSupport::ReadFile(image).substr(0, 512));
    DiskPartitions::MBR_Entry mirror = DiskPartitions::MBR_Entry::Read(block0, 1);
    EXPECT_EQ(mirror.type, 0x07);
    EXPECT_EQ(mirror.firstLBA, 2048u);
    EXPECT_EQ(mirror.sectorCount, 1024u);
    EXPECT_EQ(DiskPartitions::MBR_Entry::Read(block0, 0).type, 0xEE);
    EXPECT_EQ(SgdiskProblems(image), "");
    // The journal holds the blocks of both commands, the checksum update and the edit. Undoing
    // them together must lead back to the table sgdisk wrote and not to the state between the two.
    RollBack(*cont);
    EXPECT_EQ(TestSupport::ReadFile(image).substr(446, 66), table);
}

TEST_F(MapWriting, FixChecksumsRepairsBrokenCRCsAndRefusesOtherEntryArrays)
{
    std::string image = MakeBlankImage(tmp, "crc.img", 8 << 20).string();
    std::string out;
    ASSERT_EQ(RunTool({"sgdisk", "-o", "-n", "1:2048:+1M", "-c", "1:One", "-n", "2:0:0", "-c", "2:Two", image}, &out), 0)
        << out;
    // The identity is taken before the damage, so that it can serve as the expected result of the
    // repair.
    const std::string identity = SgdiskIdentity(image, 2);
    // The primary header is block 1, with its own checksum at byte 16 and that of the entry array
    // at byte 88. The array starts at byte 1024, entries are 128 bytes apart and a name begins 56
    // bytes into its entry, so 1024 + 128 + 56 is the second partition's name. Its text needs an
    // explicit length because of the zero bytes in it.
    PlaceBytes(image, 512 + 16, "\x01\x02\x03\x04"); // header CRC
    PlaceBytes(image, 512 + 88, "\x05\x06\x07\x08"); // entry array CRC
    PlaceBytes(image, 1024 + 128 + 56, std::string("T\0w\0o\0!\0", 8)); // a name changed behind the CRC
    ASSERT_NE(SgdiskProblems(image), "");
    const std::string broken = TestSupport::ReadFile(image);

    auto cont = Open(image);
    DiskPartitions map(cont);
    ASSERT_TRUE(map.Read());
    EXPECT_EQ(map.Problems().size(), 3u); // both checksums, and that the backup copy is shown
    ASSERT_TRUE(map.FixChecksums()) << map.WriteError();
    EXPECT_EQ(SgdiskProblems(image), "");
    EXPECT_TRUE(map.Problems().empty());
    // The primary was rebuilt from the intact backup: the change behind the checksum is gone.
    EXPECT_EQ(map.parts[1]->typeStr, "Two");
    EXPECT_EQ(SgdiskIdentity(image, 2), identity);
    RollBack(*cont);
    EXPECT_TRUE(TestSupport::ReadFile(image) == broken);

    // 256 entries: read, but not rewritten, and nothing asked or written.
    std::string wide = MakeBlankImage(tmp, "wide.img", 8 << 20).string();
    ASSERT_EQ(RunTool({"sgdisk", "-o", "-S", "256", "-n", "1:2048:+1M", wide}, &out), 0) << out;
    // With 256 entries the array takes 64 blocks where the writer deals in 32. Rewriting it in the
    // usual size would drop entries or leave the copies in the wrong places, so the command has to
    // stop before it asks or writes.
    const std::string wideBytes = TestSupport::ReadFile(wide);
    shown.clear();
    DiskPartitions wideMap(Open(wide));
    ASSERT_TRUE(wideMap.Read());
    EXPECT_FALSE(wideMap.FixChecksums());
    EXPECT_NE(wideMap.WriteError().find("unsupported entry array size"), std::string::npos) << wideMap.WriteError();
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(TestSupport::ReadFile(wide) == wideBytes);
}

TEST_F(MapWriting, GPTWritesThatTheVerifiersWouldRejectAreRefused)
{
    std::string image = MakeBlankImage(tmp, "gpt.img", 8 << 20).string();
    std::string out;
    ASSERT_EQ(RunTool({"sgdisk", "-o", "-n", "1:2048:+1M", "-n", "2:0:+1M", image}, &out), 0) << out;
    const std::string bytes = TestSupport::ReadFile(image);
    const int64_t n = (8 << 20) / 512;

    // An edit that would give a table the verifiers reject, with a part of the reason expected for
    // it. The partitions before the edit are 2048 to 4095 and 4096 to 6143, and the usable blocks
    // run from 34 to 16350. The last row repeats one entry until there are 129; these overlap too,
    // yet the reason must be the number.
    struct Row {
        const char* name;
        std::function<void(DiskPartitions&)> change;
        const char* why;
    } rows[] = {
        {"overlap", [](DiskPartitions& m) { m.parts[1]->startBlk = m.parts[0]->startBlk + 10; }, "overlap"},
        {"before the first usable block", [](DiskPartitions& m) { m.parts[0]->startBlk = 20; }, "usable blocks 34"},
        {"empty entry", [](DiskPartitions& m) { m.parts[0]->allocatedBlocks = 0; }, "usable blocks"},
        {"start in the backup area", [n](DiskPartitions& m) { m.parts[1]->startBlk = n - 10; }, "usable blocks"},
        {"more than 128 entries",
         [](DiskPartitions& m) {
             while (m.parts.size() <= 128)
                 m.parts.push_back(m.parts[0]);
         },
         "a GPT holds 128"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The image is opened and read anew for each row, so an edit can't carry over into the
        // next. Since no row may write, all of them can share one image.
        DiskPartitions map(Open(image));
        ASSERT_TRUE(map.Read());
        row.change(map);
        EXPECT_FALSE(map.WriteBack());
        EXPECT_NE(map.WriteError().find(row.why), std::string::npos) << map.WriteError();
    }
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(TestSupport::ReadFile(image) == bytes);

    // A header whose usable blocks run into the backup's place on this disk (the image was cut).
    std::filesystem::resize_file(image, uintmax_t((n - 100) * 512));
    DiskPartitions cut(Open(image));
    ASSERT_TRUE(cut.Read());
    EXPECT_FALSE(cut.FixChecksums());
    EXPECT_NE(cut.WriteError().find("do not fit a disk of"), std::string::npos) << cut.WriteError();
}

// --- MBRs -------------------------------------------------------------------------------------------

TEST_F(MapWriting, EditedMBRIsWrittenInTableOrderAndRollsBack)
{
    std::string image = MakeImage("mbr.img", 16384, "label: dos\nstart=2048, size=4096, type=83\n");
    // Entries in slots 1 and 2, slot 0 empty, the second active.
    PlaceBytes(image, 446, [] {
        MemoryBlock block(512);
        DiskPartitions::MBR_Entry{0, 0x83, 2048, 4096}.Write(block, 1);
        DiskPartitions::MBR_Entry{0x80, 0x07, 8192, 4096}.Write(block, 2);
        return block.StringValue(446, 64);
    }());
    const std::string original = TestSupport::ReadFile(image);
    auto cont = Open(image);
    DiskPartitions map(cont);
    ASSERT_TRUE(map.Read());
    // The index counts the partitions in the list and not the slots: the active entry is in the
    // third slot but is the second partition found.
    ASSERT_EQ(map.mActivePartIdx, 1);
    // Given in lower case and reported in upper case afterwards, so the type goes through its
    // number and isn't kept as text. The other edit makes the second partition end at block 16383,
    // the last of the disk, which is still allowed.
    map.parts[0]->typeStr = "$0c";
    map.parts[1]->allocatedBlocks = 8192;
    ASSERT_TRUE(map.WriteBack()) << map.WriteError();
    EXPECT_EQ(SfdiskProblems(image), "");
    EXPECT_EQ(SfdiskReport(image, 10, false), "kind 10\n2048 4096 $0C\n8192 8192 $07\n");
    EXPECT_EQ(Report(map), "kind 10\n2048 4096 $0C\n8192 8192 $07\n");
    EXPECT_EQ(map.mActivePartIdx, 1);
    EXPECT_EQ(TestSupport::ReadFile(image).substr(0, 446), original.substr(0, 446)); // boot code kept
    // An edit of primary partitions comes down to one write, of block 0.
    EXPECT_EQ(JournaledBlocks(*cont), std::vector<int64_t>{0});
    RollBack(*cont);
    EXPECT_TRUE(TestSupport::ReadFile(image) == original);
}

TEST_F(MapWriting, WritingAnMBRLeavesTheLogicalPartitionsAndTheirChain)
{
    std::string image = MakeImage("chain.img", 32768, "label: dos\nstart=2048, size=2048, type=83\n"
                                                     "start=4096, size=20480, type=5\nsize=4096, type=83\nsize=+, type=7\n");
    const std::string original = TestSupport::ReadFile(image);
    auto cont = Open(image);
    DiskPartitions map(cont);
    ASSERT_TRUE(map.Read());
    ASSERT_EQ(map.parts.size(), 4u);
    // The edit concerns a primary partition only. The logical partitions are described in blocks
    // of their own inside the extended partition, so one journal entry for block 0 proves that
    // this chain was not rewritten.
    map.parts[0]->allocatedBlocks = 1000;
    ASSERT_TRUE(map.WriteBack()) << map.WriteError();
    EXPECT_EQ(Report(map), SfdiskReport(image, DiskPartitions::MapTypeMBR, false));
    EXPECT_EQ(map.parts.size(), 4u);
    EXPECT_EQ(SfdiskProblems(image), "");
    EXPECT_EQ(JournaledBlocks(*cont), std::vector<int64_t>{0});
    RollBack(*cont);
    EXPECT_TRUE(TestSupport::ReadFile(image) == original);
}

TEST_F(MapWriting, MBRValuesBeyond32BitsAreRefusedNotCut)
{
    std::string image = MakeImage("mbr.img", 8192, "label: dos\nstart=2048, size=4096, type=83\n");
    const std::string bytes = TestSupport::ReadFile(image);
    const int64_t k2p32 = int64_t(1) << 32;
    // Start, count and type to write and whether they fit. The two numbers have 32 bits each and
    // the type one byte, so $100 is one too high. Their sum must stay below 2^32 too: 2^31 + 2^31
    // fails, while 2048 + (2^32 - 1 - 2048) = 2^32 - 1 passes. The accepted row has to stay last,
    // as it changes the image that the refused rows compare with their first bytes.
    struct Row {
        int64_t start;
        int64_t count;
        const char* type;
        bool accepted;
    } rows[] = {
        {k2p32, 1, "$83", false},
        {2048, k2p32, "$83", false},
        {int64_t(1) << 31, int64_t(1) << 31, "$83", false}, // start + count is 2^32
        {-1, 100, "$83", false},
        {2048, 4096, "$100", false},
        {2048, int64_t(UINT32_MAX) - 2048, "$83", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Globals::IntStr(row.start) + " " + Globals::IntStr(row.count) + " " + row.type);
        DiskPartitions map(Open(image));
        ASSERT_TRUE(map.Read());
        map.parts[0]->startBlk = row.start;
        map.parts[0]->allocatedBlocks = row.count;
        map.parts[0]->typeStr = row.type;
        // The accepted row describes a partition far larger than the 8192-block image. WriteBack
        // therefore checks here what the table can hold, not what the disk can.
        EXPECT_EQ(map.WriteBack(), row.accepted) << map.WriteError();
        if (!row.accepted) {
            EXPECT_NE(map.WriteError().find("Partition #1"), std::string::npos) << map.WriteError();
            EXPECT_EQ(map.parts[0]->startBlk, row.start); // the entries stay as the caller left them
            EXPECT_TRUE(TestSupport::ReadFile(image) == bytes);
        } else {
            DiskPartitions::MBR_Entry e = DiskPartitions::MBR_Entry::Read(
                MemoryBlock::FromString(TestSupport::ReadFile(image).substr(0, 512)), 0);
            EXPECT_EQ(e.firstLBA, 2048u);
            EXPECT_EQ(e.sectorCount, UINT32_MAX - 2048);
        }
    }
}

TEST_F(MapWriting, IPodMBRIsWrittenInItsOwnSectors)
{
    std::string image = MakeBlankImage(tmp, "ipod.img", 8192 * 512).string();
    // Builds an iPod's block 0 by hand: the name at byte 430 and, at byte 11 where a FAT boot
    // sector has its sector size, 2048. The entries count in these sectors, each four blocks of
    // 512 bytes, so 10 and 20 are read as blocks 40 and 80, and 40 and 100 as 160 and 400. The
    // entry of type $00 is listed as well.
    PlaceBytes(image, 0, [] {
        MemoryBlock block(512);
        block.SetStringValue(430, "Apple iPod");
        block.SetUInt16(11, 2048);
        DiskPartitions::MBR_Entry{0, 0x00, 10, 20}.Write(block, 0);
        DiskPartitions::MBR_Entry{0, 0x0B, 40, 100}.Write(block, 1);
        block.SetUInt8(510, 0x55);
        block.SetUInt8(511, 0xAA);
        return block.ToString();
    }());
    DiskPartitions map(Open(image));
    ASSERT_TRUE(map.Read());
    ASSERT_EQ(Report(map), "kind 11\n40 80 $00\n160 400 $0B\n");
    map.parts[1]->allocatedBlocks = 800;
    ASSERT_TRUE(map.WriteBack()) << map.WriteError();
    EXPECT_EQ(Report(map), "kind 11\n40 80 $00\n160 800 $0B\n");
    MemoryBlock block0 = MemoryBlock::FromString(TestSupport::ReadFile(image).substr(0, 512));
    // The 800 blocks in memory go back to the disk as 800 / 4 = 200 sectors. Without the division
    // the partition would become four times as long for the next reader.
    EXPECT_EQ(DiskPartitions::MBR_Entry::Read(block0, 1).sectorCount, 200u);

    // A start between two of the map's sectors can't be written.
    map.parts[0]->startBlk = 41;
    EXPECT_FALSE(map.WriteBack());
    EXPECT_NE(map.WriteError().find("multiples of 4 blocks"), std::string::npos) << map.WriteError();
}

// --- repairing the last partition -------------------------------------------------------------------

TEST_F(MapWriting, AutoFixShrinksTheLastPartitionOnlyWithConsent)
{
    std::string image = MakeImage("cut.img", 16384, "label: dos\nstart=2048, size=4096, type=83\n"
                                                    "start=6144, size=10240, type=83\n");
    const std::string intact = TestSupport::ReadFile(image);
    {
        // Looks at the undamaged image first, in a scope of its own so that the map and its disk
        // are gone before the file is cut.
        DiskPartitions whole(Open(image));
        ASSERT_TRUE(whole.Read());
        ASSERT_FALSE(whole.NeedsFix());
        EXPECT_FALSE(whole.AutoFix());
        EXPECT_NE(whole.WriteError().find("change nothing"), std::string::npos);
        EXPECT_TRUE(shown.empty());
    }
    std::filesystem::resize_file(image, 12000 * 512);
    // The second partition starts at 6144 and had 10240 blocks. On the cut disk of 12000 blocks,
    // 12000 - 6144 = 5856 of them remain, the size expected after the repair.
    const std::string cut = TestSupport::ReadFile(image);
    auto cont = Open(image);
    DiskPartitions map(cont);
    ASSERT_TRUE(map.Read());
    ASSERT_TRUE(map.NeedsFix());

    answers = {Button::Cancel};
    // Declining must leave the partition's size in memory alone too; otherwise a later write of
    // the map would carry out the shrinking that was refused.
    EXPECT_FALSE(map.AutoFix());
    EXPECT_EQ(map.parts[1]->allocatedBlocks, 10240);
    EXPECT_TRUE(TestSupport::ReadFile(image) == cut);

    shown.clear();
    ASSERT_TRUE(map.AutoFix()) << map.WriteError();
    EXPECT_EQ(Messages(), std::vector<std::string>{"Warning: Unsafe shrinking"}); // writing enabled without asking
    EXPECT_EQ(Report(map), "kind 10\n2048 4096 $83\n6144 5856 $83\n");
    EXPECT_EQ(SfdiskProblems(image), "");
    RollBack(*cont);
    EXPECT_TRUE(TestSupport::ReadFile(image) == cut);
    EXPECT_TRUE(intact.size() > cut.size());
}

// A FAT16 volume without a map, larger than its file: the volume's size is told, but there is no
// map to write and no partition to size, so Fix Partition Size is not offered and writes nothing.
TEST_F(MapWriting, ABareVolumeLargerThanItsFileHasNoPartitionSizeToFix)
{
    REQUIRE_TOOLS("mkfs.fat");
    const std::string image = (tmp / "bare.img").string();
    ASSERT_EQ(RunTool({"mkfs.fat", "-F", "16", "-C", image, "20480"}), 0);
    // mkfs.fat counts 20480 blocks of 1 KiB, which are 40960 sectors of 512 bytes. The file is
    // then cut to 16384 sectors, so the volume's own size is larger than what holds it.
    std::filesystem::resize_file(image, 16384 * 512);
    const std::string before = TestSupport::ReadFile(image);
    DiskPartitions map(Open(image));
    ASSERT_TRUE(map.Read());
    ASSERT_EQ(map.partType, DiskPartitions::MapTypeNone);
    ASSERT_EQ(map.parts.size(), 1u);
    // The mismatch is reported among the problems but doesn't count as something to fix, as the
    // single listed part has no entry anywhere whose size could be changed.
    EXPECT_FALSE(map.NeedsFix());
    ASSERT_EQ(map.Problems().size(), 1u);
    EXPECT_NE(map.Problems()[0].find("holds a FAT volume of 20 MB (40960 * 512), larger than"), std::string::npos)
        << map.Problems()[0];
    EXPECT_FALSE(map.AutoFix());
    EXPECT_EQ(map.WriteError(), "The disk has no partition map: there is no partition size to fix.");
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(TestSupport::ReadFile(image) == before);
}

// --- failing writes ---------------------------------------------------------------------------------

TEST_F(MapWriting, AFailedWriteLeavesTheMapAsRead)
{
    const int64_t n = 4096;
    auto disk = FakeDisk::Make(512, n);
    disk->SetBytes(0, [] {
        MemoryBlock block(512);
        DiskPartitions::MBR_Entry{0x80, 0x83, 2048, 1024}.Write(block, 0);
        block.SetUInt8(510, 0x55);
        block.SetUInt8(511, 0xAA);
        return block.ToString();
    }());
    // The last block is where the backup header goes, the fourth of the conversion's writes. The
    // failure therefore comes in the middle, with new data already on the disk and block 0 still
    // to do.
    disk->FailWrites((n - 1) * 512, 512, "the medium is write-protected");
    DiskPartitions map(std::make_shared<Container>(disk, 512));
    ASSERT_TRUE(map.Read());
    ASSERT_FALSE(map.NeedsFix());
    const std::string asRead = Report(map);
    EXPECT_FALSE(map.ConvertToGPT());
    EXPECT_NE(map.WriteError().find("write-protected"), std::string::npos) << map.WriteError();
    EXPECT_EQ(map.partType, DiskPartitions::MapTypeMBR);
    // The conversion gives partitions new names, types and identifiers. After the failure none of
    // this may be left in the map in memory, or it would show a GPT while the disk still starts
    // with the MBR.
    EXPECT_EQ(Report(map), asRead); // no "MBR Type was: " prefix, no new identifiers
    EXPECT_FALSE(map.parts[0]->gptUniqueID.has_value());

    // Every write went through the journal, and nothing after the failed one was tried.
    std::vector<int64_t> written;
    for (const FakeDisk::Call& call : disk->calls)
        if (call.kind == FakeDisk::Call::Kind::Write) {
            EXPECT_TRUE(call.journaled);
            written.push_back(call.offset / 512);
        }
    // The entry arrays go out as one call each, so four calls cover the primary header, the
    // primary array, the backup array and the failed backup header. Block 0 is missing from the
    // list, so the MBR is still in place, and no later call tries to undo the first three.
    EXPECT_EQ(written, (std::vector<int64_t>{1, 2, n - 33, n - 1}));
}

// --- the fixed-LBA boot loader ----------------------------------------------------------------------

// The MBR's disk identifier as sfdisk reads it ("label-id" in its dump).
std::string SfdiskDiskId(const std::string& image)
{
    // Returns sfdisk's failure text in place of the identifier, so that a comparison fails with
    // the reason visible.
    std::string failure;
    QJsonObject table = SfdiskTable(image, failure);
    return failure.empty() ? table["id"].toString().toStdString() : failure;
}

TEST_F(MapWriting, FixedLoaderTakesItsFirst440BytesKeepsTheDiskSignatureAndTheChosenStart)
{
    std::string image = MakeImage("boot.img", 16384, "label: dos\nlabel-id: 0x5eed1e55\n"
                                                     "start=2048, size=4096, type=83\nstart=6144, size=4096, type=c\n");
    const std::string original = TestSupport::ReadFile(image);
    ASSERT_EQ(SfdiskDiskId(image), "0x5eed1e55");
    // Longer than the room in block 0 on purpose: only the first 440 bytes may be used, because
    // the disk signature follows there. The marker at byte 2 is what lets the image pass as a
    // loader with a fixed start.
    std::string loader(600, 'x');
    loader.replace(2, 4, "LBA:");
    auto cont = Open(image);
    DiskPartitions map(cont);
    ASSERT_TRUE(map.Read());
    ASSERT_TRUE(map.InstallFixedLoader(1, loader)) << map.WriteError();
    std::string block0 = TestSupport::ReadFile(image).substr(0, 512);
    EXPECT_EQ(block0.substr(10, 430), loader.substr(10, 430));
    // Behind the marker the loader has four bytes for the first block of the partition to start,
    // lowest byte first: 6144 is 0x1800, stored as 00 18 00 00. From byte 10 on the loader is
    // copied as given.
    EXPECT_EQ(block0.substr(6, 4), std::string("\x00\x18\x00\x00", 4)); // 6144
    // Disk signature, reserved bytes, table and boot mark are the ones sfdisk wrote.
    EXPECT_EQ(block0.substr(440), original.substr(440, 72));
    EXPECT_EQ(SfdiskDiskId(image), "0x5eed1e55");
    EXPECT_EQ(SfdiskProblems(image), "");
    ASSERT_TRUE(map.Read());
    EXPECT_EQ(map.BootLoader(), DiskPartitions::BootLoaderFixedLBA);
    // The script marks neither partition as bootable and the table's bytes are unchanged, so this
    // index can't come from an active flag. It matches the start number that was put into the
    // loader.
    EXPECT_EQ(map.mActivePartIdx, 1);

    // A short image is padded with zeros up to the signature; a lower-case marker is accepted but
    // not recognised.
    ASSERT_TRUE(map.InstallFixedLoader(0, std::string("\xEB\x08lba:", 6) + std::string(94, 'y')));
    block0 = TestSupport::ReadFile(image).substr(0, 512);
    EXPECT_EQ(block0.substr(100, 340), std::string(340, '\0'));
    EXPECT_EQ(block0.substr(440), original.substr(440, 72));
    ASSERT_TRUE(map.Read());
    EXPECT_NE(map.BootLoader(), DiskPartitions::BootLoaderFixedLBA);

    // Both installations wrote block 0, so it was saved twice. The rollback has to end with the
    // first saved copy; ending with the second would bring back the first loader instead of the
    // original block.
    EXPECT_EQ(JournaledBlocks(*cont), (std::vector<int64_t>{0, 0}));
    RollBack(*cont);
    EXPECT_TRUE(TestSupport::ReadFile(image) == original);
}

TEST_F(MapWriting, FixedLoaderRefusesBeforeWritingIsEnabled)
{
    std::string image = MakeImage("boot.img", 16384, "label: dos\nstart=2048, size=4096, type=83\n");
    const std::string original = TestSupport::ReadFile(image);
    std::string good(446, '\0');
    good.replace(2, 4, "LBA:");
    // A loader and a state of the partition that must be refused. The start is limited to 32 bits
    // because the loader has just four bytes for it. The start and the bad-length mark are set in
    // memory only, after reading an intact image.
    struct Row {
        const char* name;
        std::string image;
        int64_t start;
        bool bad;
        const char* why;
    } rows[] = {
        {"no file", "", 2048, false, "missing"},
        {"no marker", std::string(446, 'z'), 2048, false, "not a fixed-LBA loader"},
        {"start beyond 32 bits", good, (int64_t(1) << 32) + 5, false, "32-bit"},
        {"marked bad", good, 2048, true, "marked bad"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DiskPartitions map(Open(image));
        ASSERT_TRUE(map.Read());
        map.parts[0]->startBlk = row.start;
        map.parts[0]->badLength = row.bad;
        EXPECT_FALSE(map.InstallFixedLoader(0, row.image));
        EXPECT_NE(map.WriteError().find(row.why), std::string::npos) << map.WriteError();
        EXPECT_FALSE(map.MapContainer()->CanWrite());
    }
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(TestSupport::ReadFile(image) == original);
}

// --- damaged, differing and resized GPTs ------------------------------------------------------------

constexpr int64_t kEightMiB = (8 << 20) / 512;

TEST_F(MapWriting, ADamagedCopyIsRebuiltFromTheIntactOneAndTheNoteSaysWhich)
{
    const int64_t n = kEightMiB;
    const std::string x = std::string("X\0", 2);
    // One kind of damage to one of the two copies. Names are changed without new checksums,
    // headers are wiped. The entries must come from the other copy: the backup when the primary is
    // hit, the primary when the backup is hit, so the list reads One and Two in all rows.
    struct Row {
        const char* name;
        int64_t offset; // where the damage goes
        std::string bytes;
        const char* sgdiskSees; // sgdisk's verdict on the damaged copy
        bool fromBackup; // the entries are read from the backup
        const char* note;
    } rows[] = {
        {"primary entry renamed behind its checksum", 2 * 512 + 128 + 56, x, "Main partition table: ERROR", true,
         "primary GPT was damaged"},
        {"primary header zeroed", 512, std::string(512, '\0'), "Main header: ERROR", true, "primary GPT was damaged"},
        {"backup entry renamed behind its checksum", (n - 33) * 512 + 128 + 56, x, "Backup partition table: ERROR", false,
         "backup GPT was damaged"},
        {"backup header zeroed", (n - 1) * 512, std::string(512, '\0'), "Backup header: ERROR", false,
         "backup GPT was damaged"},
    };
    int k = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string image = SgdiskImage(tmp, "copy" + std::to_string(k++) + ".img",
                                        {"-n", "1:2048:+1M", "-c", "1:One", "-n", "2:0:+1M", "-c", "2:Two"});
        const std::string identity = SgdiskIdentity(image, 2);
        // The identity was read before this, since sgdisk's answers about a damaged table can't
        // serve as the expected result.
        PlaceBytes(image, row.offset, row.bytes);
        std::string verdict;
        RunTool({"sgdisk", "-v", image}, &verdict);
        ASSERT_NE(verdict.find(row.sgdiskSees), std::string::npos) << verdict; // the standard tools see the damage too
        const std::string damaged = TestSupport::ReadFile(image);

        auto cont = Open(image);
        DiskPartitions map(cont);
        ASSERT_TRUE(map.Read());
        EXPECT_EQ(map.ReadFromBackup(), row.fromBackup);
        EXPECT_EQ(Report(map), "kind 12\n2048 2048 One\n4096 2048 Two\n");
        EXPECT_TRUE(map.NeedsChecksumFix());
        shown.clear();
        ASSERT_TRUE(map.FixChecksums()) << map.WriteError();
        EXPECT_EQ(Messages(), std::vector<std::string>{"Enable Writing?"});
        EXPECT_NE(map.WriteNote().find(row.note), std::string::npos) << map.WriteNote();
        EXPECT_EQ(SgdiskProblems(image), "");
        RunTool({"sgdisk", "-v", image}, &verdict);
        EXPECT_EQ(verdict.find("ERROR"), std::string::npos) << verdict;
        EXPECT_EQ(SgdiskIdentity(image, 2), identity);
        // Each array is found through its own header, so this also checks that both headers point
        // to a valid place, beyond the entries being the same in both copies.
        EXPECT_TRUE(ArrayOf(image, HeaderAt(image, 1)) == ArrayOf(image, HeaderAt(image, n - 1)));
        EXPECT_FALSE(map.NeedsChecksumFix());
        RollBack(*cont);
        EXPECT_TRUE(TestSupport::ReadFile(image) == damaged);
    }
}

TEST_F(MapWriting, TwoDamagedOrDifferentCopiesAreKeptOnlyAsTheUserChooses)
{
    const int64_t n = kEightMiB;
    const std::string zwei("Z\0w\0e\0i\0", 8);
    // Two ways in which no copy can be preferred. With the backup's checksums renewed both copies
    // are valid and differ; without that, both fail and the primary is changed as well. Action
    // keeps the primary and Alternate the backup, as the names expected afterwards show.
    struct Row {
        const char* name;
        bool backupChecksumsFixed; // else both copies fail their checksums
        const char* problem;
        Button keep;
        const char* kept; // the second entry's name afterwards
    } rows[] = {
        {"both intact, different", true, "differ in entries 2", Button::Alternate, "Zwei"},
        {"both damaged", false, "array checksum", Button::Action, "Two!"},
    };
    int k = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string image = SgdiskImage(tmp, "both" + std::to_string(k++) + ".img",
                                        {"-n", "1:2048:+1M", "-c", "1:One", "-n", "2:0:+1M", "-c", "2:Two"});
        PlaceBytes(image, (n - 33) * 512 + 128 + 56, zwei);
        if (row.backupChecksumsFixed) {
            DiskPartitions::GPT_Header backup = HeaderAt(image, n - 1);
            // The array's checksum is stored first and PlaceHeader then computes the header's,
            // which covers it. In the opposite order the header would fail its check and the
            // copies would not both be intact.
            backup.partitionEntryArrayCRC32 = Globals::CRC32(ArrayOf(image, backup));
            PlaceHeader(image, backup);
        } else {
            PlaceBytes(image, 2 * 512 + 128 + 56, std::string("T\0w\0o\0!\0", 8));
        }
        const std::string before = TestSupport::ReadFile(image);
        auto cont = Open(image);
        DiskPartitions map(cont);
        ASSERT_TRUE(map.Read());
        std::string problems;
        for (const std::string& p : map.Problems())
            problems += p + "\n";
        EXPECT_NE(problems.find(row.problem), std::string::npos) << problems;
        EXPECT_TRUE(map.NeedsChecksumFix());

        // An edit is not written over copies that disagree, and nothing is asked.
        map.parts[0]->typeStr = "Renamed";
        // Writing the edited entries would overwrite both copies and so settle the choice without
        // the user. The refusal names the command that offers it, and the map is read again
        // afterwards to drop the edit.
        EXPECT_FALSE(map.WriteBack());
        EXPECT_NE(map.WriteError().find("Disk > Update GPT checksums lets you choose"), std::string::npos) << map.WriteError();
        EXPECT_TRUE(shown.empty());
        ASSERT_TRUE(map.Read());

        // The repair shows the entries that differ and writes nothing when cancelled.
        answers = {Button::Cancel};
        EXPECT_FALSE(map.FixChecksums());
        EXPECT_TRUE(map.Cancelled()); // nothing to report after Cancel
        EXPECT_EQ(map.WriteError(), "");
        ASSERT_EQ(Messages(), std::vector<std::string>{"Which copy of the GPT should be kept?"});
        // The closing quote is left out of the expected text, because the primary's name is Two in
        // the first row and Two! in the second.
        EXPECT_NE(shown[0].explanation.find("Entry 2: primary \"Two"), std::string::npos) << shown[0].explanation;
        EXPECT_NE(shown[0].explanation.find("backup \"Zwei\""), std::string::npos) << shown[0].explanation;
        EXPECT_TRUE(TestSupport::ReadFile(image) == before);

        shown.clear();
        // Only the choice of the copy is queued. The question about enabling writing comes second,
        // finds the queue empty and is agreed to.
        answers = {row.keep};
        ASSERT_TRUE(map.FixChecksums()) << map.WriteError();
        EXPECT_EQ(Messages(), (std::vector<std::string>{"Which copy of the GPT should be kept?", "Enable Writing?"}));
        EXPECT_EQ(map.parts[1]->typeStr, row.kept);
        EXPECT_EQ(SgdiskProblems(image), "");
        EXPECT_TRUE(ArrayOf(image, HeaderAt(image, 1)) == ArrayOf(image, HeaderAt(image, n - 1)));
        RollBack(*cont);
        EXPECT_TRUE(TestSupport::ReadFile(image) == before);
        // The next row expects that its refused edit asks nothing, which would fail if this row's
        // dialogs were still recorded.
        shown.clear();
    }
}

TEST_F(MapWriting, EntriesKeepTheirSlotsWhenTheMapIsWritten)
{
    std::string image = SgdiskImage(tmp, "slots.img", {"-n", "2:2048:+1M", "-c", "2:Two", "-n", "5:0:+1M", "-c",
                                                       "5:Five", "-n", "9:0:+1M", "-c", "9:Nine"});
    // The partitions sit in slots 2, 5 and 9 but come as three consecutive items in the list.
    // Written by their position in the list they would move to slots 1 to 3 and change their
    // device names.
    const std::string original = TestSupport::ReadFile(image);
    auto cont = Open(image);
    DiskPartitions map(cont);
    ASSERT_TRUE(map.Read());
    ASSERT_EQ(map.parts.size(), 3u);
    map.parts[1]->typeStr = "Fünf";
    map.parts[2]->allocatedBlocks = 1024;
    ASSERT_TRUE(map.WriteBack()) << map.WriteError();
    EXPECT_EQ(SgdiskProblems(image), "");
    std::string out;
    ASSERT_EQ(RunTool({"sgdisk", "-p", image}, &out), 0) << out;
    std::string table;
    // Picks the partition lines from sgdisk's table by their leading blanks, as the numbers are
    // set to the right. The size takes two words, number and unit, and the name is read as one
    // word, so names with blanks can't be used in this test.
    for (size_t at = out.find("\n   "); at != std::string::npos; at = out.find("\n   ", at + 1)) {
        std::istringstream line(out.substr(at + 1, out.find('\n', at + 1) - at - 1));
        std::string number, first, last, size, unit, code, name;
        line >> number >> first >> last >> size >> unit >> code >> name;
        table += number + " " + first + " " + last + " " + name + "\n";
    }
    EXPECT_EQ(table, "2 2048 4095 Two\n5 4096 6143 Fünf\n9 6144 7167 Nine\n");
    RollBack(*cont);
    EXPECT_TRUE(TestSupport::ReadFile(image) == original);
}

TEST_F(MapWriting, FixPartitionSizeMovesTheBackupOfACutOrGrownDisk)
{
    // The partitions end at block 8191, so they fit after both changes. The cut disk of 16284
    // blocks has lost its backup copy, and on the grown one of 18432 blocks the backup lies in the
    // middle. In both cases the backup belongs in the last 33 blocks.
    struct Row {
        const char* name;
        int64_t blocks;
        const char* problem;
    } rows[] = {{"cut", kEightMiB - 100, "the disk was cut"}, {"grown", kEightMiB + 2048, "the disk was grown"}};
    int k = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string image = SgdiskImage(tmp, "resized" + std::to_string(k++) + ".img",
                                        {"-n", "1:2048:+1M", "-c", "1:One", "-n", "2:0:+2M", "-c", "2:Two"});
        const std::string identity = SgdiskIdentity(image, 2);
        std::filesystem::resize_file(image, uintmax_t(row.blocks * 512));
        const std::string before = TestSupport::ReadFile(image);
        auto cont = Open(image);
        DiskPartitions map(cont);
        ASSERT_TRUE(map.Read());
        ASSERT_TRUE(map.NeedsFix());
        // The checksums are still right; what is wrong is where the header says things are. The
        // two kinds of repair are told apart so that each is offered only for its own case.
        EXPECT_FALSE(map.NeedsChecksumFix());
        ASSERT_FALSE(map.Problems().empty());
        EXPECT_NE(map.Problems()[0].find(row.problem), std::string::npos) << map.Problems()[0];
        shown.clear();
        ASSERT_TRUE(map.AutoFix()) << map.WriteError();
        EXPECT_EQ(Messages(), std::vector<std::string>{"Enable Writing?"}); // nothing shrinks, nothing to agree to
        EXPECT_NE(map.WriteNote().find("moved to the disk's last blocks"), std::string::npos) << map.WriteNote();
        EXPECT_EQ(SgdiskProblems(image), "");
        EXPECT_EQ(SgdiskIdentity(image, 2), identity);
        // The primary header has to follow the new size as well: the last usable block becomes
        // 16284 - 34 = 16250 on the cut disk and 18432 - 34 = 18398 on the grown one.
        EXPECT_EQ(HeaderAt(image, 1).lastUsableLBA, uint64_t(row.blocks - 34));
        EXPECT_EQ(HeaderAt(image, row.blocks - 1).myLBA, uint64_t(row.blocks - 1));
        EXPECT_FALSE(map.NeedsFix());
        RollBack(*cont);
        EXPECT_TRUE(TestSupport::ReadFile(image) == before);
    }

    // A cut through the last partition: refused before anything is asked.
    std::string through = SgdiskImage(tmp, "through.img", {"-n", "1:2048:+1M", "-n", "2:0:0"});
    // The second partition took all room up to block 16350 and the disk now ends at 16283. In an
    // MBR the same command offers to shrink the last partition; for a GPT it refuses and names the
    // partition with its blocks.
    std::filesystem::resize_file(through, uintmax_t((kEightMiB - 100) * 512));
    const std::string cut = TestSupport::ReadFile(through);
    DiskPartitions map(Open(through));
    ASSERT_TRUE(map.Read());
    ASSERT_TRUE(map.NeedsFix());
    shown.clear();
    EXPECT_FALSE(map.AutoFix());
    EXPECT_TRUE(shown.empty());
    EXPECT_NE(map.WriteError().find("Partition #2 (blocks 4096 to " + Globals::IntStr(kEightMiB - 34) + ") does not fit"),
              std::string::npos)
        << map.WriteError();
    EXPECT_TRUE(TestSupport::ReadFile(through) == cut);

    // Growing the last partition into the backup's blocks is refused, not announced as shrinking.
    std::string grow = SgdiskImage(tmp, "grow.img", {"-n", "1:2048:+1M", "-n", "2:0:+1M"});
    const std::string intact = TestSupport::ReadFile(grow);
    DiskPartitions growing(Open(grow));
    ASSERT_TRUE(growing.Read());
    // Stretches the partition to the disk's last block, 4096 + 12288 - 1 = 16383, while the usable
    // blocks end at 16350. It was the caller who made it larger, so a question about shrinking
    // would be misleading.
    growing.parts[1]->allocatedBlocks = kEightMiB - growing.parts[1]->startBlk;
    EXPECT_FALSE(growing.WriteBack());
    EXPECT_TRUE(shown.empty());
    EXPECT_NE(growing.WriteError().find("must lie in the GPT's usable blocks"), std::string::npos)
        << growing.WriteError();
    EXPECT_TRUE(TestSupport::ReadFile(grow) == intact);
}

TEST_F(MapWriting, AGPTOnLargerBlocksIsRefusedBeforeAnythingIsAsked)
{
    // An MBR counted in 4096-byte blocks: 256 blocks in, 1024 blocks long.
    std::string image = MakeImage("large.img", 32768, "label: dos\nstart=256, size=1024, type=83\n");
    const std::string original = TestSupport::ReadFile(image);
    auto disk = std::make_shared<LocalFile>(image, false, 512);
    ASSERT_TRUE(disk->Open());
    // The file is opened in 512-byte blocks but the container counts in 4096-byte ones, so the
    // entry is taken as blocks 256 to 1279 of a disk of 4096 blocks. Such a map can be read and is
    // sound; it is the writing of a GPT that is limited to 512-byte blocks.
    DiskPartitions map(std::make_shared<Container>(disk, 4096));
    ASSERT_TRUE(map.Read());
    ASSERT_FALSE(map.NeedsFix());
    ASSERT_TRUE(map.CanConvertToGPT());
    EXPECT_FALSE(map.ConvertToGPT());
    EXPECT_TRUE(shown.empty());
    EXPECT_NE(map.WriteError().find("only on disks of 512-byte blocks"), std::string::npos) << map.WriteError();
    EXPECT_EQ(map.partType, DiskPartitions::MapTypeMBR);
    EXPECT_TRUE(TestSupport::ReadFile(image) == original);
}

// --- a change runs whole ----------------------------------------------------------------------------

// At every write of every command (and at every turn a cooperative thread gets meanwhile) the same
// map object is read again and an event pass runs, as a list that follows the disk's changes would
// do: the command still writes what it meant to, as sgdisk and sfdisk read it afterwards.
TEST_F(MapWriting, EveryCommandRunsWholeThoughTheMapIsReadAgainAtEachWrite)
{
    const std::string linuxFS = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
    std::string loader(446, 'L');
    loader.replace(2, 4, "LBA:");
    // The verifier's problems are added to the table's text. As they are empty for a good disk,
    // one comparison covers the content and its validity.
    auto gptView = [](const std::string& image, const DiskPartitions&) { return SfdiskGPT(image) + SgdiskProblems(image); };
    auto mbrView = [](const std::string& image, const DiskPartitions&) {
        return SfdiskReport(image, DiskPartitions::MapTypeMBR, false) + SfdiskProblems(image);
    };
    const std::string twoEntries = "gpt\n2048 2048 " + linuxFS + " One\n4096 2048 " + linuxFS + " Two\n";
    const std::vector<std::string> twoParts{"-n", "1:2048:+1M", "-c", "1:One", "-n", "2:0:+1M", "-c", "2:Two"};
    // A command with the image it works on, the answers it needs, and how to look at the result.
    // The images are made by functions, so that each is created when its row runs. The view gets
    // the image and the map, since reloading writes nothing and can only be seen in the map.
    struct Row {
        const char* name;
        std::function<std::string()> image;
        std::deque<Button> answers;
        std::function<bool(DiskPartitions&)> command;
        std::function<std::string(const std::string&, const DiskPartitions&)> view;
        std::string expected;
    } rows[] = {
        {"Convert to GPT", [&] { return MakeImage("convert.img", 16384, "label: dos\nstart=2048, size=4096, type=83\n"); },
         {Button::Action}, [](DiskPartitions& m) { return m.ConvertToGPT(); }, gptView,
         "gpt\n2048 4096 " + linuxFS + " MBR Type was: $83\n"},
        {"Update GPT checksums",
         [&] {
             std::string image = SgdiskImage(tmp, "crc.img", twoParts);
             PlaceBytes(image, 512 + 88, "\x05\x06\x07\x08"); // the primary's entry array checksum
             return image;
         },
         {Button::Action}, [](DiskPartitions& m) { return m.FixChecksums(); }, gptView, twoEntries},
        {"Fix Partition Size of an MBR",
         [&] {
             std::string image = MakeImage("cut.img", 16384, "label: dos\nstart=2048, size=4096, type=83\n"
                                                             "start=8192, size=8192, type=83\n");
             std::filesystem::resize_file(image, 12000 * 512);
             return image;
         },
         {Button::Action}, [](DiskPartitions& m) { return m.AutoFix(); }, mbrView, "kind 10\n2048 4096 $83\n8192 3808 $83\n"},
        {"Fix Partition Size of a GPT",
         [&] {
             std::string image = SgdiskImage(tmp, "grown.img", twoParts);
             std::filesystem::resize_file(image, uintmax_t((kEightMiB + 2048) * 512));
             return image;
         },
         {Button::Action}, [](DiskPartitions& m) { return m.AutoFix(); }, gptView, twoEntries},
        {"boot loader", [&] { return MakeImage("boot.img", 16384, "label: dos\nstart=2048, size=4096, type=83\n"); },
         {Button::Action}, [&](DiskPartitions& m) { return m.InstallFixedLoader(0, loader); },
         [&](const std::string& image, const DiskPartitions& m) {
             // Adds the loader's marker and the four bytes of the start: 2048 is 0x0800, stored as
             // 00 08 00 00. The expected text is built with an explicit length because of the zero
             // bytes.
             return mbrView(image, m) + TestSupport::ReadFile(image).substr(2, 8);
         },
         "kind 10\n2048 4096 $83\n" + std::string("LBA:\x00\x08\x00\x00", 8)},
        {"cell edit", [&] { return MakeImage("edit.img", 16384, "label: dos\nstart=2048, size=4096, type=83\n"); },
         {Button::Action},
         [](DiskPartitions& m) {
             m.parts[0]->allocatedBlocks = 1000;
             return m.WriteBack();
         },
         mbrView, "kind 10\n2048 1000 $83\n"},
        {"Reload as GPT",
         [&] {
             std::vector<std::string> hybrid = twoParts;
             // With EE at the end of the list the mirrored partitions come before the protective
             // entry, so the disk reads as an MBR first and has to be reloaded as a GPT.
             hybrid.insert(hybrid.end(), {"-h", "1:2:EE"});
             return SgdiskImage(tmp, "hybrid.img", hybrid);
         },
         {}, [](DiskPartitions& m) { return m.ReloadAsGPT(); },
         [](const std::string&, const DiskPartitions& m) { return Report(m); }, "kind 12\n2048 2048 One\n4096 2048 Two\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string image = row.image();
        auto cont = Open(image);
        DiskPartitions map(cont);
        ASSERT_TRUE(map.Read());
        map.NeedsFix();
        answers = row.answers;
        bool done = false;
        int refused = 0;
        {
            // Lives only as long as the command. The map must be left alone again before its
            // result is viewed, or the view itself could be disturbed. Events are processed only
            // on the main context, while reading is tried from wherever the callback runs.
            MeddlingEverywhere meddling([&] {
                if (!map.Read())
                    ++refused;
                if (Thread::OnMainContext())
                    QCoreApplication::processEvents();
            });
            done = row.command(map);
            EXPECT_GT(meddling.turns, 0);
        }
        ASSERT_TRUE(done) << map.WriteError();
        // Guards the test itself: had no read been turned away, the callback would not have met
        // the command at work, and the right result would prove nothing. Afterwards the map must
        // be free again, or later reads would be refused as well.
        EXPECT_GT(refused, 0); // the meddling met the command under way, and was turned away
        EXPECT_FALSE(map.Busy());
        EXPECT_EQ(row.view(image, map), row.expected);
        // The queued answers are used up, so the command really asked its question, and a row
        // without answers has none left over either.
        EXPECT_TRUE(answers.empty());
    }
}

// When the disk does not hold what was written, the command says what differs and where the
// journal that undoes it is, instead of "successful".
TEST_F(MapWriting, AMapThatReadsBackOtherwiseThanWrittenFailsAndNamesTheJournal)
{
    std::string image = MakeImage("other.img", 16384, "label: dos\nstart=2048, size=4096, type=83\n");
    auto cont = Open(image);
    DiskPartitions map(cont);
    ASSERT_TRUE(map.Read());
    map.parts[0]->allocatedBlocks = 1000;
    // Another writer changes block 0 right after the map's own write, before it is read back.
    bool changed = false;
    // Waits until three things hold: the disk has been enabled for writing, block 0 can be read,
    // and its first entry has the 1000 blocks the map was told to write. Only then does it
    // interfere, so that the change falls between the map's write and its reading back.
    MeddlingEverywhere other([&] {
        if (changed || !Thread::OnMainContext() || !cont->CanWrite())
            return;
        std::shared_ptr<DataCache> block0 = cont->ReadBlockAt(0);
        if (!block0 || DiskPartitions::MBR_Entry::Read(*block0, 0).sectorCount != 1000)
            return;
        // Set before the write, because that write can call this function again; the flag then
        // ends the second call at once.
        changed = true;
        DiskPartitions::MBR_Entry{0, 0x07, 2048, 1500}.Write(*block0, 0);
        cont->WriteBlocks(0, *block0);
    });
    EXPECT_FALSE(map.WriteBack());
    ASSERT_TRUE(changed);
    // The command must quote both states. 1000 blocks from 2048 end at 3047, and the 1500 blocks
    // of the other writer end at 3547.
    EXPECT_NE(map.WriteError().find("Written: MBR slot 1: blocks 2048 to 3047, type $83."), std::string::npos)
        << map.WriteError();
    EXPECT_NE(map.WriteError().find("Read back: MBR slot 1: blocks 2048 to 3547, type $07."), std::string::npos)
        << map.WriteError();
    EXPECT_NE(map.WriteError().find("Journal for other.img"), std::string::npos) << map.WriteError();
}

// Block 0 is written with a GPT (the protective entry, or a hybrid MBR's entries): when another
// writer changes it right after the command's own write of it, the read-back says so, whatever
// GPT command wrote it.
TEST_F(MapWriting, AGptWriteReadsBlockZeroBackToo)
{
    const std::vector<std::string> twoParts{"-n", "1:2048:+1M", "-c", "1:One", "-n", "2:0:+1M", "-c", "2:Two"};
    using Entry = DiskPartitions::MBR_Entry;
    // A command that writes a GPT, the change another writer makes to block 0 right after it, and
    // the two descriptions the error must contain. The slot counts from 0 here and from 1 in the
    // messages. The first block is 1 where the entry is the protective one and 2048 where it is
    // the mirrored partition.
    struct Row {
        const char* name;
        std::function<std::string()> image;
        std::function<bool(DiskPartitions&)> command;
        // The MBR record the other writer changes, and what it makes of it.
        int slot;
        std::function<void(Entry&)> change;
        const char* written;
        const char* readBack;
    } rows[] = {
        {"Convert to GPT", [&] { return MakeImage("convert.img", 16384, "label: dos\nstart=2048, size=4096, type=83\n"); },
         [](DiskPartitions& m) { return m.ConvertToGPT(); }, 0, [](Entry& e) { e.firstLBA = 2; },
         "Written: block 0, MBR slot 1: first block 1,", "Read back: block 0, MBR slot 1: first block 2,"},
        {"Update GPT checksums of a hybrid MBR",
         [&] {
             std::vector<std::string> hybrid = twoParts;
             hybrid.insert(hybrid.end(), {"-h", "1:2:EE"});
             std::string image = SgdiskImage(tmp, "hybrid.img", hybrid);
             PlaceBytes(image, 512 + 88, "\x05\x06\x07\x08"); // the primary's entry array checksum
             return image;
         },
         [](DiskPartitions& m) { return m.ReloadAsGPT() && m.FixChecksums(); }, 0,
         [](Entry& e) {
             e.type = 0x07;
             e.firstLBA = 2049;
         },
         "Written: block 0, MBR slot 1: first block 2048, 2048 blocks, type $83,",
         "Read back: block 0, MBR slot 1: first block 2049, 2048 blocks, type $07,"},
        {"cell edit of a GPT",
         [&] { return SgdiskImage(tmp, "edit.img", twoParts); },
         [](DiskPartitions& m) {
             m.parts[1]->allocatedBlocks = 1000;
             return m.WriteBack();
         },
         0, [](Entry& e) { e.firstLBA = 2; }, "Written: block 0, MBR slot 1: first block 1,",
         "Read back: block 0, MBR slot 1: first block 2,"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string image = row.image();
        auto cont = Open(image);
        DiskPartitions map(cont);
        ASSERT_TRUE(map.Read());
        map.NeedsFix();
        answers = {Button::Action, Button::Action};
        // The other writer acts once, on the notice of the command's own write of block 0.
        struct OtherWriter : NotificationReceiver {
            std::function<void()> act;
            void Notify(int32_t, const std::any& info) override
            {
                // The pointer form of any_cast gives null for a notice that carries something
                // else, where the other form would throw. Notices without a byte range or for
                // other places than the disk's start are ignored.
                const auto* change = std::any_cast<ChunkChangeInfo>(&info);
                if (change && change->byteRange && change->byteRange->Offset() == 0 && act)
                    std::exchange(act, nullptr)();
            }
        } other;
        bool changed = false;
        // Assigned after the receiver exists and taken out before it is called, so the notice
        // caused by its own write finds nothing to run. A failed assertion in here ends just this
        // function; the flag then stays false and the test stops at the check after the command.
        other.act = [&] {
            std::shared_ptr<DataCache> block0 = cont->ReadBlockAt(0);
            ASSERT_NE(block0, nullptr);
            Entry e = Entry::Read(*block0, row.slot);
            row.change(e);
            e.Write(*block0, row.slot);
            changed = cont->WriteBlocks(0, *block0);
        };
        NotificationHandle subscription = DataCache::ChunkChanged()->AddListener(other, 0, "other writer");
        const bool done = row.command(map);
        // Ends the subscription before the checks, so the receiver can't be called any more when a
        // failed check leaves the loop body and destroys it.
        subscription.ReleaseNow();
        ASSERT_TRUE(changed);
        EXPECT_FALSE(done);
        EXPECT_NE(map.WriteError().find(row.written), std::string::npos) << map.WriteError();
        EXPECT_NE(map.WriteError().find(row.readBack), std::string::npos) << map.WriteError();
    }
}

TEST_F(MapWriting, MBREntriesKeepTheirSlots)
{
    // Primaries 2 and 4, as sfdisk leaves them when 1 and 3 are deleted.
    std::string image = MakeImage("slots.img", 16384, "label: dos\nstart=2048, size=2048, type=83\n"
                                                      "start=4096, size=2048, type=83\nstart=6144, size=2048, type=83\n"
                                                      "start=8192, size=2048, type=7\n");
    std::string out;
    ASSERT_EQ(RunTool({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", "--delete", image, "1", "3"}, &out), 0) << out;
    // Lists the number and size of each partition as sfdisk sees them, ahead of them a failure
    // text if there is one. The last character of the node name is enough for the number, since an
    // MBR's primaries are numbered 1 to 4.
    auto nodes = [&image] {
        std::string failure;
        std::string s;
        for (const QJsonValue& v : SfdiskTable(image, failure)["partitions"].toArray()) {
            const std::string node = v.toObject()["node"].toString().toStdString();
            s += node.substr(node.size() - 1) + " " + Globals::IntStr(int64_t(v.toObject()["size"].toDouble())) + "\n";
        }
        return failure + s;
    };
    ASSERT_EQ(nodes(), "2 2048\n4 2048\n");
    DiskPartitions map(Open(image));
    ASSERT_TRUE(map.Read());
    ASSERT_EQ(map.parts.size(), 2u);
    // The second item of the list is partition 4. Its new size must arrive in slot 4 with slots 1
    // and 3 still empty, not in the second slot.
    map.parts[1]->allocatedBlocks = 1000;
    ASSERT_TRUE(map.WriteBack()) << map.WriteError();
    EXPECT_EQ(nodes(), "2 2048\n4 1000\n");
    EXPECT_EQ(SfdiskProblems(image), "");
}

TEST_F(MapWriting, MBRTypesAreReadByOneRuleForEveryCaller)
{
    std::string image = MakeImage("types.img", 16384, "label: dos\nstart=2048, size=4096, type=83\n");
    DiskPartitions map(Open(image));
    ASSERT_TRUE(map.Read());
    // A type needs a prefix, $ or 0x, at least one digit and a value that fits one byte; blanks
    // around it are accepted. So 83 fails for want of a prefix, $183 is too high and 0x has no
    // digits. sfdisk prints accepted values in lower case without a leading zero, hence c for $0C.
    struct Row {
        const char* typed;
        const char* written; // sfdisk's type afterwards; "" when refused
    } rows[] = {{"Linux", ""}, {"83", ""}, {"$183", ""}, {"0x", ""}, {"0x8e", "8e"}, {" $0C ", "c"}, {"$7", "7"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typed);
        // Taken for each row, since accepted rows change the image and the next refused one has to
        // be compared with that state.
        const std::string before = TestSupport::ReadFile(image);
        map.parts[0]->typeStr = row.typed;
        const bool written = map.WriteBack();
        std::string failure;
        const std::string type =
            SfdiskTable(image, failure)["partitions"].toArray()[0].toObject()["type"].toString().toStdString();
        if (*row.written) {
            ASSERT_TRUE(written) << map.WriteError();
            EXPECT_EQ(type, row.written);
        } else {
            EXPECT_FALSE(written);
            EXPECT_NE(map.WriteError().find("is not an MBR partition type"), std::string::npos) << map.WriteError();
            EXPECT_TRUE(TestSupport::ReadFile(image) == before);
            // A refusal leaves the rejected text in the map, as the entries stay the way the
            // caller set them. Reading again brings back the type on the disk before the next row.
            ASSERT_TRUE(map.Read());
        }
    }
}

} // namespace
