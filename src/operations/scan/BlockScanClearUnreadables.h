#pragma once
// The processor of the clear-unreadables scan: it compares every 512-byte block of the range with
// the marker blocks (files ending ".binary" of exactly 512 bytes in the marker folder, the blocks a
// copy writes where it could not read) and overwrites each block equal to one of them with zeros,
// journaled, so the scan can be rolled back. Each cleared block is logged; at the end the number
// of cleared blocks is logged and shown.

#include "framework/MemoryBlock.h"
#include "operations/scan/BlockScanReporter.h"

#include <filesystem>
#include <vector>

class BlockScanClearUnreadables : public BlockScanReporter {
public:
    // The container must have 512-byte blocks. Loads the markers at once: wrong-size marker files
    // are named in a warning; with none left the user is told and the scan stops at its first chunk.
    BlockScanClearUnreadables(const Container& container, std::shared_ptr<FileLogger> logger,
                              const std::filesystem::path& markerFolder);

    void CheckBlock(const std::shared_ptr<Container>& source, int64_t firstBlock, int64_t blockCount,
                    const std::shared_ptr<DataCache>& data, bool forward, bool& stop) override;
    void ScanFinished(const std::shared_ptr<Container>& source, int64_t lastBlock, bool aborted) override;
    bool LooksAtBytes() override { return true; }

    size_t MarkerCount() const { return mMatchBlks.size(); }
    int32_t ReplaceCount() const { return mReplaceCount; }

    static constexpr int32_t kMarkerSize = 512;

protected:
    // The reporter's end lines, then the number of blocks cleared.
    void writeEndLines(const Container& source, int64_t lastBlock, bool aborted, const std::string& endNote) override;

private:
    // The first marker equal to the block, or none.
    const MemoryBlock* matchingMarker(const uint8_t* block) const;

    MemoryBlock mClearedBlk;
    std::vector<MemoryBlock> mMatchBlks;
    bool mAbort = false;
    int32_t mReplaceCount = 0;
};
