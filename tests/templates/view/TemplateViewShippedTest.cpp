// The Template tab with the shipped templates on images made by the real tools: the values a
// technician reads there (dates, times, attribute and feature names, partition type names) equal
// what the tools themselves show.

#include "../parser/ShippedTemplates.h"
#include "core/Globals.h"
#include "templates/view/TemplateView.h"
#include "widgets/HierListBox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace {

// Reads the tab through its list box as a user would: column 1 holds the label, 2 the value and 3
// the info text. Looking up a row expands folders and leaves them open, so an object changes as it
// is read, although the order of the matching rows stays the same.
class ShippedView {
public:
    // Shows a block of the container through the template the block viewer would choose.
    ShippedView(const std::shared_ptr<Container>& container, int64_t block, const std::string& expected)
    {
        view.resize(800, 600);
        // Decode chooses the template from the data itself. The expected ID only checks that
        // choice and doesn't force it, and on a mismatch the test goes on with the template that
        // was chosen.
        Shipped::Decoded d = Shipped::Decode(container, block);
        EXPECT_EQ(d.Id(), expected);
        view.SetDataAndContext(d.block, d.context, true);
    }

    // The value of the n-th row with this label (from 0), expanding folder rows on the way to it.
    std::string Value(const std::string& label, int n = 0) { return Cell(label, n, 2); }
    std::string Info(const std::string& label, int n = 0) { return Cell(label, n, 3); }

    TemplateView view;

private:
    std::string Cell(const std::string& label, int n, int column)
    {
        HierListBox& lb = *view.lb;
        // ListCount is asked again on each pass because expanding a row adds its children, which
        // are then visited in turn. The limit of 400 rows ends the search in a very long list.
        for (int row = 0; row < lb.ListCount() && row < 400; ++row) {
            // The count goes down only on rows whose label matches, since && skips n-- otherwise.
            // With n = 1 the first match is passed over and the second is returned.
            if (lb.Cell(row, 1) == label && n-- == 0)
                return lb.Cell(row, column);
            // "Boot code" stays closed, so the rows below it are never searched.
            if (!lb.Expanded(row) && lb.Cell(row, 1) != "Boot code")
                lb.SetExpanded(row, true);
        }
        // A missing row is recorded as a failure without ending the test, and the empty text
        // returned keeps calls such as substr(0, 5) valid.
        ADD_FAILURE() << "no row \"" << label << "\"";
        return {};
    }
};

// A tool that ends with a status other than 0 fails the test with its name and output in the
// message, but the output is returned all the same and the test continues.
std::string Tool(const std::vector<std::string>& argv)
{
    std::string out;
    EXPECT_EQ(DiskImages::RunTool(argv, &out), 0) << argv[0] << ": " << out;
    return out;
}

// The words of a text, in order.
std::vector<std::string> Words(const std::string& text)
{
    // Extraction with >> skips runs of white space, so aligned columns produce no empty words.
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// An ISO 9660 image of one small file, made by genisoimage.
std::filesystem::path IsoImage(const TestSupport::TempDir& dir)
{
    // The image is written beside the content directory and not into it, so it can't become part
    // of what it packs.
    const std::filesystem::path content = dir / "content", iso = dir / "iso";
    std::filesystem::create_directory(content);
    TestSupport::WriteFile(content / "a.txt", "hello");
    Tool({"genisoimage", "-quiet", "-o", iso.string(), content.string()});
    return iso;
}

} // namespace

TEST(TemplateViewShipped, FatDirectoryEntriesShowDatesTimesAndAttributesAsMtoolsDoes)
{
    ASSERT_SHIPPED_LOADS();
    TestSupport::TempDir dir;
    std::filesystem::path image = DiskImages::MakeBlankImage(dir, "fat.img", 16 << 20), file = dir / "FILE.TXT";
    Tool({"mkfs.fat", "-F", "16", image.string()});
    // The order matters: writing the file sets its modification time to now, so touch has to come
    // after it, and mcopy needs -m to carry that time over to the image.
    TestSupport::WriteFile(file, "hello\n");
    Tool({"touch", "-d", "2021-03-04 12:34:56", file.string()});
    Tool({"mcopy", "-m", "-i", image.string(), file.string(), "::FILE.TXT"});
    Tool({"mmd", "-i", image.string(), "::SUBDIR"});
    std::string listing = Tool({"mdir", "-i", image.string(), "::"});
    // The line splits into name, extension, size, date and time, as in "FILE TXT 6 2021-03-04
    // 12:34", so the date is word 3 and the time is word 4.
    std::vector<std::string> fileLine = Words(listing.substr(listing.find("FILE     TXT")));
    ASSERT_GE(fileLine.size(), 5u);
    std::string attributes = Tool({"mattrib", "-i", image.string(), "::/FILE.TXT"});

    std::string fsck = Tool({"fsck.fat", "-v", "-n", image.string()});
    // The phrase searched for is 30 characters long, so the number starts right after it. It is a
    // byte position, and dividing by 512 gives the block to show.
    int64_t root = Shipped::NumberBefore(fsck.substr(fsck.find("Root directory starts at byte ") + 30), " (") / 512;
    ShippedView v(DiskImages::OpenImage(image), root, "fat.directory");
    EXPECT_EQ(v.Value("Write date"), fileLine[3]);
    // mdir shows hours and minutes only, hence the five characters. The seconds are checked
    // separately against the time given to touch; 56 is even and so survives the two-second steps
    // in which FAT stores a time.
    EXPECT_EQ(v.Value("Write time").substr(0, 5), fileLine[4]);
    EXPECT_EQ(v.Value("Write time"), "12:34:56");
    // The A in mattrib's output is the archive bit, which the tab must spell out as a word.
    EXPECT_EQ(attributes.substr(0, 3), "  A") << attributes;
    EXPECT_EQ(v.Value("Attributes"), "archive");
    EXPECT_NE(listing.find("SUBDIR       <DIR>"), std::string::npos) << listing;
    // Index 1 is the second entry with this label: SUBDIR, which was created after the file.
    EXPECT_EQ(v.Value("Attributes", 1), "directory");

    // The first cluster is a link to the block where the file's data starts ("::/FILE.TXT <3>").
    std::string chain = Tool({"mshowfat", "-i", image.string(), "::/FILE.TXT"});
    // The number behind "<" is the first cluster of the chain, and stoll stops at the character
    // that follows the digits.
    int64_t cluster = std::stoll(chain.substr(chain.find('<') + 1));
    int64_t data = Shipped::NumberBefore(fsck.substr(fsck.find("Data area starts at byte ") + 25), " (");
    // Cluster numbers start at 2, so cluster 3 lies one cluster's length after the start of the
    // data area. The sum is in bytes and is divided by 512 to get a block number.
    int64_t block = (data + (cluster - 2) * Shipped::NumberBefore(fsck, " bytes per cluster")) / 512;
    EXPECT_EQ(v.Value("First cluster"), std::to_string(block) + " (cluster " + std::to_string(cluster) + ")");
    // The computed block is checked against the image itself, so a mistake in the formula above
    // can't pass just because the tab makes the same one.
    EXPECT_EQ(TestSupport::ReadFile(image).substr(size_t(block) * 512, 6), "hello\n");
}

// Labels in the encodings their volumes record them in read in the rows as the tools that wrote
// them read them back.
TEST(TemplateViewShipped, VolumeTextsShowDecodedFromTheirVolumesEncodings)
{
    ASSERT_SHIPPED_LOADS();
    TestSupport::TempDir dir;
    {
        SCOPED_TRACE("UDF compressed Unicode, 16 bits (beyond UCS-2 as well) and 8 bits");
        std::filesystem::path image = DiskImages::MakeBlankImage(dir, "udf.img", 8 << 20);
        // The volume identifier has Cyrillic letters and a character outside the 16-bit range,
        // which takes a surrogate pair, while the logical volume's name fits into 8 bits per
        // character. One image thus covers both forms.
        Tool({"mkudffs", "--utf8", "--media-type=hd", "--blocksize=512", "--vid=Том \xF0\x9F\x98\x80",
              "--lvid=Untitled UDF Volume", image.string()});
        auto volume = DiskImages::OpenImage(image);
        // Block 256 holds the UDF anchor, which tells where the main descriptor sequence begins.
        // The primary descriptor is expected in the first block of that sequence.
        const int64_t sequence = std::stoll(Shipped::Decode(volume, 256).Int("mainSequence.location"));
        ShippedView primary(volume, sequence, "udf.primary");
        EXPECT_EQ(primary.Value("Volume identifier"), Shipped::Blkid(image, "VOLUME_ID"));
        int64_t logical = sequence + 1;
        // The place of the logical volume descriptor within the sequence isn't assumed. The search
        // covers the 15 blocks after the first, and the constructor below checks the ID of the
        // block it ends on.
        while (logical < sequence + 16 && Shipped::Decode(volume, logical).Id() != "udf.logical")
            ++logical;
        ShippedView lvd(volume, logical, "udf.logical");
        EXPECT_EQ(lvd.Value("Logical volume identifier"), Shipped::Blkid(image, "LOGICAL_VOLUME_ID"));
    }
    {
        SCOPED_TRACE("Joliet UCS-2 beside the primary descriptor's bytes");
        const std::filesystem::path content = dir / "content", iso = dir / "iso";
        std::filesystem::create_directory(content);
        TestSupport::WriteFile(content / "a.txt", "hello");
        // made two hours east of Greenwich: the dates record the zone
        Tool({"env", "TZ=Etc/GMT-2", "genisoimage", "-quiet", "-J", "-sysid", "LINUX", "-V", "Joliet label", "-o",
              iso.string(), content.string()});
        // With blocks of 2048 bytes the block numbers are ISO 9660 sectors: the primary descriptor
        // is in 16 and the Joliet one in 17.
        auto volume = DiskImages::OpenImage(iso, 2048);
        ShippedView joliet(volume, 17, "iso.volume");
        EXPECT_EQ(joliet.Value("System identifier"), "LINUX");
        EXPECT_EQ(joliet.Value("Volume identifier"), "Joliet label");
        ShippedView primary(volume, 16, "iso.volume");
        // The primary descriptor's field is 32 bytes wide and keeps its padding, so the 12
        // characters of the label are followed by 20 spaces. The Joliet text above is shown
        // without any.
        EXPECT_EQ(primary.Value("Volume identifier"), "Joliet label" + std::string(20, ' '));
        // the dates as the disc dump shows them: digits read as a date, the zone in 15-minute steps
        const std::string bytes = TestSupport::ReadFile(iso);
        // The creation date lies at byte 813 of the descriptor. It is 16 digits, from the year
        // down to hundredths of a second, and then one binary byte for the zone.
        const std::string created = bytes.substr(16 * 2048 + 813, 17);
        // The zone byte counts quarter hours east of Greenwich: 8 times 15 minutes is two hours.
        // This has to hold before the fixed "UTC+02:00" below means anything.
        ASSERT_EQ(created[16], 8) << "+02:00";
        // The digits are only regrouped, so "2021030412345600" would read "2021-03-04
        // 12:34:56.00".
        EXPECT_EQ(primary.Value("Created"), created.substr(0, 4) + "-" + created.substr(4, 2) + "-" + created.substr(6, 2) +
                                                " " + created.substr(8, 2) + ":" + created.substr(10, 2) + ":" +
                                                created.substr(12, 2) + "." + created.substr(14, 2) + " (UTC+02:00)");
        EXPECT_EQ(primary.Value("Expires"), "not specified");
    }
    {
        SCOPED_TRACE("FAT label in code page 850");
        std::filesystem::path image = DiskImages::MakeBlankImage(dir, "fat.img", 16 << 20);
        Tool({"mkfs.fat", "-F", "16", "-n", "LABEL", image.string()});
        // The label is "ÕÕÕ" in UTF-8. In code page 850 this letter is $E5, the same byte that
        // marks a deleted directory entry, which makes it the hardest case for the first letter of
        // a label.
        Tool({"env", "MTOOLS_DEFAULT_CODEPAGE=850", "mlabel", "-i", image.string(), "::\xC3\x95\xC3\x95\xC3\x95"});
        std::string shown = Tool({"env", "MTOOLS_DEFAULT_CODEPAGE=850", "mlabel", "-s", "-i", image.string(), "::"});
        // mlabel puts the label at the end of a sentence, so the last word is the label as long as
        // it has no spaces.
        const std::string label = Words(shown).back();
        ASSERT_EQ(label, "\xC3\x95\xC3\x95\xC3\x95") << shown;
        // In the boot sector the label is stored as it is, at byte 43; only the directory entry
        // has to replace a leading $E5.
        ASSERT_EQ(TestSupport::ReadFile(image).substr(43, 3), "\xE5\xE5\xE5");
        auto volume = DiskImages::OpenImage(image);
        ShippedView boot(volume, 0, "fat.boot16");
        // The field in the boot sector is 11 characters wide, so 3 letters are followed by 8
        // spaces. The summary below drops this padding.
        EXPECT_EQ(boot.Value("Volume label"), label + std::string(8, ' '));
        const std::string summary = Shipped::Decode(volume, 0).Summary();
        EXPECT_TRUE(summary.starts_with("FAT16 \"" + label + "\",")) << summary;
        // the root directory's label entry starts with $05, which stands for $E5; it follows the
        // reserved sectors and the FATs (fsck.fat 4.2 takes the label for invalid)
        const std::string bytes = TestSupport::ReadFile(image);
        // The cast to uint8_t comes before widening because char may be signed, and a byte such as
        // $E5 would otherwise become negative.
        const auto le16 = [&bytes](size_t o) { return int64_t(uint8_t(bytes[o])) | int64_t(uint8_t(bytes[o + 1])) << 8; };
        // The root directory follows the reserved sectors (count at byte 14) and all FATs (their
        // number at byte 16, the sectors of each at 22). The sum is in sectors, and the sector
        // size at byte 11 turns it into a byte position.
        const int64_t root = (le16(14) + int64_t(uint8_t(bytes[16])) * le16(22)) * le16(11);
        ASSERT_EQ(bytes.substr(size_t(root), 3), "\x05\xE5\xE5");
        ShippedView entries(volume, root / 512, "fat.directory");
        // The label fills the name part of the entry, which is 8 characters wide, so 5 spaces
        // remain. The first letter must read as Õ again although the byte stored there is $05.
        EXPECT_EQ(entries.Value("Name"), label + std::string(5, ' '));
        EXPECT_EQ(Shipped::Decode(volume, root / 512).StructSummary("fat.shortEntry", 0), "volume label " + label);
        std::vector<std::string> column;
        // Contexts without a "volume" property are skipped. The comparison below then demands
        // exactly one volume text in the whole image, without the padding of the label.
        for (const auto& c : Templates::FindAllViewContexts(volume))
            if (std::string v = Shipped::Prop(*c, "volume"); !v.empty())
                column.push_back(v);
        EXPECT_EQ(column, std::vector<std::string>{"FAT16 \"" + label + "\""});
    }
    {
        SCOPED_TRACE("FAT label erased as Windows erases it: the mark $E5 over its entry's first letter");
        std::filesystem::path image = DiskImages::MakeBlankImage(dir, "erased.img", 16 << 20);
        Tool({"mkfs.fat", "-F", "16", "-n", "LABEL1", image.string()});
        std::string bytes = TestSupport::ReadFile(image);
        const auto le16 = [&bytes](size_t o) { return int64_t(uint8_t(bytes[o])) | int64_t(uint8_t(bytes[o + 1])) << 8; };
        const int64_t root = (le16(14) + int64_t(uint8_t(bytes[16])) * le16(22)) * le16(11);
        // The entry's first 12 bytes are the 11 characters of the padded name and the attribute
        // byte, where 8 marks a volume label. The check makes sure that the byte changed next
        // really is the label's first letter.
        ASSERT_EQ(bytes.substr(size_t(root), 12), "LABEL1     \x08");
        // The change is made in memory and written back before the image is opened, so the volume
        // is read with the mark in place.
        bytes[size_t(root)] = '\xE5';
        TestSupport::WriteFile(image, bytes);
        auto volume = DiskImages::OpenImage(image);
        ShippedView entries(volume, root / 512, "fat.directory");
        // The first letter is lost once the mark is over it, so "?" stands in its place. It must
        // not be decoded as the Õ that $E5 means elsewhere in a label.
        EXPECT_EQ(entries.Value("Name"), "?ABEL1  ");
        EXPECT_EQ(Shipped::Decode(volume, root / 512).StructSummary("fat.shortEntry", 0), "deleted volume label ?ABEL1");
    }
}

TEST(TemplateViewShipped, ExtSuperblockShowsTimesFeaturesAndStateAsDumpe2fsDoes)
{
    ASSERT_SHIPPED_LOADS();
    TestSupport::TempDir dir;
    std::filesystem::path image = dir / "ext.img";
    // 1600000000 seconds after 1970 are 2020-09-13 12:26:40 UTC
    Tool({"env", "E2FSPROGS_FAKE_TIME=1600000000", "mke2fs", "-q", "-t", "ext4", "-F", image.string(), "8M"});
    std::string dump = Tool({"dumpe2fs", "-h", image.string()});
    // The superblock starts at byte 1024, which is block 1 when the image is opened with blocks of
    // 1024 bytes.
    ShippedView v(DiskImages::OpenImage(image, 1024), 1, "ext.super");
    EXPECT_EQ(v.Value("Creation time"), "2020-09-13 12:26:40 UTC");
    EXPECT_EQ(v.Value("Last check"), "2020-09-13 12:26:40 UTC");
    // The file system was just made and has not been mounted, so this time must not appear as a
    // date in 1970.
    EXPECT_EQ(v.Value("Mount time"), "(never)");
    EXPECT_EQ(v.Value("State"), Shipped::Field(dump, "Filesystem state:"));
    // dumpe2fs lists all features on one line, while the tab spreads them over three rows. They
    // are gathered and sorted on both sides so that only the set of names counts and not its
    // order.
    std::vector<std::string> features;
    for (const char* label : {"Compatible features", "Incompatible features", "Read-only compatible features"})
        for (const std::string& w : Words(v.Value(label)))
            features.push_back(w);
    std::vector<std::string> expected = Words(Shipped::Field(dump, "Filesystem features:"));
    std::sort(features.begin(), features.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(features, expected);
}

TEST(TemplateViewShipped, GptEntriesNameTheirPartitionTypesAsTheContainersWindowDoes)
{
    ASSERT_SHIPPED_LOADS();
    TestSupport::TempDir dir;
    std::filesystem::path image = DiskImages::MakeBlankImage(dir, "gpt.img", 8 << 20);
    // The three partitions get different type codes and follow each other; a start of 0 lets
    // sgdisk choose the next free place.
    Tool({"sgdisk", "-n", "1:2048:+1M", "-t", "1:ef00", "-n", "2:0:+1M", "-t", "2:8300", "-n", "3:0:+1M", "-t", "3:0700",
         image.string()});
    const struct {
        int number;
        std::string name;
    } rows[] = {{1, "EFI System"}, {2, "Linux filesystem"}, {3, "Microsoft basic data"}};
    // The partition entries start in block 2, after the protective MBR and the GPT header.
    ShippedView v(DiskImages::OpenImage(image), 2, "pt.gptEntries");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string guid = Shipped::Field(Tool({"sgdisk", "-i", std::to_string(r.number), image.string()}),
                                          "Partition GUID code:");
        // sgdisk writes its own name for the type behind the GUID. Cutting at the first space
        // keeps the GUID alone, and the name to expect comes from the table above.
        guid = guid.substr(0, guid.find(' '));
        // Partition numbers start at 1 and the rows with one label are counted from 0, hence the
        // subtraction.
        EXPECT_EQ(v.Value("Partition type", r.number - 1), r.name + " (" + guid + ")");
    }
}

// The info column says what a number is where the templates know it: signatures, serial numbers,
// checksums and GUID parts are not sizes, and a sector count is shown in sectors of its size.
TEST(TemplateViewShipped, NumbersThatAreNoSizesSayWhatTheyAre)
{
    ASSERT_SHIPPED_LOADS();
    TestSupport::TempDir dir;
    std::filesystem::path gpt = DiskImages::MakeBlankImage(dir, "gpt.img", 8 << 20);
    Tool({"sgdisk", "-n", "1:2048:+1M", gpt.string()});
    std::filesystem::path fat = DiskImages::MakeBlankImage(dir, "fat.img", 16 << 20);
    // The serial number is given, so that the value expected in the table, $54AB12CD, doesn't
    // change from run to run.
    Tool({"mkfs.fat", "-F", "16", "-i", "54ab12cd", fat.string()});
    // The sector count is expected with its total: 32768 sectors of 512 bytes are 16777216 bytes,
    // which is 16.0 MiB, the size of the image.
    const struct {
        std::filesystem::path image;
        int64_t block;
        const char* tmpl;
        const char* label;
        std::string info;
        std::string value; // "" where only the info is checked
    } rows[] = {
        {gpt, 0, "pt.mbr", "Signature", "signature", "$AA55"},
        {gpt, 1, "pt.gptHeader", "Header CRC32", "CRC-32", ""},
        {gpt, 1, "pt.gptHeader", "Entries CRC32", "CRC-32", ""},
        {gpt, 2, "pt.gptEntries", "Part 1", "GUID part", ""},
        {fat, 0, "fat.boot16", "Volume serial number", "serial number", "$54AB12CD"},
        {fat, 0, "fat.boot16", "Total sectors (16-bit)", "sectors", "32768 sectors of 512 bytes, 16.0 MiB"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        // A new view is made for each row, so folders expanded by one lookup can't influence the
        // next.
        ShippedView v(DiskImages::OpenImage(r.image), r.block, r.tmpl);
        EXPECT_EQ(v.Info(r.label), r.info);
        if (!r.value.empty()) {
            EXPECT_EQ(v.Value(r.label), r.value);
        }
    }
}

// The NTFS MFT cluster and the ISO 9660 root directory extent are links whose value leads with the
// block they name: the MFT's first record, and the root directory's own "." record.
TEST(TemplateViewShipped, ClusterAndExtentLinksLeadToTheirBlocks)
{
    ASSERT_SHIPPED_LOADS();
    TestSupport::TempDir dir;
    std::filesystem::path ntfs = DiskImages::MakeBlankImage(dir, "ntfs.img", 16 << 20);
    Tool({"mkntfs", "-q", "-F", ntfs.string()});
    const std::filesystem::path iso = IsoImage(dir);
    const struct {
        std::filesystem::path image;
        int32_t blockSize;
        int64_t block;
        const char* tmpl;
        const char* label;
    } rows[] = {{ntfs, 512, 0, "ms.ntfs.boot", "MFT cluster"}, {iso, 512, 64, "iso.volume", "Root directory extent"}};
    // The ISO row is opened with blocks of 512 bytes on purpose. Its volume descriptor in sector
    // 16 is then block 16 * 4 = 64, and the link must name a 512-byte block too.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        ShippedView v(DiskImages::OpenImage(r.image, r.blockSize), r.block, r.tmpl);
        // The value starts with the block number and goes on with the cluster or extent in words;
        // the leading number is what is used. It must be above 0, or the bytes read below would
        // come from the start of the image.
        int64_t block = Globals::IntVal(v.Value(r.label), false);
        ASSERT_GT(block, 0);
        std::string at = TestSupport::ReadFile(r.image).substr(size_t(block) * size_t(r.blockSize), 64);
        if (r.image == ntfs) {
            // An MFT record begins with the signature "FILE", so finding it proves that the link
            // leads to the right place.
            EXPECT_EQ(at.substr(0, 4), "FILE");
        } else {
            // a directory record whose extent (at byte 2, little-endian, in 2048-byte blocks) is
            // where it lies, named "\0"
            uint32_t extent = uint8_t(at[2]) | uint8_t(at[3]) << 8 | uint8_t(at[4]) << 16 | uint32_t(uint8_t(at[5])) << 24;
            // One block of 2048 bytes is four of 512, so the extent recorded on the disc times 4
            // must be the block that the link named.
            EXPECT_EQ(int64_t(extent) * 4, block);
            // Byte 32 is the length of the name and byte 33 its only character. A single zero byte
            // is how a directory names itself.
            EXPECT_EQ(at[32], 1);
            EXPECT_EQ(at[33], 0);
        }
    }
}

// An exFAT boot sector whose cluster size is damaged (2^200 sectors) names its root directory
// cluster without a block, and the rows after it are still shown.
TEST(TemplateViewShipped, ADamagedExfatClusterSizeLeavesTheRootClusterWithoutABlock)
{
    ASSERT_SHIPPED_LOADS();
    TestSupport::TempDir dir;
    std::filesystem::path image = DiskImages::MakeBlankImage(dir, "exfat.img", 16 << 20);
    Tool({"mkfs.exfat", image.string()});
    std::string bytes = TestSupport::ReadFile(image);
    // Two of the field's bytes are enough here: an image of 16 MiB has 32768 sectors of 512 bytes,
    // so no cluster number in it needs more than 16 bits.
    const int64_t root = int64_t(uint8_t(bytes[96]) | uint8_t(bytes[97]) << 8);
    // Byte 109 holds the cluster size as a power of two, counted in sectors. With 200 the byte
    // position of a cluster no longer fits into 64 bits, so no block can be worked out.
    bytes[109] = char(200);
    TestSupport::WriteFile(image, bytes);
    ShippedView v(DiskImages::OpenImage(image), 0, "ms.exfat.boot");
    // Normally a block number would stand before the bracket. Here the cluster number alone must
    // remain, which is still correct because its field was not changed.
    EXPECT_EQ(v.Value("Root directory cluster"), "(cluster " + std::to_string(root) + ")");
    // The signature is at the end of the boot sector, so reading it shows that the damaged field
    // did not stop the rows behind it.
    EXPECT_EQ(v.Value("Signature"), "$AA55");
}

namespace {

// Whether an info text ends in a size ("64.0K", "2.0M").
bool EndsInSize(const std::string& info)
{
    // The shortest size text is "2.0M", a digit, a point, a digit and a unit. The length is tested
    // first so that the positions counted from the end exist. A text such as "CRC-32" fails on its
    // last character.
    return info.size() >= 4 && std::string("KMGk").find(info.back()) != std::string::npos
        && info[info.size() - 3] == '.' && std::isdigit(static_cast<unsigned char>(info[info.size() - 4]));
}

} // namespace

// Counts, block numbers, LBAs, offsets in sectors and revisions are shown as the numbers they are;
// only a field that holds a size in bytes gets a size text beside it.
TEST(TemplateViewShipped, OnlySizesInBytesShowAsSizes)
{
    ASSERT_SHIPPED_LOADS();
    TestSupport::TempDir dir;
    std::filesystem::path gpt = DiskImages::MakeBlankImage(dir, "gpt.img", 256 << 20);
    Tool({"sgdisk", "-n", "1:2048:+64M", "-n", "2:0:+64M", gpt.string()});
    std::filesystem::path ext = DiskImages::MakeBlankImage(dir, "ext.img", 64 << 20);
    // The block size is set to 1024 so that the counts in the table are known: 64 MiB make 65536
    // blocks, and a group has 8192 of them, one for each bit of its one-block bitmap.
    Tool({"mke2fs", "-q", "-F", "-t", "ext4", "-b", "1024", ext.string()});
    std::filesystem::path exfat = DiskImages::MakeBlankImage(dir, "exfat.img", 16 << 20);
    Tool({"mkfs.exfat", exfat.string()});
    std::filesystem::path fat = DiskImages::MakeBlankImage(dir, "fat.img", 16 << 20);
    Tool({"mkfs.fat", "-F", "16", fat.string()});
    const std::filesystem::path iso = IsoImage(dir);
    const struct {
        std::filesystem::path image;
        int32_t blockSize;
        int64_t block;
        const char* tmpl;
        const char* label;
        bool size;
        std::string value; // "" where it is not checked
    } rows[] = {
        {gpt, 512, 1, "pt.gptHeader", "Revision", false, "$10000"},
        {gpt, 512, 1, "pt.gptHeader", "First usable LBA", false, ""},
        {gpt, 512, 1, "pt.gptHeader", "Last usable LBA", false, ""},
        {gpt, 512, 2, "pt.gptEntries", "First LBA", false, ""},
        {gpt, 512, 2, "pt.gptEntries", "Last LBA", false, ""},
        {ext, 1024, 1, "ext.super", "Inodes", false, ""},
        {ext, 1024, 1, "ext.super", "Blocks", false, "65536"},
        {ext, 1024, 1, "ext.super", "Blocks per group", false, "8192"},
        {exfat, 512, 0, "ms.exfat.boot", "FAT offset (sectors)", false, ""},
        {exfat, 512, 0, "ms.exfat.boot", "Cluster heap offset (sectors)", false, ""},
        {iso, 2048, 16, "iso.volume", "Logical block size", true, "2048"},
        {iso, 2048, 16, "iso.volume", "Path table size", false, ""},
        // a sector count of none: its size keeps its leading zero
        {fat, 512, 0, "fat.boot16", "Total sectors (32-bit)", false, "0 sectors of 512 bytes, 0.0 KiB"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        // The block numbers in the table hold only for the block size given beside them, so each
        // image is opened with its own.
        ShippedView v(DiskImages::OpenImage(r.image, r.blockSize), r.block, r.tmpl);
        const std::string info = v.Info(r.label);
        // The comparison works both ways: a field marked as a size must have a size text, and the
        // others must not have one.
        EXPECT_EQ(EndsInSize(info), r.size) << info;
        if (!r.value.empty()) {
            EXPECT_EQ(v.Value(r.label), r.value);
        }
    }
}

// The ext superblock and group descriptors name their raw values as dumpe2fs does, and the NTFS
// boot sector and MFT record theirs as ntfsinfo does.
TEST(TemplateViewShipped, RawValuesAreNamedAsTheStandardToolsNameThem)
{
    ASSERT_SHIPPED_LOADS();
    TestSupport::TempDir dir;
    std::filesystem::path ext = DiskImages::MakeBlankImage(dir, "ext.img", 64 << 20);
    Tool({"mke2fs", "-q", "-F", "-t", "ext4", "-b", "1024", "-L", "rootfs", ext.string()});
    // The full listing is taken here, without -h, because the flags of group 0 are not part of the
    // superblock's section.
    const std::string dump = Tool({"dumpe2fs", ext.string()});
    ShippedView super(DiskImages::OpenImage(ext, 1024), 1, "ext.super");
    const struct {
        const char* label;
        const char* field;
    } fields[] = {
        {"Behaviour on errors", "Errors behavior:"},    {"Creator OS", "Filesystem OS type:"},
        {"Default hash version", "Default directory hash:"}, {"Default mount options", "Default mount options:"},
        {"Flags", "Filesystem flags:"},                 {"Revision", "Filesystem revision #:"},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.label);
        // This guards the comparison below: if the tool's field name were not found, an empty row
        // in the tab would otherwise match it.
        EXPECT_NE(Shipped::Field(dump, f.field), "");
        EXPECT_EQ(super.Value(f.label), Shipped::Field(dump, f.field));
    }
    // Group 0's flags, which dumpe2fs puts in brackets on the group's line.
    const std::string group = dump.substr(dump.find("\nGroup 0:"));
    // The text between the brackets is taken; subtracting 1 leaves out the opening bracket itself.
    const std::string flags = group.substr(group.find('[') + 1, group.find(']') - group.find('[') - 1);
    std::string expected;
    // dumpe2fs separates the flags with commas and the tab with spaces, so "INODE_UNINIT,
    // ITABLE_ZEROED" becomes "INODE_UNINIT ITABLE_ZEROED". A word without a comma is kept whole,
    // because find then returns npos.
    for (const std::string& w : Words(flags))
        expected += (expected.empty() ? "" : " ") + w.substr(0, w.find(','));
    EXPECT_NE(expected, "");
    // With the 64bit feature the group descriptors are larger and have a template of their own.
    // Whether mke2fs turns it on depends on its settings, so the listing decides which template to
    // expect.
    const bool wide = Shipped::Field(dump, "Filesystem features:").find("64bit") != std::string::npos;
    ShippedView descriptors(DiskImages::OpenImage(ext, 1024), 2, wide ? "ext.groupDescs64" : "ext.groupDescs");
    EXPECT_EQ(descriptors.Value("Flags"), expected);

    std::filesystem::path ntfs = DiskImages::MakeBlankImage(dir, "ntfs.img", 16 << 20);
    Tool({"mkntfs", "-q", "-F", ntfs.string()});
    const std::string info = Tool({"ntfsinfo", "-m", "-f", ntfs.string()});
    ShippedView boot(DiskImages::OpenImage(ntfs), 0, "ms.ntfs.boot");
    EXPECT_EQ(Shipped::Field(info, "MFT Record Size:"), "1024");
    // A negative count is a power of two in bytes and not a number of clusters: -10 means 2^10 =
    // 1024, the record size that ntfsinfo reports.
    EXPECT_EQ(boot.Value("Clusters per MFT record"), "-10 (1024 bytes)");
    // A positive count is in clusters, so one cluster must come out as the index block size that
    // ntfsinfo reports.
    EXPECT_EQ(boot.Value("Clusters per index buffer"), "1 (" + Shipped::Field(info, "Index Block Size:") + " bytes)");
    // The block named by the link is opened next, so this also checks that the boot sector leads
    // to a block recognised as an MFT record.
    const int64_t mft = Globals::IntVal(boot.Value("MFT cluster"), false);
    ShippedView record(DiskImages::OpenImage(ntfs), mft, "ms.ntfs.record");
    EXPECT_EQ(record.Value("Flags"), "in use");
}
