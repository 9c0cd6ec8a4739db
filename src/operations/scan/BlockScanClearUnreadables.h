#pragma once
// The processor of the clear-unreadables scan: it compares every 512-byte block of the range with
// the marker blocks (files ending ".binary" of exactly 512 bytes in the marker folder, the blocks a
// copy writes where it could not read) and overwrites each block equal to one of them with zeros,
// without the journal: the clearing cannot be undone. Each cleared block is logged; at the end the
// number of cleared blocks is logged and shown, and a scan that stopped names the block it stopped
// at, in its log's end line and in its note.

#include "framework/MemoryBlock.h"
#include "operations/scan/BlockScanReporter.h"

#include <filesystem>
#include <string>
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
    // Its note says how the scan ended, also when the disk left.
    bool TellsHowItEnded() override { return true; }

    size_t MarkerCount() const { return mMatchBlks.size(); }
    int32_t ReplaceCount() const { return mReplaceCount; }

    static constexpr int32_t kMarkerSize = 512;

protected:
    // The reporter's end lines, then the number of blocks cleared.
    void writeEndLines(const Container& source, int64_t lastBlock, bool aborted, const std::string& endNote) override;

private:
    // The first marker equal to the block, or none.
    const MemoryBlock* matchingMarker(const uint8_t* block) const;

    // How far the scan came when its disk left (its Eject), or "" while the disk is there.
    std::string leftNote(const Container& source, int64_t lastBlock) const;
    // Ends the scan at the block: why, for the note (empty: the user's Abort), and whether its
    // clearing was under way and may have landed.
    void stopAt(int64_t block, bool& stop, std::string why = "", bool underWay = false);

    MemoryBlock mClearedBlk;
    std::vector<MemoryBlock> mMatchBlks;
    bool mAbort = false;
    int32_t mReplaceCount = 0;
    // Where the scan stopped itself (-1: it did not), and what its note says of that.
    int64_t mStoppedAt = -1;
    std::string mStopReason;
    bool mClearingUnderWay = false;
};
