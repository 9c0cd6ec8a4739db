#pragma once
// The 512-byte FAT32 boot sector (numbers little-endian on disk, held native). FAT12 and FAT16
// boot sectors share its fields up to offset 35; their own extended fields are read by FATFS.

#include <cstdint>
#include <string>
#include <string_view>

namespace Globals {

struct FAT32PBR {
    static constexpr size_t kSize = 512;
    std::string jumpCode; // 0, 3 bytes
    std::string oemName; // 3, 8 bytes
    uint16_t bytesPerSector = 0; // 11
    uint8_t sectorsPerCluster = 0; // 13
    uint16_t reservedSectors = 0; // 14
    uint8_t fatCount = 0; // 16
    uint16_t rootEntries = 0; // 17
    uint16_t totalSectors16 = 0; // 19
    uint8_t mediaType = 0; // 21
    uint16_t fatSize16 = 0; // 22
    uint16_t sectorsPerTrack = 0; // 24
    uint16_t headCount = 0; // 26
    uint32_t hiddenSectors = 0; // 28
    uint32_t totalSectors32 = 0; // 32
    uint32_t fatSize32 = 0; // 36
    uint16_t extFlags = 0; // 40
    uint16_t fsVersion = 0; // 42
    uint32_t rootCluster = 0; // 44
    uint16_t fsInfoSector = 0; // 48
    uint16_t backupBootSector = 0; // 50
    std::string reserved; // 52, 12 bytes
    uint8_t driveNumber = 0; // 64
    uint8_t reserved1 = 0; // 65
    uint8_t bootSignature = 0; // 66
    uint32_t volumeID = 0; // 67
    std::string volumeLabel; // 71, 11 bytes
    std::string fsTypeText; // 82, 8 bytes
    std::string bootCode; // 90, 420 bytes
    uint16_t signature = 0; // 510

    // The 512-byte image with the numbers in the given byte order.
    std::string StringValue(bool littleEndian) const;
    // Takes the first 512 bytes (fewer are padded with zeros).
    void SetStringValue(bool littleEndian, std::string_view bytes);

    // The sector count: totalSectors16, or totalSectors32 when that is 0.
    uint32_t TotalSectors() const { return totalSectors16 ? totalSectors16 : totalSectors32; }
    // Sectors per FAT copy: fatSize16, or fatSize32 when that is 0.
    uint32_t FatSectors() const { return fatSize16 ? fatSize16 : fatSize32; }
};

} // namespace Globals
