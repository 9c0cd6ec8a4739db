#pragma once
// An opaque reference to one existing file or folder: 80 bytes whose meaning belongs to this
// module alone (device, inode and an index into the module's table of paths). A reference whose
// item was removed or replaced no longer resolves.

#include "framework/MemoryBlock.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace MacFS {

class CatalogBulkInfo;
class Iterator;

class Ref : public MemoryBlock {
public:
    static constexpr size_t kSize = 80;

    // The item-information record, filled by GetLaunchServicesInfo.
    struct LSItemInfoRecord { // 24 bytes
        static constexpr uint32_t kPlainFile = 0x1, kContainer = 0x8, kSymlink = 0x20, kInvisible = 0x40;
        uint32_t flags = 0;
        uint32_t filetype = 0;
        uint32_t creator = 0;
        uint32_t extension = 0;
        uint32_t iconFileName = 0;
        uint32_t kindID = 0;

        void SetStringValue(const std::string& bytes, bool littleEndian);
        void EndianSwap();
    };

    Ref(); // 80 zero bytes: no item

    // The item's name; 0, or -43 (and an empty name) when the item is gone.
    virtual int32_t GetCatInfo(std::string& name) const;
    // Iterator flags 1 (the whole subtree, for searches) or 0.
    virtual std::shared_ptr<Iterator> NewIterator(bool subtree) const;
    virtual void MakeFSSpec_unused_here() const {}
    // The path; empty when the item is gone or the path needs more than 1023 bytes.
    virtual std::string MakePath() const;
    // The item's name and catalog record as entry 1 of new catalog data (count left 0), and the
    // reference of its folder.
    virtual int32_t GetCatalogInfo(std::shared_ptr<CatalogBulkInfo>& data, Ref& parent) const;
    virtual std::optional<std::filesystem::path> FolderItem() const;
    // The item's file URL; empty when the item is gone.
    virtual std::string MakeURL() const;
    virtual int32_t GetLaunchServicesInfo(uint32_t bitmap, LSItemInfoRecord& record) const;

    // The module's own constructors of references.
    static Ref ForExistingPath(const std::string& path);
    // The item's path, when the reference still names the same item.
    std::optional<std::string> Resolve() const;
};

} // namespace MacFS
