#pragma once
// The records of the journal and backup file: the 892-byte file header and the head, block item,
// comment item and tail of an entry. Each record is read from its file bytes in one function and
// turned into file bytes in one function (Put, which writes them in place into a buffer of many
// entries; Bytes gives them as a string); numbers are little-endian in the file whatever the
// machine, text fields are fixed-width and zero-filled. Nothing else knows an offset inside them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class MemoryBlock;

namespace JournalFormat {

// "<Tovrin journal>" followed by 0x1A: compared byte for byte when a file is opened.
inline constexpr std::string_view kFileIdent{"<Tovrin journal>\x1A", 17};
inline constexpr std::string_view kHeadIdent = "<<HEAD>>";
inline constexpr std::string_view kTailIdent = "<<TAIL>>";
inline constexpr std::string_view kTypeBlock = "BLOK";
inline constexpr std::string_view kTypeMarker = "MARK";
inline constexpr std::string_view kTypeFreed = "FREE";
// File offset of the type inside an entry head, where freeing overwrites it.
inline constexpr int64_t kTypeOffsetInHead = 32;

// n rounded up to the next multiple of 4.
constexpr uint32_t Round4(uint32_t n) { return (n + 3u) & ~3u; }

} // namespace JournalFormat

struct JournalFileHead {
    static constexpr size_t kSize = 892;
    static constexpr size_t kDiskIDWidth = 80;
    static constexpr size_t kCommentWidth = 512;
    std::string ident;        // 18 bytes: the file ident and a zero byte
    uint32_t headerLength = 0;
    uint32_t firstEntryOfs = 0;
    std::string diskID;       // 80 bytes
    uint32_t blockSize = 0;
    std::string comment;      // 512 bytes

    // A new header for a disk with the given local name and physical block size. A name longer
    // than diskID is also kept whole in comment, so that disks whose names share their first 80
    // bytes (images in long folder paths) keep journals of their own.
    static JournalFileHead ForDisk(const std::string& localName, uint32_t blockSize);
    std::string Bytes() const;
    // Missing bytes at the end count as zero.
    static JournalFileHead FromBytes(std::string_view bytes);
    // The ident is exactly "<Tovrin journal>", 0x1A and a zero byte.
    bool HasJournalIdent() const;
    // The header was written for the disk with this local name and physical block size. A header
    // without the whole name in comment (an older file) is matched by diskID alone.
    bool BelongsTo(const std::string& localName, uint32_t diskBlockSize) const;
    // How the header names its disk in messages: the whole name where comment keeps it.
    std::string DiskName() const;
};

struct JournalItemHead {
    static constexpr size_t kSize = 36;
    std::string ident;     // 8 bytes
    uint32_t entryLen = 0;
    std::string timeStamp; // 19 bytes, "YYYY-MM-DD HH:MM:SS" in local time
    std::string type;      // 4 bytes

    static JournalItemHead Make(std::string_view type, uint32_t entryLen, std::string timeStamp);
    // Writes the record's kSize bytes into m at offset at (m must hold them).
    void Put(MemoryBlock& m, size_t at) const;
    std::string Bytes() const;
    static JournalItemHead FromBytes(std::string_view bytes);
    // Ident and type compare without regard to letter case.
    bool HasHeadIdent() const;
    bool IsType(std::string_view wanted) const;
};

struct JournalItemBlock {
    static constexpr size_t kSize = 28;
    int64_t blkNum = 0;
    uint32_t format = 0;
    uint32_t dataLen = 0;
    uint32_t datFileIdx = 0;
    uint64_t datFileOfs = 0;

    void Put(MemoryBlock& m, size_t at) const;
    std::string Bytes() const;
    static JournalItemBlock FromBytes(std::string_view bytes);
};

struct JournalItemComment {
    static constexpr size_t kSize = 4;
    uint32_t textLen = 0;

    void Put(MemoryBlock& m, size_t at) const;
    std::string Bytes() const;
    static JournalItemComment FromBytes(std::string_view bytes);
};

struct JournalItemTail {
    static constexpr size_t kSize = 16;
    std::string ident = std::string(JournalFormat::kTailIdent);
    uint32_t tailOfs = 0;

    void Put(MemoryBlock& m, size_t at) const;
    std::string Bytes() const;
    static JournalItemTail FromBytes(std::string_view bytes);
};

namespace JournalFormat {

// Length of a block entry with dataLen bytes of data, and of a comment entry with textLen bytes.
constexpr uint32_t BlockEntryLength(uint32_t dataLen)
{
    return uint32_t(JournalItemHead::kSize + JournalItemBlock::kSize + JournalItemTail::kSize) + Round4(dataLen);
}
constexpr uint32_t MarkerEntryLength(uint32_t textLen)
{
    return uint32_t(JournalItemHead::kSize + JournalItemComment::kSize + JournalItemTail::kSize) + Round4(textLen);
}
// Where the data of a block entry start, counted from the entry's head.
inline constexpr int64_t kBlockDataOffset = int64_t(JournalItemHead::kSize + JournalItemBlock::kSize);
// The smallest entry there is: a head and a tail.
inline constexpr uint32_t kMinimumEntryLength = uint32_t(JournalItemHead::kSize + JournalItemTail::kSize);

// The bytes, shorter than a header, begin as a header does (or are none): a file cut short while
// it was being made, which holds no entries yet.
bool IsUnfinishedHeader(std::string_view bytes);

// Writes count block entries in place into out at offset at (out must hold them): the first at
// file offset entryOfs for block firstBlkNum with dataLen bytes of data, each next one behind it
// for the next block with the next dataLen bytes. Entries written together share their time.
void PutBlockEntries(MemoryBlock& out, size_t at, int64_t entryOfs, int64_t firstBlkNum, const uint8_t* data,
                     uint32_t dataLen, size_t count, const std::string& timeStamp);
// Writes a comment entry in place into out at offset at (out must hold MarkerEntryLength bytes).
void PutMarkerEntry(MemoryBlock& out, size_t at, std::string_view text, const std::string& timeStamp);
// Appends the whole bytes of a block entry, or of a comment entry, head to tail.
void AppendBlockEntry(std::string& out, int64_t entryOfs, int64_t blkNum, const uint8_t* data, uint32_t dataLen,
                      const std::string& timeStamp);
void AppendMarkerEntry(std::string& out, std::string_view text, const std::string& timeStamp);
// The same as new strings.
std::string BlockEntryBytes(int64_t entryOfs, int64_t blkNum, const uint8_t* data, uint32_t dataLen,
                            const std::string& timeStamp);
std::string MarkerEntryBytes(std::string_view text, const std::string& timeStamp);

// An entry's head and the block item behind it, read in place from the file's bytes without
// building the records: a pass over every entry of a backup meets a million of them.
struct RawEntry {
    enum class Kind { Block, Marker, Freed, Other };
    Kind kind = Kind::Other;
    uint32_t entryLen = 0;
    bool headIdent = false; // the head's ident, compared as HasHeadIdent compares it

    // p holds the JournalItemHead::kSize bytes of a head.
    static RawEntry At(const uint8_t* p);
    // The shortest entry of its kind that a reader takes.
    uint32_t Least() const;
    // A head a reader takes as it stands: its ident, a known kind, a length it allows.
    bool Sound() const { return headIdent && kind != Kind::Other && entryLen >= Least() && entryLen % 4 == 0; }
};

struct RawBlockItem {
    int64_t blkNum = 0;
    uint32_t format = 0;
    uint32_t dataLen = 0;
    uint32_t datFileIdx = 0;
    int64_t datFileOfs = 0; // at most INT64_MAX

    // p holds the JournalItemBlock::kSize bytes of the item.
    static RawBlockItem At(const uint8_t* p);
    // The entry at entryOfs of entryLen bytes holds its block as a write-back takes it: data of the
    // disk's block size in the plain format, inside the entry between this item and the tail.
    bool WrittenBackAsIs(int64_t entryOfs, uint32_t entryLen, int64_t firstEntryOfs, int64_t blockSize) const;
};
// The comment item's text length, read in place (p holds JournalItemComment::kSize bytes).
uint32_t RawCommentLength(const uint8_t* p);

// The local date and time now as "YYYY-MM-DD HH:MM:SS".
std::string TimeStampNow();

} // namespace JournalFormat
