#pragma once
// The criteria of a catalog search, laid out as the design's 24-byte parameter record (big-endian):
// time-out at 0, search bits at 4 (1 partial name, 2 full name, 8 Finder information), name length
// in UTF-16 units at 8, and at 12, 16 and 20 the places of the name and of the two catalog records
// (values and masks). Addresses do not fit four bytes here: those words hold 1 while the buffer
// they stand for exists, 0 otherwise.

#include "platform/MacFSRecords.h"

#include "framework/MemoryBlock.h"

#include <memory>
#include <optional>
#include <string>

namespace MacFS {

class SearchParams : public MemoryBlock {
public:
    static constexpr uint32_t kPartialName = 1, kFullName = 2, kFinderInfo = 8;

    SearchParams(); // no criteria

    int32_t Timeout() const;
    void SetTimeout(int32_t value);
    // Empty text removes the name criterion.
    std::string PartialName() const;
    void SetPartialName(const std::string& name);
    // Four bytes; the zero code unless a creator criterion is set.
    std::string CreatorCode() const;
    // An empty code keeps the criterion with value and mask 0.
    void SetCreatorCode(const std::string& code);

    // Whether an item of this name and record meets every criterion. Names match without regard
    // to letter case, literally (no wildcard of the user's).
    bool Matches(const std::string& name, const FSCatalogInfo& record) const;

private:
    std::optional<MemoryBlock> mNameBuf;
    std::unique_ptr<MemoryBlock> mInfo1, mInfo2;
};

} // namespace MacFS
