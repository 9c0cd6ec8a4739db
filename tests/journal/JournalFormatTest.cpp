// The bytes of the journal file, the Desktop name of a disk's journal and the choice of another.
#include "JournalFixture.h"

#include "journal/JournalLocation.h"
#include "journal/JournalRecords.h"
#include "localdisk/BlockMemory.h"

namespace {

// Builds the bytes by shifting, so the expected values don't depend on the host's byte order: 892
// is 0x37C and gives 7C 03 00 00.
std::string LE32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[size_t(i)] = char(v >> (8 * i));
    return s;
}

// Low half first, so the whole value is little-endian.
std::string LE64(uint64_t v)
{
    return LE32(uint32_t(v)) + LE32(uint32_t(v >> 32));
}

// Fixed so that whole entries can be compared byte for byte. Its 19 characters and the zero after
// them fill 20 bytes of an entry's head.
const std::string kStamp = "2026-12-13 07:04:05";

} // namespace

TEST(JournalFormat, HeaderBytes)
{
    std::string bytes = JournalFileHead::ForDisk("/dev/sdb", 512).Bytes();
    // The explicit length 18 keeps the zero that ends the ident; without it the string would stop
    // at 0x1A. The disk ID starts at 18 + 2 + 4 + 4 = 28 and is zero-padded to 80 bytes, which
    // puts the block size at 108.
    std::string expected = std::string("<Tovrin journal>\x1A\0", 18) + std::string(2, '\0') + LE32(892) + LE32(892)
        + "/dev/sdb" + std::string(72, '\0') + LE32(512) + std::string(8, '\0') + std::string(512 + 260, '\0');
    ASSERT_EQ(bytes.size(), 892u);
    EXPECT_EQ(bytes, expected);

    JournalFileHead back = JournalFileHead::FromBytes(bytes);
    EXPECT_TRUE(back.HasJournalIdent());
    EXPECT_EQ(back.firstEntryOfs, 892u);
    EXPECT_EQ(back.diskID, "/dev/sdb");
    EXPECT_EQ(back.blockSize, 512u);
}

TEST(JournalFormat, DiskIdIsCutToItsField)
{
    std::string eighty(80, 'n');
    // The 84 bytes from 28 span the ID field and the block size, which shows that "tail" is
    // dropped and doesn't spill into the next field.
    EXPECT_EQ(JournalFileHead::ForDisk(eighty + "tail", 512).Bytes().substr(28, 84), eighty + LE32(512));
    // An ID that fills the field has no zero after it, so reading must stop at 80 bytes.
    EXPECT_EQ(JournalFileHead::FromBytes(JournalFileHead::ForDisk(eighty, 512).Bytes()).diskID, eighty);
}

TEST(JournalFormat, OnlyTheExactIdentMakesAJournal)
{
    std::string good = JournalFileHead::ForDisk("d", 512).Bytes();
    struct Case {
        size_t at;
        char byte;
    };
    // Changes one byte at a time: a letter's case, the closing bracket, the 0x1A and the final
    // zero.
    for (Case c : {Case{1, 't'}, Case{15, '!'}, Case{16, '\x1B'}, Case{17, '\x01'}}) {
        std::string bad = good;
        bad[c.at] = c.byte;
        EXPECT_FALSE(JournalFileHead::FromBytes(bad).HasJournalIdent()) << c.at;
    }
}

TEST(JournalFormat, BlockEntryOf512Bytes)
{
    std::string data;
    for (int i = 0; i < 512; ++i)
        data += char(i * 7);
    // 892 is the entry's own position in the file. The entry stores the absolute position of its
    // data, 892 + 64 = 956, after a 36-byte head and a 28-byte block item.
    std::string entry = JournalFormat::BlockEntryBytes(892, 258, reinterpret_cast<const uint8_t*>(data.data()), 512, kStamp);
    // Block 258 is 0x102, hence the bytes 02 01. The tail holds 576, the entry's length without
    // the 16-byte tail.
    std::string expected = "<<HEAD>>" + LE32(592) + kStamp + std::string(1, '\0') + "BLOK" // head
        + std::string("\x02\x01\0\0\0\0\0\0", 8) + LE32(0) + std::string("\x00\x02\x00\x00", 4) + LE32(0)
        + LE64(892 + 64) // block item
        + data + "<<TAIL>>" + LE32(576) + LE32(0);
    ASSERT_EQ(entry.size(), 592u);
    EXPECT_EQ(entry, expected);
}

TEST(JournalFormat, SessionMarkerEntry)
{
    std::string entry = JournalFormat::MarkerEntryBytes("Starting new session", kStamp);
    // The text starts at 36 + 4 = 40 and its 20 bytes need no padding, so the tail begins at 60
    // and the entry ends at 76.
    std::string expected = "<<HEAD>>" + LE32(76) + kStamp + std::string(1, '\0') + "MARK" + LE32(20)
        + "Starting new session" + "<<TAIL>>" + LE32(60) + LE32(0);
    EXPECT_EQ(entry, expected);
}

TEST(JournalFormat, EntryLengthsAndPadding)
{
    std::vector<uint8_t> data(2049, 0xAA);
    struct Case {
        uint32_t dataLen;
        uint32_t entryLen;
    };
    // Padding brings the data up to a multiple of 4: 2049 takes 3 zeros, so 64 + 2052 + 16 = 2132,
    // while 510 takes 2 and ends up as long as 512.
    for (Case c : {Case{512, 592}, Case{2048, 2128}, Case{510, 592}, Case{2049, 2132}}) {
        std::string entry = JournalFormat::BlockEntryBytes(892, 0, data.data(), c.dataLen, kStamp);
        ASSERT_EQ(entry.size(), c.entryLen) << c.dataLen;
        // 80 is the 64 bytes before the data plus the 16-byte tail, so what remains is padding,
        // empty for 512 and 2048.
        EXPECT_EQ(entry.substr(64 + c.dataLen, c.entryLen - 80 - c.dataLen), std::string(c.entryLen - 80 - c.dataLen, '\0'));
        EXPECT_EQ(entry.substr(c.entryLen - 16, 8), "<<TAIL>>");
    }
    EXPECT_EQ(JournalFormat::MarkerEntryBytes("", kStamp).size(), 56u);
    std::string accent = JournalFormat::MarkerEntryBytes("\xC3\xA9", kStamp);
    // The length field counts UTF-8 bytes before padding: one accented letter is 2, padded to 4 in
    // the entry.
    EXPECT_EQ(accent.substr(36, 4), LE32(2));
    EXPECT_EQ(accent.size(), 60u);
    for (auto [n, r] : {std::pair{0u, 0u}, {1u, 4u}, {4u, 4u}, {2049u, 2052u}})
        EXPECT_EQ(JournalFormat::Round4(n), r);
}

TEST(JournalFormat, TimeStampHasTheFixedForm)
{
    std::string stamp = JournalFormat::TimeStampNow();
    ASSERT_EQ(stamp.size(), 19u);
    EXPECT_TRUE(QDateTime::fromString(QString::fromStdString(stamp), "yyyy-MM-dd HH:mm:ss").isValid()) << stamp;
}

class JournalLocation : public JournalFixture {
};

TEST_F(JournalLocation, DefaultFileOnTheDesktop)
{
    EXPECT_EQ(*Globals::DefaultJournalFile("disk2"), desktop.Path() / "Journal for disk2.Tovrin");
    // A colon becomes a dash and an asterisk an x, while the image's own extension stays.
    EXPECT_EQ(*Globals::DefaultJournalFile("a:b*.dimg"), desktop.Path() / "Journal for a-bx.dimg.Tovrin");
    EXPECT_FALSE(Globals::DefaultJournalFile(""));

    auto image = WritableImage("a:b*.dimg", std::string(1024, 'x'));
    EXPECT_EQ(*Globals::LocateJournalFile(*image, false), desktop.Path() / "Journal for a-bx.dimg.Tovrin");
}

TEST_F(JournalLocation, AskingOnlyWhenInteractiveAndMissing)
{
    auto disk = std::make_shared<BlockMemory>("host", "sdq", std::make_shared<MemoryBlock>(512), 512);
    std::vector<Seams::DialogRequest> asked;
    std::string answer;
    // Replaces the fixture's responder. It reads the answer by reference, so setting that string
    // later turns Cancel into a chosen path.
    Seams::SetDialogResponder([&](const Seams::DialogRequest& request) {
        asked.push_back(request);
        Seams::DialogAnswer a;
        a.path = answer;
        a.button = answer.empty() ? Seams::DialogAnswer::Button::Cancel : Seams::DialogAnswer::Button::Action;
        return a;
    });

    // Without asking, the default path comes back even though no such file exists.
    EXPECT_EQ(*Globals::LocateJournalFile(*disk, false), desktop.Path() / "Journal for sdq.Tovrin");
    EXPECT_TRUE(asked.empty());

    EXPECT_FALSE(Globals::LocateJournalFile(*disk, true));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Choose journal file");
    EXPECT_EQ(asked[0].kind, Seams::DialogRequest::Kind::OpenFile);
    EXPECT_EQ(asked[0].initialFolder, desktop.Path().string());
    EXPECT_NE(asked[0].filter.find("*.Tovrin"), std::string::npos);

    answer = (images.Path() / "elsewhere.Tovrin").string();
    EXPECT_EQ(*Globals::LocateJournalFile(*disk, true), images.Path() / "elsewhere.Tovrin");

    // An empty file is enough: the default only has to exist for the question to be skipped.
    TestSupport::WriteFile(desktop.Path() / "Journal for sdq.Tovrin", "");
    asked.clear();
    EXPECT_EQ(*Globals::LocateJournalFile(*disk, true), desktop.Path() / "Journal for sdq.Tovrin");
    EXPECT_TRUE(asked.empty());
}
