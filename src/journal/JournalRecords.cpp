/*
 * Turns the records of a journal file into bytes and back, and builds whole entries from them. An
 * entry is a head, a block or comment item, its payload, zero padding and a tail, and PutEntry
 * lays all of them into a buffer the caller has sized. Reading has two ways: the FromBytes
 * functions copy the fields into records, while the raw readers take them in place from a pointer.
 * Both rest on the same byte offsets as the Put methods, so a change of layout must be made in all
 * three. No state is kept between calls.
 */
#include "journal/JournalRecords.h"

#include "framework/MemoryBlock.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

namespace {

// A text in a field of fixed width: cut when longer, zero-filled when shorter.
void PutText(MemoryBlock& m, size_t offset, size_t width, std::string_view text)
{
    // A text as long as the field leaves no room for a zero byte, so a reader must go by the width
    // as well, as GetText does.
    const size_t n = std::min(width, text.size());
    m.SetStringValue(offset, text.substr(0, n));
    m.Fill(0, offset + n, width - n);
}

// A record's bytes as a string of their own.
template <typename Record>
std::string BytesOf(const Record& record)
{
    MemoryBlock m(Record::kSize);
    record.Put(m, 0);
    return m.ToString();
}

// The field's bytes up to its first zero byte.
std::string GetText(const MemoryBlock& m, size_t offset, size_t width)
{
    std::string field = m.StringValue(offset, width);
    // Without a zero byte find gives npos, and substr then returns the whole field.
    return field.substr(0, field.find('\0'));
}

// The record's bytes, zero-filled when the source is shorter.
MemoryBlock Load(std::string_view bytes, size_t size)
{
    // A short source is not reported: its missing fields read as zeros, just like stored zeros. A
    // caller to whom that matters must check the length first.
    MemoryBlock m(size);
    m.SetStringValue(0, bytes.substr(0, std::min(size, bytes.size())));
    return m;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal reads as many bytes of b as a has. The
    // lambda takes unsigned char since toupper is undefined for negative values.
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::toupper(x) == std::toupper(y);
           });
}

} // namespace

JournalFileHead JournalFileHead::ForDisk(const std::string& localName, uint32_t blockSize)
{
    JournalFileHead head;
    head.ident = std::string(JournalFormat::kFileIdent);
    head.headerLength = uint32_t(kSize);
    head.firstEntryOfs = uint32_t(kSize);
    head.diskID = localName.substr(0, kDiskIDWidth);
    head.blockSize = blockSize;
    // A name too long for diskID is kept once more in the wider comment field, so that BelongsTo
    // can tell apart two long paths with the same beginning. For a shorter name the comment stays
    // empty.
    if (localName.size() > kDiskIDWidth)
        head.comment = localName.substr(0, kCommentWidth);
    return head;
}

std::string JournalFileHead::Bytes() const
{
    MemoryBlock m(kSize);
    PutText(m, 0, 18, ident);
    m.SetUInt16(18, 0);
    m.SetUInt32(20, headerLength);
    m.SetUInt32(24, firstEntryOfs);
    PutText(m, 28, kDiskIDWidth, diskID);
    m.SetUInt32(108, blockSize);
    m.SetUInt32(112, 0);
    m.SetUInt32(116, 0);
    PutText(m, 120, kCommentWidth, comment);
    return m.ToString();
}

JournalFileHead JournalFileHead::FromBytes(std::string_view bytes)
{
    MemoryBlock m = Load(bytes, kSize);
    JournalFileHead head;
    // Taken with its zero byte, not through GetText: HasJournalIdent wants all 18 bytes.
    head.ident = m.StringValue(0, 18);
    head.headerLength = m.UInt32(20);
    head.firstEntryOfs = m.UInt32(24);
    head.diskID = GetText(m, 28, kDiskIDWidth);
    head.blockSize = m.UInt32(108);
    head.comment = GetText(m, 120, kCommentWidth);
    return head;
}

bool JournalFileHead::HasJournalIdent() const
{
    // Letter case counts here, unlike in the idents and types of entries, and the 18th byte must
    // be the closing zero.
    return ident.size() == 18 && std::string_view(ident).substr(0, 17) == JournalFormat::kFileIdent && ident[17] == '\0';
}

bool JournalFileHead::BelongsTo(const std::string& localName, uint32_t diskBlockSize) const
{
    // The name is cut to the field widths as ForDisk cuts it, or a long name would never match its
    // own header. An empty comment is accepted, and diskID alone then decides.
    return blockSize == diskBlockSize && diskID == localName.substr(0, kDiskIDWidth)
        && (comment.empty() || comment == localName.substr(0, kCommentWidth));
}

std::string JournalFileHead::DiskName() const
{
    // The comment counts as the fuller name only when it is longer than diskID and begins with it;
    // any other text there is ignored.
    return comment.size() > diskID.size() && comment.compare(0, diskID.size(), diskID) == 0 ? comment : diskID;
}

// entryLen is the length of the whole entry, from the first byte of this head to the last of the
// tail.
JournalItemHead JournalItemHead::Make(std::string_view type, uint32_t entryLen, std::string timeStamp)
{
    JournalItemHead head;
    head.ident = std::string(JournalFormat::kHeadIdent);
    head.entryLen = entryLen;
    head.timeStamp = std::move(timeStamp);
    head.type = std::string(type);
    return head;
}

void JournalItemHead::Put(MemoryBlock& m, size_t at) const
{
    PutText(m, at + 0, 8, ident);
    m.SetUInt32(at + 8, entryLen);
    PutText(m, at + 12, 19, timeStamp);
    // The 19 characters of the time stamp fill bytes 12 to 30 and leave no zero of their own; this
    // byte ends them.
    m.SetUInt8(at + 31, 0);
    PutText(m, at + 32, 4, type);
}

std::string JournalItemHead::Bytes() const
{
    return BytesOf(*this);
}

JournalItemHead JournalItemHead::FromBytes(std::string_view bytes)
{
    MemoryBlock m = Load(bytes, kSize);
    JournalItemHead head;
    head.ident = GetText(m, 0, 8);
    head.entryLen = m.UInt32(8);
    head.timeStamp = GetText(m, 12, 19);
    head.type = GetText(m, 32, 4);
    return head;
}

bool JournalItemHead::HasHeadIdent() const
{
    return EqualsIgnoringCase(ident, JournalFormat::kHeadIdent);
}

bool JournalItemHead::IsType(std::string_view wanted) const
{
    return EqualsIgnoringCase(type, wanted);
}

void JournalItemBlock::Put(MemoryBlock& m, size_t at) const
{
    m.SetInt64(at + 0, blkNum);
    m.SetUInt32(at + 8, format);
    m.SetUInt32(at + 12, dataLen);
    m.SetUInt32(at + 16, datFileIdx);
    // This field starts at byte 20, which is no multiple of 8. A plain struct copied over the
    // record would usually have it at 24, so the fields are placed one by one.
    m.SetUInt64(at + 20, datFileOfs);
}

std::string JournalItemBlock::Bytes() const
{
    return BytesOf(*this);
}

JournalItemBlock JournalItemBlock::FromBytes(std::string_view bytes)
{
    MemoryBlock m = Load(bytes, kSize);
    JournalItemBlock item;
    item.blkNum = m.Int64(0);
    item.format = m.UInt32(8);
    item.dataLen = m.UInt32(12);
    item.datFileIdx = m.UInt32(16);
    item.datFileOfs = m.UInt64(20);
    return item;
}

void JournalItemComment::Put(MemoryBlock& m, size_t at) const
{
    m.SetUInt32(at + 0, textLen);
}

std::string JournalItemComment::Bytes() const
{
    return BytesOf(*this);
}

JournalItemComment JournalItemComment::FromBytes(std::string_view bytes)
{
    MemoryBlock m = Load(bytes, kSize);
    JournalItemComment item;
    item.textLen = m.UInt32(0);
    return item;
}

void JournalItemTail::Put(MemoryBlock& m, size_t at) const
{
    PutText(m, at + 0, 8, ident);
    m.SetUInt32(at + 8, tailOfs);
    m.SetUInt32(at + 12, 0);
}

std::string JournalItemTail::Bytes() const
{
    return BytesOf(*this);
}

JournalItemTail JournalItemTail::FromBytes(std::string_view bytes)
{
    MemoryBlock m = Load(bytes, kSize);
    JournalItemTail tail;
    tail.ident = GetText(m, 0, 8);
    tail.tailOfs = m.UInt32(8);
    return tail;
}

namespace JournalFormat {

namespace {

// Head, body item, payload, padding and tail of one entry, written in place at at.
template <typename Item>
void PutEntry(MemoryBlock& out, size_t at, std::string_view type, uint32_t entryLen, const std::string& timeStamp,
              const Item& item, const uint8_t* payload, uint32_t payloadLen)
{
    JournalItemHead::Make(type, entryLen, timeStamp).Put(out, at);
    const size_t payloadAt = at + JournalItemHead::kSize + Item::kSize;
    item.Put(out, at + JournalItemHead::kSize);
    // An empty payload may come with a null pointer, which memcpy must not be given even for no
    // bytes.
    if (payloadLen)
        std::memcpy(out.Ptr(payloadAt, payloadLen), payload, payloadLen);
    // The padding is zeroed explicitly so that nothing left in a reused buffer gets into the file:
    // a text of 5 bytes is followed by 3 zeros.
    out.Fill(0, payloadAt + payloadLen, Round4(payloadLen) - payloadLen);
    JournalItemTail tail;
    // Counted from the start of the entry, not of the file, which is why PutBlockEntries can copy
    // one tail to every entry of a run.
    tail.tailOfs = entryLen - uint32_t(JournalItemTail::kSize);
    tail.Put(out, at + entryLen - JournalItemTail::kSize);
}

} // namespace

// Writes count entries back to back from at in the buffer, for consecutive block numbers. entryOfs
// is where the first of them will lie in the file; it is stored in the entries, so they must be
// written at exactly that place. All of them carry the same time stamp.
void PutBlockEntries(MemoryBlock& out, size_t at, int64_t entryOfs, int64_t firstBlkNum, const uint8_t* data,
                     uint32_t dataLen, size_t count, const std::string& timeStamp)
{
    if (count == 0)
        return;
    const uint32_t entryLen = BlockEntryLength(dataLen);
    JournalItemBlock item;
    item.blkNum = firstBlkNum;
    item.dataLen = dataLen;
    item.datFileOfs = uint64_t(entryOfs + kBlockDataOffset);
    PutEntry(out, at, kTypeBlock, entryLen, timeStamp, item, data, dataLen);
    // The entries differ only in their block item and data: the others take the first one's head,
    // padding and tail as they stand, which saves building the same records a million times over.
    const size_t shared = entryLen - size_t(kBlockDataOffset) - dataLen;
    // With 512 bytes of data there is no padding and the shared end is the tail alone; with 510 it
    // is 2 zero bytes and the tail.
    const uint8_t* head = out.Ptr(at, JournalItemHead::kSize);
    const uint8_t* end = out.Ptr(at + size_t(kBlockDataOffset) + dataLen, shared);
    for (size_t k = 1; k < count; ++k) {
        const size_t to = at + k * entryLen;
        std::memcpy(out.Ptr(to, JournalItemHead::kSize), head, JournalItemHead::kSize);
        item.blkNum = firstBlkNum + int64_t(k);
        // The data's place in the file moves on by one entry length each time. The product is
        // formed in size_t, so a long run does not overflow 32 bits.
        item.datFileOfs = uint64_t(entryOfs + int64_t(k * entryLen) + kBlockDataOffset);
        item.Put(out, to + JournalItemHead::kSize);
        std::memcpy(out.Ptr(to + size_t(kBlockDataOffset), dataLen), data + k * dataLen, dataLen);
        std::memcpy(out.Ptr(to + size_t(kBlockDataOffset) + dataLen, shared), end, shared);
    }
}

void PutMarkerEntry(MemoryBlock& out, size_t at, std::string_view text, const std::string& timeStamp)
{
    JournalItemComment item;
    // The length without padding, by which a reader can tell the text from the zeros after it.
    item.textLen = uint32_t(text.size());
    PutEntry(out, at, kTypeMarker, MarkerEntryLength(item.textLen), timeStamp, item,
             reinterpret_cast<const uint8_t*>(text.data()), item.textLen);
}

void AppendBlockEntry(std::string& out, int64_t entryOfs, int64_t blkNum, const uint8_t* data, uint32_t dataLen,
                      const std::string& timeStamp)
{
    // The buffer holds exactly one entry. A caller gathering several in out must give each the
    // file offset it will have, not its position in out.
    MemoryBlock entry(BlockEntryLength(dataLen));
    PutBlockEntries(entry, 0, entryOfs, blkNum, data, dataLen, 1, timeStamp);
    out.append(reinterpret_cast<const char*>(entry.Data()), entry.Size());
}

void AppendMarkerEntry(std::string& out, std::string_view text, const std::string& timeStamp)
{
    // No file offset is needed here: a comment entry stores none and reads the same wherever it
    // lies.
    MemoryBlock entry(MarkerEntryLength(uint32_t(text.size())));
    PutMarkerEntry(entry, 0, text, timeStamp);
    out.append(reinterpret_cast<const char*>(entry.Data()), entry.Size());
}

std::string BlockEntryBytes(int64_t entryOfs, int64_t blkNum, const uint8_t* data, uint32_t dataLen,
                            const std::string& timeStamp)
{
    std::string out;
    AppendBlockEntry(out, entryOfs, blkNum, data, dataLen, timeStamp);
    return out;
}

std::string MarkerEntryBytes(std::string_view text, const std::string& timeStamp)
{
    std::string out;
    AppendMarkerEntry(out, text, timeStamp);
    return out;
}

namespace {

uint32_t LittleEndian32(const uint8_t* p)
{
    // Each byte is widened before its shift, as p[3] << 24 could overflow a signed int. The bytes
    // 0, 2, 0, 0 give 2 << 8 = 512.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t LittleEndian64(const uint8_t* p)
{
    return uint64_t(LittleEndian32(p)) | uint64_t(LittleEndian32(p + 4)) << 32;
}

// The text field of width bytes at p, up to its first zero byte, equals wanted without regard to
// letter case.
bool FieldIs(const uint8_t* p, size_t width, std::string_view wanted)
{
    // The field as this program writes it, first: one comparison in place of a letter at a time.
    if (std::memcmp(p, wanted.data(), wanted.size()) == 0 && (wanted.size() == width || p[wanted.size()] == 0))
        return true;
    // Reached when the exact comparison failed, for a field in other letter case. A field without
    // a zero byte is taken at its full width.
    const size_t n = size_t(std::find(p, p + width, uint8_t(0)) - p);
    return EqualsIgnoringCase(std::string_view(reinterpret_cast<const char*>(p), n), wanted);
}

} // namespace

// Reads a head in place without knowing how many bytes follow, so the caller must have a whole
// head at p. Nothing is refused: a wrong ident only leaves headIdent false, and an unknown type
// becomes Other.
RawEntry RawEntry::At(const uint8_t* p)
{
    RawEntry e;
    e.headIdent = FieldIs(p, 8, kHeadIdent);
    e.entryLen = LittleEndian32(p + 8);
    const uint8_t* type = p + kTypeOffsetInHead;
    e.kind = FieldIs(type, 4, kTypeBlock)    ? Kind::Block
           : FieldIs(type, 4, kTypeMarker) ? Kind::Marker
           : FieldIs(type, 4, kTypeFreed)  ? Kind::Freed
                                           : Kind::Other;
    return e;
}

// The length of an entry of this kind with an empty payload. A smaller entryLen could not hold the
// records that the kind calls for.
uint32_t RawEntry::Least() const
{
    return kind == Kind::Block    ? BlockEntryLength(0)
         : kind == Kind::Marker ? MarkerEntryLength(0)
                                  : kMinimumEntryLength;
}

RawBlockItem RawBlockItem::At(const uint8_t* p)
{
    RawBlockItem item;
    item.blkNum = int64_t(LittleEndian64(p));
    item.format = LittleEndian32(p + 8);
    item.dataLen = LittleEndian32(p + 12);
    item.datFileIdx = LittleEndian32(p + 16);
    // An offset above INT64_MAX would turn negative in the cast. Held at the maximum, it fails the
    // upper bound in WrittenBackAsIs instead.
    item.datFileOfs = int64_t(std::min<uint64_t>(LittleEndian64(p + 20), uint64_t(INT64_MAX)));
    return item;
}

// True when the data is one full block lying inside this very entry, between its block item and
// its tail. For an entry from PutBlockEntries with 512-byte blocks both bounds on datFileOfs meet,
// so just one value passes; padding or a longer entry widens the range. The sums are signed, so a
// too small entryLen gives a low dataEnd and no wrap-around.
bool RawBlockItem::WrittenBackAsIs(int64_t entryOfs, uint32_t entryLen, int64_t firstEntryOfs, int64_t blockSize) const
{
    const int64_t dataEnd = entryOfs + int64_t(entryLen) - int64_t(JournalItemTail::kSize);
    return format == 0 && int64_t(dataLen) == blockSize && blkNum >= 0 && datFileIdx == 0 &&
           datFileOfs >= firstEntryOfs && entryLen > JournalItemTail::kSize &&
           datFileOfs >= entryOfs + kBlockDataOffset && datFileOfs <= dataEnd - blockSize;
}

uint32_t RawCommentLength(const uint8_t* p)
{
    return LittleEndian32(p);
}

std::string TimeStampNow()
{
    std::time_t now = std::time(nullptr);
    std::tm local {};
    // localtime_r fills the caller's own struct, where localtime would share one among threads.
    // The stamp is local time and can step back when the clock is changed, so it does not prove
    // the order of entries.
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

bool IsUnfinishedHeader(std::string_view bytes)
{
    // Only as much of the ident is compared as there is: 10 bytes must match its first 10, and no
    // bytes at all also count as unfinished. Of 50 bytes the first 18 are compared and the rest
    // are not looked at. A header of full length is never unfinished.
    const std::string identField = std::string(kFileIdent) + '\0';
    return bytes.size() < JournalFileHead::kSize
        && identField.compare(0, std::min(bytes.size(), identField.size()), bytes.substr(0, identField.size())) == 0;
}

} // namespace JournalFormat
