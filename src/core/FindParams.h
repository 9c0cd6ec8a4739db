#pragma once
// One search for bytes on a disk: what to look for, how to compare, in which direction, and the raw
// entries of the find dialog that produced it.

#include <cstdint>
#include <memory>
#include <string>

class FindParams {
public:
    bool reverseScan = false;
    bool caseMatters = false;
    int32_t atOffset = 0; // 0 or more: only at this offset of each block; below 0: anywhere
    std::string dataToFind;
    bool enterAsHex = false;
    bool enterUseOfs = false;
    bool autoRepeat = false;
    std::string enteredText;

    std::shared_ptr<FindParams> Clone() const { return std::make_shared<FindParams>(*this); }
    // Whether a block of that many bytes can hold a match: one at a fixed offset must end inside it
    // (the last block of a range may be short).
    bool FitsIn(int64_t length) const
    {
        return atOffset < 0 || int64_t(atOffset) + int64_t(dataToFind.size()) <= length;
    }
};
