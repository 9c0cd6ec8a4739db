/*
 * Converts a boot sector between its 512-byte image and separate fields held as native numbers.
 * Both directions go through a MemoryBlock that applies the byte order, and both spell out the
 * same offsets, so a field moved in one must move in the other or a round trip changes its bytes.
 * Values are carried over unjudged; FATFS checks the geometry itself.
 */
#include "filesystems/FAT32PBR.h"

#include "framework/MemoryBlock.h"

namespace Globals {

std::string FAT32PBR::StringValue(bool littleEndian) const
{
    MemoryBlock m(kSize, littleEndian);
    // The cut keeps text that is too long out of the next field: oemName, for one, stops before
    // byte 11, where bytesPerSector begins.
    m.SetStringValue(0, jumpCode.substr(0, 3));
    m.SetStringValue(3, oemName.substr(0, 8));
    m.SetUInt16(11, bytesPerSector);
    m.SetUInt8(13, sectorsPerCluster);
    m.SetUInt16(14, reservedSectors);
    m.SetUInt8(16, fatCount);
    m.SetUInt16(17, rootEntries);
    m.SetUInt16(19, totalSectors16);
    m.SetUInt8(21, mediaType);
    m.SetUInt16(22, fatSize16);
    m.SetUInt16(24, sectorsPerTrack);
    m.SetUInt16(26, headCount);
    m.SetUInt32(28, hiddenSectors);
    m.SetUInt32(32, totalSectors32);
    m.SetUInt32(36, fatSize32);
    m.SetUInt16(40, extFlags);
    m.SetUInt16(42, fsVersion);
    m.SetUInt32(44, rootCluster);
    m.SetUInt16(48, fsInfoSector);
    m.SetUInt16(50, backupBootSector);
    m.SetStringValue(52, reserved.substr(0, 12));
    m.SetUInt8(64, driveNumber);
    m.SetUInt8(65, reserved1);
    m.SetUInt8(66, bootSignature);
    m.SetUInt32(67, volumeID);
    m.SetStringValue(71, volumeLabel.substr(0, 11));
    m.SetStringValue(82, fsTypeText.substr(0, 8));
    // 420 bytes from offset 90 end at 510, exactly where the signature starts.
    m.SetStringValue(90, bootCode.substr(0, 420));
    m.SetUInt16(510, signature);
    return m.ToString();
}

void FAT32PBR::SetStringValue(bool littleEndian, std::string_view bytes)
{
    MemoryBlock m(kSize, littleEndian);
    m.SetStringValue(0, bytes.substr(0, kSize));
    jumpCode = m.StringValue(0, 3);
    oemName = m.StringValue(3, 8);
    bytesPerSector = m.UInt16(11);
    sectorsPerCluster = m.UInt8(13);
    reservedSectors = m.UInt16(14);
    fatCount = m.UInt8(16);
    rootEntries = m.UInt16(17);
    totalSectors16 = m.UInt16(19);
    mediaType = m.UInt8(21);
    fatSize16 = m.UInt16(22);
    sectorsPerTrack = m.UInt16(24);
    headCount = m.UInt16(26);
    hiddenSectors = m.UInt32(28);
    totalSectors32 = m.UInt32(32);
    fatSize32 = m.UInt32(36);
    extFlags = m.UInt16(40);
    fsVersion = m.UInt16(42);
    rootCluster = m.UInt32(44);
    fsInfoSector = m.UInt16(48);
    backupBootSector = m.UInt16(50);
    reserved = m.StringValue(52, 12);
    driveNumber = m.UInt8(64);
    reserved1 = m.UInt8(65);
    bootSignature = m.UInt8(66);
    volumeID = m.UInt32(67);
    volumeLabel = m.StringValue(71, 11);
    fsTypeText = m.StringValue(82, 8);
    bootCode = m.StringValue(90, 420);
    // With littleEndian true, the closing bytes 55 AA come out as 0xAA55, the value FATFS compares
    // with.
    signature = m.UInt16(510);
}

} // namespace Globals
