#pragma once
// The catalog records the file classes exchange, each read in one function and written in one
// function at its byte offsets, big-endian (the design's byte order) unless reversed by
// EndianSwap, which reverses every 2-, 4- and 8-byte value in place and leaves bytes alone.

#include <array>
#include <cstdint>
#include <string>

class MemoryBlock;

namespace MacFS {

struct UTCDateTime { // 8 bytes
    uint16_t highSeconds = 0;
    uint32_t lowSeconds = 0;
    uint16_t fraction = 0;

    void Read(const MemoryBlock& b, size_t at);
    void Write(MemoryBlock& b, size_t at) const;
    void EndianSwap();
};

struct BSDInfo { // 16 bytes
    uint32_t ownerID = 0;
    uint32_t groupID = 0;
    uint8_t adminFlags = 0;
    uint8_t ownerFlags = 0;
    uint16_t fileMode = 0;
    uint32_t special = 0; // the inode identifier

    void Read(const MemoryBlock& b, size_t at);
    void Write(MemoryBlock& b, size_t at) const;
    void EndianSwap();
};

struct FInfo { // 16 bytes
    uint32_t fdType = 0;
    uint32_t fdCreator = 0;
    uint16_t fdFlags = 0;
    uint32_t fdLocation = 0;
    uint16_t fdFldr = 0;

    void Read(const MemoryBlock& b, size_t at);
    void Write(MemoryBlock& b, size_t at) const;
    void EndianSwap();
};

struct FXInfo { // 16 bytes
    struct Reserved {
        std::array<uint16_t, 3> values {};
        void EndianSwap();
    };
    uint16_t fdIconID = 0;
    Reserved fdRes;
    uint8_t fdScript = 0;
    uint8_t fdXFlags = 0;
    uint16_t fdComment = 0;
    uint32_t fdPutAway = 0;

    void Read(const MemoryBlock& b, size_t at);
    void Write(MemoryBlock& b, size_t at) const;
    void EndianSwap();
};

// The catalog record of one file or folder.
struct FSCatalogInfo { // 144 bytes
    static constexpr size_t kSize = 144;
    static constexpr uint16_t kLocked = 0x0001, kFolder = 0x0010, kHardLink = 0x0100;

    uint16_t nodeFlags = 0;
    uint16_t volume = 0;
    uint32_t parentDirID = 0;
    uint32_t nodeID = 0;
    uint8_t sharingFlags = 0;
    uint8_t userPrivileges = 0;
    uint8_t reserved1 = 0;
    uint8_t reserved2 = 0;
    UTCDateTime createDate, contentModDate, attributeModDate, accessDate, backupDate;
    BSDInfo permissions;
    FInfo finderInfo;
    FXInfo extFinderInfo;
    uint64_t dataLogicalSize = 0;
    uint64_t dataPhysicalSize = 0;
    uint64_t rsrcLogicalSize = 0;
    uint64_t rsrcPhysicalSize = 0;
    uint32_t valence = 0;
    uint32_t textEncodingHint = 0;

    void Read(const MemoryBlock& b, size_t at);
    void Write(MemoryBlock& b, size_t at) const;
    void EndianSwap();
    // The record's 144 bytes; with littleEndian those of a reversed copy.
    std::string StringValue(bool littleEndian) const;
    // Takes 144 bytes, reversing the record afterwards when littleEndian.
    void SetStringValue(const std::string& bytes, bool littleEndian);
};

} // namespace MacFS
