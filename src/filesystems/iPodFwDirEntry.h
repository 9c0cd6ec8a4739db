#pragma once
// One 40-byte entry of the iPod firmware directory: its fields, its image's block range in the
// partition, what kind of image it holds (read from the image's first block and the block of its
// code entry point, both cached and kept current by change tracking) and the sub-directory a
// boot-loader image carries. An entry refers back to its file system, which must outlive it.

#include "framework/MemoryBlock.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class DataCache;
class iPodFwFS;

namespace Globals {
// Bytes 4, 3, 2 and 1 of the text padded with zero bytes to at least 4: a stored four-character
// code made readable.
std::string SwapString4(const std::string& text);
} // namespace Globals

class iPodFwDirEntry {
public:
    enum FwContent : int32_t {
        FwContentUnknown = 0,
        FwContentAppleOS = 1,
        FwContentLinuxKernel = 2,
        FwContentLinuxLoader = 3,
        FwContentRsrcFAT = 4,
    };

    static constexpr size_t kSize = 40;

    // From directory data (40 bytes, read little-endian).
    iPodFwDirEntry(const iPodFwFS* fs, std::shared_ptr<iPodFwDirEntry> parent, const MemoryBlock& data,
                   std::string nameSuffix);
    // For a file outside the partition: device code "!ATA", the name's first four bytes reversed,
    // the file's length.
    iPodFwDirEntry(const iPodFwFS* fs, const std::string& name, const std::filesystem::path& file);

    std::optional<std::filesystem::path> ExtFileRef() const { return extFileRef; }
    // First block and block count of the image in blocks of the partition.
    void GetBlockRangeInPartition(int32_t& startBlock, int32_t& blockCount) const;
    bool HasSubEntries();
    // Bytes 0-3 are "!ATA" (letter case not significant).
    bool IsValid() const;
    // The content summary: the kind's text, then the boot loader found and its version.
    std::string UserInfo();
    // Bytes 256-511 of the code-entry block; none when there is no such block.
    std::optional<MemoryBlock> SubDir();
    const std::string& NameSuffix() const { return nameSfx; }
    int64_t BlockSize() const { return bs; }

    uint32_t FileLength() const { return data.UInt32(16); }
    void SetFileLength(uint32_t v) { data.SetUInt32(16, v); }
    uint32_t CodeEntry() const { return data.UInt32(24); }
    void SetCodeEntry(uint32_t v) { data.SetUInt32(24, v); }
    int32_t StartBlock() const;
    void SetStartBlock(int32_t block);
    int32_t BlockCount() const;
    // Asserts "must use FileLength": the count follows from the length.
    void SetBlockCount(int32_t count);
    int32_t ContentType() const { return mFileContentType; }
    int32_t LoaderVersion() const { return mFileContentLdrVers; }

    MemoryBlock data;
    const iPodFwFS* fs;
    std::shared_ptr<iPodFwDirEntry> parent;

protected:
    void AnalyseFile();

private:
    std::shared_ptr<DataCache> getBlk(int slot, int64_t block);
    std::shared_ptr<DataCache> getCodeEntryBlk();
    static int32_t getLoaderVersion(const MemoryBlock& block);

    std::optional<std::filesystem::path> extFileRef;
    int32_t bs = 0;
    std::array<std::shared_ptr<DataCache>, 2> lastBlk;
    std::string nameSfx;
    int32_t mFileContentType = FwContentUnknown;
    int32_t mFileContentLdrVers = 0;
};
