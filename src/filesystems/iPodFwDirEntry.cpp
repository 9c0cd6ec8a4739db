/*
 * Turns a 40-byte little-endian directory record into block ranges, a content kind and a
 * boot-loader version. Block numbers come from the record's byte offsets divided by the
 * partition's block size. AnalyseFile compares fixed byte patterns in the image's first block,
 * then in the block at its code entry point; UserInfo runs it and words the result. HasSubEntries
 * and SubDir use that same code-entry block. Both blocks pass through getBlk, which keeps the last
 * one of each sort in lastBlk.
 */
#include "filesystems/iPodFwDirEntry.h"

#include "core/Exceptions.h"
#include "core/Globals.h"
#include "filesystems/iPodFwFS.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "core/DiskText.h"

#include <cstring>

namespace Globals {

// Short text is padded first, so four bytes can be taken whatever the input; "!ATA" comes out as
// "ATA!".
std::string SwapString4(const std::string& text)
{
    std::string s = text;
    if (s.size() < 4)
        s.resize(4, '\0');
    return {s[3], s[2], s[1], s[0]};
}

} // namespace Globals

namespace {

// The analysis and the sub-directory read up to byte 511 of a block.
constexpr size_t kNeededBlockBytes = 512;

bool BytesAre(const MemoryBlock& block, size_t offset, std::initializer_list<uint8_t> bytes)
{
    return block.Size() >= offset + bytes.size() && std::memcmp(block.Ptr(offset, bytes.size()), bytes.begin(), bytes.size()) == 0;
}

bool TextIs(const MemoryBlock& block, size_t offset, std::string_view text)
{
    return block.Size() >= offset + text.size() && DiskText::EqualsIgnoringCase(block.StringValue(offset, text.size()), text);
}

} // namespace

iPodFwDirEntry::iPodFwDirEntry(const iPodFwFS* fileSystem, std::shared_ptr<iPodFwDirEntry> parentEntry,
                               const MemoryBlock& bytes, std::string nameSuffix)
    : data(bytes.Mid(0, kSize))
    , fs(fileSystem)
    , parent(std::move(parentEntry))
    , nameSfx(std::move(nameSuffix))
{
    data.SetLittleEndian(true);
    bs = int32_t(fs->Partition()->BlockSize());
}

iPodFwDirEntry::iPodFwDirEntry(const iPodFwFS* fileSystem, const std::string& name, const std::filesystem::path& file)
    : iPodFwDirEntry(fileSystem, nullptr, MemoryBlock(kSize), {})
{
    extFileRef = file;
    data.SetStringValue(0, "!ATA");
    // The name is padded with blanks and cut to four before it is reversed: "ab" is stored as "
    // ba".
    data.SetStringValue(4, Globals::SwapString4((name + "    ").substr(0, 4)));
    std::error_code ec;
    uintmax_t length = std::filesystem::file_size(file, ec);
    data.SetUInt32(16, ec ? 0 : uint32_t(length));
}

bool iPodFwDirEntry::IsValid() const
{
    return DiskText::EqualsIgnoringCase(data.StringValue(0, 4), "!ATA");
}

int32_t iPodFwDirEntry::StartBlock() const
{
    // Byte 12 holds a byte offset: 0x4400 with 512-byte blocks is block 34. A block size of 0
    // gives 0 instead of a division by zero.
    return bs > 0 ? int32_t(data.UInt32(12) / uint32_t(bs)) : 0;
}

void iPodFwDirEntry::SetStartBlock(int32_t block)
{
    data.SetUInt32(12, uint32_t(block) * uint32_t(bs));
}

int32_t iPodFwDirEntry::BlockCount() const
{
    return bs > 0 ? int32_t(Globals::DivUp(int64_t(data.UInt32(16)), bs)) : 0;
}

void iPodFwDirEntry::SetBlockCount(int32_t)
{
    Exceptions::Assert(false, "must use FileLength");
}

void iPodFwDirEntry::GetBlockRangeInPartition(int32_t& startBlock, int32_t& blockCount) const
{
    blockCount = BlockCount();
    // Only top-level records count from the start of the files area; the code part of a
    // sub-directory is already given in partition blocks, so adding the offset there would count
    // it twice.
    startBlock = StartBlock() + (parent ? 0 : fs->FilesBlockOffset());
}

std::shared_ptr<DataCache> iPodFwDirEntry::getBlk(int slot, int64_t block)
{
    // Slot 0 is for the first block and slot 1 for the code-entry block, so reading one doesn't
    // push out the other.
    std::shared_ptr<DataCache>& cached = lastBlk[size_t(slot)];
    if (cached && cached->BlockNumber() == block)
        return cached;
    const Container& partition = *fs->Partition();
    cached = block >= 0 && block < partition.BlockCount() ? partition.ReadBlockAt(block) : nullptr;
    // A block too short for the fixed offsets counts as none, which spares the callers their own
    // size tests.
    if (cached && cached->Size() < kNeededBlockBytes)
        cached = nullptr;
    if (cached)
        cached->TrackChanges(nullptr, 0, 1, "iPodFwDirEntry");
    return cached;
}

std::shared_ptr<DataCache> iPodFwDirEntry::getCodeEntryBlk()
{
    int32_t q = bs > 0 ? data.Int32(24) / bs : 0;
    // An entry point inside the first block gives 0 here and counts as having no separate
    // code-entry block.
    if (q <= 0)
        return nullptr;
    int32_t start, count;
    GetBlockRangeInPartition(start, count);
    return getBlk(1, int64_t(start) + q);
}

void iPodFwDirEntry::AnalyseFile()
{
    mFileContentLdrVers = 0;
    mFileContentType = FwContentUnknown;
    int32_t start, count;
    GetBlockRangeInPartition(start, count);
    std::shared_ptr<DataCache> first = getBlk(0, start);
    if (!first)
        return;
    bool wasLittle = first->LittleEndian();
    // getLoaderVersion insists on big-endian order. The buffer stays in the cache slot after this
    // call, so its earlier order is put back at the end.
    first->SetLittleEndian(false);
    bool armLoaderStart = BytesAre(*first, 0, {0xFF, 0x04, 0xA0, 0xE3}) && BytesAre(*first, 4, {0x00, 0x80, 0x0F, 0xE0});
    if (TextIs(*first, 32, "portalpl")) {
        mFileContentType = FwContentAppleOS;
    } else if (TextIs(*first, 256, "!ATAsoso") || armLoaderStart) {
        mFileContentType = FwContentLinuxLoader;
        mFileContentLdrVers = getLoaderVersion(*first);
    } else if (TextIs(*first, 43, "IPODRESOURCFAT16   ")) {
        mFileContentType = FwContentRsrcFAT;
    } else if (BytesAre(*first, 0, {0xFE, 0x1F, 0x00, 0xEA})) {
        mFileContentType = FwContentLinuxKernel;
    }
    // No version in the first block, so the image may carry a loader further in, at its code
    // entry; the content kind found above stays as it is.
    if (mFileContentLdrVers == 0) {
        std::shared_ptr<DataCache> entryBlock = getCodeEntryBlk();
        if (entryBlock && TextIs(*entryBlock, 256, "!ATAsoso")) {
            entryBlock->SetLittleEndian(false);
            mFileContentLdrVers = getLoaderVersion(*entryBlock);
        }
    }
    first->SetLittleEndian(wasLittle);
}

// Answers 0 when the block doesn't start like the loader, -1 when the layout is known but the
// bytes at 172 are not, otherwise the version's digits: 230 for 2.3, 241 for 2.4.1.
int32_t iPodFwDirEntry::getLoaderVersion(const MemoryBlock& block)
{
    Exceptions::Assert(!block.LittleEndian(), "must be big endian");
    if (!BytesAre(block, 0, {0xFF, 0x04, 0xA0, 0xE3}) || !BytesAre(block, 4, {0x00, 0x80, 0x0F, 0xE0})
        || !BytesAre(block, 36, {0x0A, 0x03, 0x58, 0xE3}))
        return 0;
    if (BytesAre(block, 40, {0x60, 0x42, 0x9F, 0x05}) && BytesAre(block, 168, {0xFC, 0xFF, 0xFF, 0x3A})) {
        if (BytesAre(block, 172, {0x93, 0x00, 0x00, 0xEB}) || BytesAre(block, 172, {0x14, 0x01, 0x00, 0xEB}))
            return 100;
        if (BytesAre(block, 172, {0xCF, 0x00, 0x00, 0xEB}))
            return 210;
        if (BytesAre(block, 172, {0xDC, 0x00, 0x00, 0xEB}))
            return 220;
        if (BytesAre(block, 172, {0xFE, 0x00, 0x00, 0xEB}))
            return 230;
        return -1;
    }
    if (BytesAre(block, 40, {0x00, 0x43, 0x9F, 0x05}) && BytesAre(block, 168, {0x00, 0x00, 0x00, 0x00}))
        return 240;
    return 241;
}

std::string iPodFwDirEntry::UserInfo()
{
    if (!IsValid())
        return {};
    AnalyseFile();
    // Indexed by FwContent, so the texts must keep the order of the enum's values.
    static const char* kinds[] = {"unknown", "Apple OS", "iPodLinux kernel", "iPodLinux loader", "Apple Rsrc FAT FS"};
    std::string s = kinds[mFileContentType];
    const int32_t v = mFileContentLdrVers;
    if (v == 0)
        return s;
    if (mFileContentType != FwContentLinuxLoader)
        s += " with iPL loader";
    if (v >= 100) {
        s += " v" + Globals::IntStr(v / 100);
        // Splits the digits: 241 becomes v2.4.1, 210 becomes v2.1 and 100 just v1.
        int32_t r = v % 100;
        if (r > 0) {
            s += "." + Globals::IntStr(r / 10);
            if (r % 10 > 0)
                s += "." + Globals::IntStr(r % 10);
        }
    } else if (v > 0) {
        s += " v" + Globals::IntStr(v) + ".?";
    } else {
        s += " v?";
    }
    return s;
}

bool iPodFwDirEntry::HasSubEntries()
{
    if (!IsValid())
        return false;
    if (data.UInt8(11) == 1)
        return true;
    // Without the mark in byte 11 the image is asked: its code-entry block must repeat this
    // record's first eight bytes at 256, where the sub-directory begins.
    std::shared_ptr<DataCache> entryBlock = getCodeEntryBlk();
    return entryBlock && entryBlock->StringValue(256, 8) == data.StringValue(0, 8);
}

std::optional<MemoryBlock> iPodFwDirEntry::SubDir()
{
    std::shared_ptr<DataCache> entryBlock = getCodeEntryBlk();
    if (!entryBlock)
        return std::nullopt;
    return entryBlock->Mid(256, 256);
}
