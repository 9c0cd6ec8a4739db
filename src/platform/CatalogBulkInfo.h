#pragma once
// The result arrays of one bulk read or search of the catalog: catalog records, references, names
// and (never filled here) old-style 70-byte file records, each asked for or not, with accessors by index
// from 1 to the count. An index outside the arrays raises OutOfBoundsException; an accessor of an
// array that was not asked for raises NilObjectException.

#include "platform/MacFSRecords.h"
#include "platform/MacFSRef.h"

#include "framework/MemoryBlock.h"

#include <memory>
#include <string>

namespace MacFS {

class CatalogBulkInfo {
public:
    static constexpr size_t kSpecSize = 70, kNameSize = 512;

    CatalogBulkInfo(int32_t n, bool wantCatalogInfos, bool wantRefs, bool wantNames, bool wantSpecs);
    virtual ~CatalogBulkInfo() = default;

    virtual void SetCount(int32_t count);
    virtual int32_t Count() const;
    virtual MacFS::Ref Ref(int32_t i) const;
    virtual std::string Name(int32_t i) const;
    virtual MemoryBlock FileSpec(int32_t i) const;
    virtual uint32_t NodeID(int32_t i) const;
    virtual bool IsHardLink(int32_t i) const;
    virtual bool IsDirectory(int32_t i) const;
    virtual bool IsLocked(int32_t i) const;
    virtual uint32_t InodeID(int32_t i) const;
    virtual FSCatalogInfo CatInfo(int32_t i) const;

    // Fills entry i of every array that was asked for with the item at path (as lstat sees it);
    // false when the item is gone.
    bool Store(int32_t i, const std::string& path);
    int32_t Capacity() const { return capacity_; }

private:
    static const MemoryBlock& Wanted(const std::unique_ptr<MemoryBlock>& array);
    FSCatalogInfo Record(int32_t i) const;

    std::unique_ptr<MemoryBlock> mSpecs, mNames, mRefs, mInfos;
    int32_t mCount = 0;
    int32_t capacity_ = 0;
};

// The catalog record of the item at path; false when it cannot be read.
bool ReadCatalogRecord(const std::string& path, FSCatalogInfo& record);

} // namespace MacFS
