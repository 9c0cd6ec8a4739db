#pragma once
// What the journal remembers of one entry it has read: where it lies and which block it saved.

#include <cstdint>

struct JournalBlockEntry {
    static constexpr int64_t kMarkerBlkNum = -1; // a comment entry
    static constexpr int64_t kFreedBlkNum = -2;  // an entry freed by a rollback

    int64_t blkNum = 0;
    uint32_t datFileIdx = 0;
    int64_t datFileOfs = 0;
    uint32_t entryLen = 0;
    int64_t entryOfs = 0; // the entry id
};
