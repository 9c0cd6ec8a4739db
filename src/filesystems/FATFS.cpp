#include "filesystems/FATFS.h"

#include "core/Exceptions.h"
#include "core/Globals.h"
#include "filesystems/FAT32PBR.h"
#include "framework/Thread.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "model/ExtentsCollection.h"
#include "core/DiskText.h"

#include <algorithm>

namespace {

bool IsPowerOfTwo(int64_t v)
{
    return v > 0 && (v & (v - 1)) == 0;
}

// The sector sizes a FAT volume can have: a power of two from 512 to 4096 bytes.
bool IsFATSectorSize(int64_t bytes)
{
    return IsPowerOfTwo(bytes) && bytes >= 512 && bytes <= 4096;
}

std::string Trimmed(const std::string& text)
{
    const char* space = " \t\r\n\v\f";
    size_t first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The boot sector's 8-byte type text: the name, then blanks, or NUL bytes as some formatters
// write them.
bool IsTypeText(std::string_view field, std::string_view name)
{
    return DiskText::EqualsIgnoringCase(field.substr(0, name.size()), name)
        && field.find_first_not_of(std::string_view(" \0", 2), name.size()) == std::string_view::npos;
}

} // namespace

bool FATFS::ProbeBlock0(const MemoryBlock* block0, int32_t& kind, std::string& label)
{
    if (!block0 || block0->Empty())
        return false;
    kind = 0;
    if (block0->Size() < 512)
        return false;
    MemoryBlock m = block0->Mid(0, 512);
    m.SetLittleEndian(true);
    // A sector size other than 512 to 4096 bytes (a power of two) is no FAT boot sector, whatever
    // its type text says.
    const uint16_t bytesPerSector = m.UInt16(11);
    if (m.UInt16(510) == 0xAA55 && IsFATSectorSize(bytesPerSector))
        kind = TypeTextKind(m);
    if (kind == 0)
        return false;
    // FAT32 moves the extended fields behind its own: signature 38 → 66, label 43 → 71.
    size_t shift = kind == 32 ? 28 : 0;
    uint8_t extendedSignature = m.UInt8(38 + shift);
    if (extendedSignature != 0x28 && extendedSignature != 0x29)
        return false;
    label = Trimmed(DiskText::OemText(m.StringValue(43 + shift, 11)));
    return true;
}

int32_t FATFS::TypeTextKind(const MemoryBlock& block0)
{
    if (IsTypeText(block0.StringValue(54, 8), "FAT12"))
        return 12;
    if (IsTypeText(block0.StringValue(54, 8), "FAT16"))
        return 16;
    if (IsTypeText(block0.StringValue(82, 8), "FAT32"))
        return 32;
    return 0;
}

FATFS::FATFS(std::shared_ptr<Container> container, std::shared_ptr<DataCache> block0, std::weak_ptr<PartitionDesc> entry)
    : FileSystem(std::move(container), std::move(block0), std::move(entry))
{
    valid = open();
}

bool FATFS::open()
{
    if (!ProbeBlock0(blk0.get(), mFatType, mVolName) || mFatType == 12)
        return false;
    Globals::FAT32PBR pbr;
    pbr.SetStringValue(true, blk0->StringValue(0, Globals::FAT32PBR::kSize));
    const int64_t bs = cont->BlockSize();
    if (bs <= 0 || bs % 4 != 0 || pbr.bytesPerSector < bs || pbr.bytesPerSector % bs != 0)
        return false;
    mSectorSize = pbr.bytesPerSector;
    mBlocksPerSector = int32_t(mSectorSize / bs);
    return readVolumeProperties();
}

bool FATFS::readVolumeProperties()
{
    if (!blk0 || mBlocksPerSector <= 0)
        return false;
    Globals::FAT32PBR pbr;
    pbr.SetStringValue(true, blk0->StringValue(0, Globals::FAT32PBR::kSize));
    // Geometry a FAT volume can have; anything else would divide by zero or walk off the volume.
    if (!IsFATSectorSize(pbr.bytesPerSector) || pbr.bytesPerSector != mSectorSize || !IsPowerOfTwo(pbr.sectorsPerCluster) || pbr.reservedSectors == 0
        || pbr.fatCount == 0 || pbr.FatSectors() == 0 || pbr.TotalSectors() == 0)
        return false;
    if (mFatType == 32 && pbr.rootCluster < 2)
        return false;
    mFatSectors = pbr.FatSectors();
    mFatStartSector = pbr.reservedSectors;
    mFatCount = pbr.fatCount;
    mDirSectors = int32_t(Globals::DivUp(int64_t(pbr.rootEntries) * 32, mSectorSize));
    mSectorsPerCluster = pbr.sectorsPerCluster;
    mBlocksPerCluster = mBlocksPerSector * mSectorsPerCluster;
    mRootDirCluster = mFatType == 32 ? pbr.rootCluster : 0;
    mBytesPerCluster = int64_t(mBlocksPerCluster) * cont->BlockSize();
    int64_t systemSectors = int64_t(mFatStartSector) + mDirSectors + mFatSectors * mFatCount;
    if (systemSectors >= int64_t(pbr.TotalSectors()))
        return false;
    // Cluster n begins at mClusterStartBlk + n × mBlocksPerCluster: the data region holds cluster 2 first.
    mClusterStartBlk = systemAreaBlocks() - 2 * int64_t(mBlocksPerCluster);
    mClusterCount = (int64_t(pbr.TotalSectors()) - systemSectors) / mSectorsPerCluster;
    return true;
}

int64_t FATFS::systemAreaBlocks() const
{
    return (int64_t(mFatStartSector) + mDirSectors + mFatSectors * mFatCount) * mBlocksPerSector;
}

MemoryBlock FATFS::readFAT()
{
    const int64_t copyBlocks = mFatSectors * mBlocksPerSector;
    const int64_t first = int64_t(mFatStartSector) * mBlocksPerSector;
    if (copyBlocks * cont->BlockSize() >= int64_t(INT32_MAX))
        return MemoryBlock();
    std::shared_ptr<DataCache> table = cont->ReadBlocks(first, int32_t(copyBlocks));
    if (!table && mFatCount > 1)
        table = cont->ReadBlocks(first + (mFatCount - 1) * copyBlocks, int32_t(copyBlocks));
    if (!table)
        return MemoryBlock(size_t(copyBlocks * cont->BlockSize()));
    return MemoryBlock(table->Data(), table->Size());
}

bool FATFS::AddUsedBlocks(bool includeBad, ExtentsCollection& extents, const Container&)
{
    mProblem.clear();
    if (!valid || !readVolumeProperties()) {
        mProblem = mFatType == 12 ? "FAT12 volumes can't list the blocks they use." : "The FAT volume is not valid.";
        return false;
    }
    const int64_t bs = cont->BlockSize();
    const int64_t system = systemAreaBlocks();
    std::optional<IntRange> start = cont->PhysExtents(0, 1).AtOffset(0);
    if (!start) {
        mProblem = "The position of the FAT volume on its disk is not known.";
        return false;
    }
    const int64_t p = start->Offset() / bs;
    extents.Add(p, std::min(system, cont->BlockCount()));

    const int entryBytes = mFatType == 32 ? 4 : 2;
    const uint32_t badMark = mFatType == 32 ? 0x0FFFFFF7 : 0xFFF7;
    const uint32_t valueMask = mFatType == 32 ? 0x0FFFFFFF : 0xFFFF;
    const int64_t copyBlocks = mFatSectors * mBlocksPerSector;
    // Entries past the data region (the padding of the last FAT sector) and clusters past the
    // partition's end stand for no blocks of this partition.
    const int64_t clustersOnPartition = std::max<int64_t>(0, (cont->BlockCount() - system) / mBlocksPerCluster);
    const int64_t lastEntry = std::min({copyBlocks * bs / entryBytes - 1, mClusterCount + 1, clustersOnPartition + 1});

    int64_t runStart = -1; // first cluster of the open run of used clusters
    auto closeRun = [&](int64_t endCluster) {
        if (runStart >= 0)
            extents.Add(p + system + (runStart - 2) * mBlocksPerCluster, (endCluster - runStart) * mBlocksPerCluster);
        runStart = -1;
    };
    const int64_t fatFirstBlock = int64_t(mFatStartSector) * mBlocksPerSector;
    int64_t entry = 0;
    for (int64_t done = 0; done < copyBlocks && entry <= lastEntry; done += kFATChunkBlocks) {
        int32_t count = int32_t(std::min<int64_t>(kFATChunkBlocks, copyBlocks - done));
        std::shared_ptr<DataCache> chunk = cont->ReadBlocks(fatFirstBlock + done, count);
        if (!chunk) {
            mProblem = "The FAT can't be read at block " + Globals::IntStr(fatFirstBlock + done) + ": "
                + cont->LastErrorMsg();
            return false;
        }
        // Every entry of the chunk lies inside the buffer (whole entries of its size): decode them
        // straight from its bytes.
        const int64_t entriesInChunk = std::min<int64_t>(int64_t(chunk->Size()) / entryBytes, lastEntry - entry + 1);
        const uint8_t* bytes = chunk->Data();
        for (int64_t i = 0; i < entriesInChunk; ++i, ++entry) {
            const uint8_t* at = bytes + i * entryBytes;
            uint32_t value = uint32_t(at[0]) | uint32_t(at[1]) << 8;
            if (entryBytes == 4)
                value |= uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
            value &= valueMask;
            const bool used = entry >= 2 && value != 0 && (includeBad || value != badMark);
            if (used) {
                if (runStart < 0)
                    runStart = entry;
            } else {
                closeRun(entry);
            }
        }
        Thread::YieldWhenDue();
    }
    closeRun(entry);
    return true;
}

std::string FATFS::Info()
{
    int64_t used = 0;
    double size = VolumeSizeInBlocks();
    GetUsedBlockRange(used);
    return "Type: FAT" + Globals::IntStr(mFatType) + "\nLabel: " + mVolName
        + "\nCurrent Volume Size: " + SizeText(int64_t(size))
        + "\nMinimum Volume Size: " + SizeText(used);
}

double FATFS::VolumeSizeInBlocks()
{
    if (!blk0 || blk0->Size() < 36)
        return -1;
    MemoryBlock m = blk0->Mid(0, 36);
    m.SetLittleEndian(true);
    uint32_t sectors = m.UInt16(19);
    if (sectors == 0)
        sectors = m.UInt32(32);
    return double(sectors) * mBlocksPerSector;
}

bool FATFS::SetVolumeSizeInBlocks(double blocks)
{
    if (!valid || mBlocksPerSector <= 0 || blocks < 0)
        return false;
    Exceptions::Assert(cont->CanWrite(), "write not enabled");
    if (!cont->CanWrite())
        return false;
    double sectors = blocks / mBlocksPerSector;
    std::string before = blk0->StringValue(0, 36);
    MemoryBlock m = blk0->Mid(0, 36);
    m.SetLittleEndian(true);
    if (sectors > 65535) {
        m.SetUInt16(19, 0);
        m.SetUInt32(32, sectors >= 4294967295.0 ? UINT32_MAX : uint32_t(sectors));
    } else {
        m.SetUInt16(19, uint16_t(sectors));
        m.SetUInt32(32, 0);
    }
    blk0->SetStringValue(0, m.ToString());
    if (cont->WriteBlocks(0, *blk0))
        return true;
    // The buffer stands for the disk: a failed write must not leave the new size in it.
    blk0->SetStringValue(0, before);
    return false;
}

void FATFS::CheckVolume()
{
    if (readVolumeProperties())
        mFAT = readFAT();
    Exceptions::Assert(false, "this function is currently not operational");
}

// --- the table and the directories ------------------------------------------------------------------

namespace {

// Deeper than any path a FAT volume can name; a deeper tree is damaged and ends the walk.
constexpr size_t kMaxDirectoryDepth = 128;

} // namespace

bool FATFS::LoadFAT()
{
    if (!valid || !readVolumeProperties())
        return false;
    mFAT = readFAT();
    mFAT.SetLittleEndian(true);
    return !mFAT.Empty();
}

bool FATFS::writeFAT(const MemoryBlock& table)
{
    const int64_t copyBlocks = mFatSectors * mBlocksPerSector;
    Exceptions::Assert(int64_t(table.Size()) == copyBlocks * cont->BlockSize(), "FAT size differs from the volume's");
    // Every copy: a volume whose copies differ is damaged in its own right.
    for (int32_t copy = 0; copy < mFatCount; ++copy) {
        if (!cont->WriteBlocks(int64_t(mFatStartSector) * mBlocksPerSector + copy * copyBlocks, table))
            return false;
        Thread::YieldNow();
    }
    return true;
}

int32_t FATFS::nextClusterFromFAT(int32_t cluster) const
{
    const size_t width = mFatType == 32 ? 4 : mFatType == 16 ? 2 : 0;
    if (width == 0 || cluster < 0 || (size_t(cluster) + 1) * width > mFAT.Size())
        return 0;
    MemoryBlock entry = mFAT.Mid(size_t(cluster) * width, width);
    entry.SetLittleEndian(true);
    if (width == 2)
        return int32_t(entry.UInt16(0));
    uint32_t value = entry.UInt32(0) & 0x0FFFFFFF;
    if (value >= 0x0FFFFFF0)
        value |= 0xF0000000;
    return int32_t(value);
}

void FATFS::setClusterInFAT(int32_t cluster, int32_t value)
{
    Exceptions::Assert(mFatType == 16 || mFatType == 32, "unsupported FAT type");
    const size_t width = mFatType == 32 ? 4 : 2;
    Exceptions::Assert(cluster >= 0 && (size_t(cluster) + 1) * width <= mFAT.Size(), "cluster outside the FAT");
    const bool little = mFAT.LittleEndian();
    mFAT.SetLittleEndian(true);
    if (width == 2)
        mFAT.SetUInt16(size_t(cluster) * 2, uint16_t(value));
    else
        mFAT.SetUInt32(size_t(cluster) * 4, uint32_t(value) & 0x0FFFFFFF);
    mFAT.SetLittleEndian(little);
}

uint32_t FATFS::getClusterFromDirentry(const MemoryBlock& directory, int32_t offset) const
{
    MemoryBlock entry = directory.Mid(size_t(offset), 32);
    entry.SetLittleEndian(true);
    uint32_t cluster = entry.UInt16(26);
    if (mFatType == 32)
        cluster |= uint32_t(entry.UInt16(20)) << 16;
    return cluster;
}

std::optional<MemoryBlock> FATFS::readDir(int32_t cluster)
{
    if (!isDataCluster(cluster))
        return std::nullopt;
    std::string bytes;
    int64_t current = cluster;
    // A chain visits each cluster once at most: a longer one loops.
    for (int64_t steps = 0; current > 0; ++steps) {
        if (!isDataCluster(current) || steps > mClusterCount)
            return std::nullopt;
        const int32_t next = nextClusterFromFAT(int32_t(current));
        std::shared_ptr<DataCache> data = cont->ReadBlocks(mClusterStartBlk + current * mBlocksPerCluster,
                                                           mBlocksPerCluster);
        if (!data || int64_t(data->Size()) < mBytesPerCluster)
            return std::nullopt;
        // A free entry behind a full last slot: the directory may go on beyond a lost chain.
        if (next == 0 && data->UInt8(size_t(mBytesPerCluster / 32 - 1) * 32) != 0)
            return std::nullopt;
        bytes += data->StringValue(0, size_t(mBytesPerCluster));
        Thread::YieldNow();
        // End marks end the chain; a bad-cluster mark, like any other number outside the data
        // region, fails at the top of the loop (FAT32's is negative and must be caught here).
        if (mFatType == 32 && next == -9)
            return std::nullopt;
        const bool ends = mFatType == 16 ? next >= 0xFFF8 : next < 0;
        current = ends ? 0 : next;
    }
    return MemoryBlock::FromString(bytes, true);
}

bool FATFS::updateFATFromDirEntries(int32_t cluster)
{
    std::vector<int32_t> ancestors;
    return updateFATFromDirEntries(cluster, ancestors);
}

bool FATFS::updateFATFromDirEntries(int32_t cluster, std::vector<int32_t>& ancestors)
{
    if (ancestors.size() >= kMaxDirectoryDepth || std::find(ancestors.begin(), ancestors.end(), cluster) != ancestors.end())
        return false;
    std::optional<MemoryBlock> dir = readDir(cluster);
    if (!dir || dir->Size() < 64 || !DiskText::EqualsIgnoringCase(dir->StringValue(0, 2), ". ")
        || !DiskText::EqualsIgnoringCase(dir->StringValue(32, 3), ".. "))
        return false;
    ancestors.push_back(cluster);
    bool ok = true;
    for (size_t offset = 64; ok && offset + 32 <= dir->Size(); offset += 32) {
        const uint8_t first = dir->UInt8(offset);
        if (first == 0)
            break;
        const uint8_t attributes = dir->UInt8(offset + 11);
        Thread::YieldNow();
        if (first == 0xE5 || attributes == 0x0F || (attributes & 0x08) != 0)
            continue;
        const uint32_t k = getClusterFromDirentry(*dir, int32_t(offset));
        if ((attributes & 0x10) != 0) {
            ok = updateFATFromDirEntries(int32_t(k), ancestors);
        } else if (k != 0) { // an empty file owns no cluster
            if (!isDataCluster(k))
                ok = false;
            else if (nextClusterFromFAT(int32_t(k)) == 0) {
                // One cluster holds the whole file: its lost entry can only have been an end mark.
                if (int32_t(dir->UInt32(offset + 28)) > mBytesPerCluster)
                    ok = false;
                else
                    setClusterInFAT(int32_t(k), -1);
            }
        }
    }
    ancestors.pop_back();
    if (ok && nextClusterFromFAT(cluster) == 0)
        setClusterInFAT(cluster, -1);
    return ok;
}
