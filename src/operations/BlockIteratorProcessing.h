#pragma once
// What a long block operation hands each chunk to: the scans inspect (and may rewrite) the blocks
// the iterator has read. Blocks that could not be read are never handed over, only named.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class Container;
class DataCache;

class BlockIteratorProcessing {
public:
    virtual ~BlockIteratorProcessing() = default;

    // blockCount blocks of source from firstBlock (the chunk's lowest block in either direction),
    // held in data. data may be the same object at the next call, refilled in place: keep a copy of
    // what is needed later. Setting stop ends the run.
    virtual void CheckBlock(const std::shared_ptr<Container>& source, int64_t firstBlock, int64_t blockCount,
                            const std::shared_ptr<DataCache>& data, bool forward, bool& stop) = 0;
    // A block of source that stays unreadable, in scan order; it is not handed to CheckBlock.
    virtual void BlockUnreadable(const std::shared_ptr<Container>& source, int64_t block) { (void)source, (void)block; }
    // Once when the run has ended, before its end is shown to the user (who may leave the note
    // open for long): what the processor still has to log goes to the file here. endNote is what
    // the end note says of the disk's end (its partial last block, or its last bytes that no block
    // of the range reaches), or "".
    virtual void ScanEnding(const std::shared_ptr<Container>& source, int64_t lastBlock, bool aborted,
                            const std::string& endNote)
    {
        (void)source, (void)lastBlock, (void)aborted, (void)endNote;
    }
    // Once when the run ends, after its end was shown; also after an abort or a failure.
    virtual void ScanFinished(const std::shared_ptr<Container>& source, int64_t lastBlock, bool aborted) = 0;
    // Whether ScanFinished tells the user how the run ended, also when its disk left: the run then
    // shows no end note of its own for that.
    virtual bool TellsHowItEnded() { return false; }
    // Blocks wanted per CheckBlock; 0 or less: no wish.
    virtual int32_t BlocksPerChunk() = 0;
    // Whether CheckBlock looks at the bytes in data. A processor that does not (it needs to know
    // only that the blocks could be read) is handed a buffer of no particular bytes, and the blocks
    // are read without being copied to it where the disk allows.
    virtual bool LooksAtBytes() { return true; }

    // A test of one block by its bytes alone, safe on any thread, for a processor that needs
    // nothing else of the bytes (whether a block holds only zeros). Where the disk allows, the
    // threads that read the blocks then test each as they read it, several side by side, and the
    // processor is handed the answers with CheckTested in place of the bytes with CheckBlock;
    // elsewhere it gets the bytes as any processor does. Null: none.
    using BlockTest = bool (*)(const uint8_t* bytes, size_t length);
    virtual BlockTest TestEachBlock() { return nullptr; }
    // As CheckBlock, with answers[i] the test's answer (1: it held) for block firstBlock + i.
    virtual void CheckTested(const std::shared_ptr<Container>& source, int64_t firstBlock, int64_t blockCount,
                             const uint8_t* answers, bool forward, bool& stop)
    {
        (void)source, (void)firstBlock, (void)blockCount, (void)answers, (void)forward, (void)stop;
    }
};
