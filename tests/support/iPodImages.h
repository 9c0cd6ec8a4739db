#pragma once
// iPod device images for the firmware window's tests and its example: an iPod MBR or an iPod Apple
// map whose firmware partition holds a directory of three images (the first with a sub-directory
// of two loaders), one entry with a device code that is not valid and one without a name.

#include "filesystems/iPodFwFS.h"
#include "framework/MemoryBlock.h"
#include "partitions/DiskPartitions.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace iPodImages {

inline void Save(const std::filesystem::path& file, const MemoryBlock& bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const std::string data = bytes.ToString();
    out.write(data.data(), std::streamsize(data.size()));
}

constexpr int64_t kFwStart = 63;   // first block of the firmware partition on the device
constexpr int64_t kFwBlocks = 400; // its length

inline MemoryBlock Entry(const std::string& stored8, uint32_t fileStart, uint32_t length, uint32_t codeEntry = 0)
{
    MemoryBlock e(40);
    e.SetStringValue(0, stored8);
    e.SetUInt32(12, fileStart);
    e.SetUInt32(16, length);
    e.SetUInt32(24, codeEntry);
    e.SetUInt32(28, 0xDEADBEEF);
    e.SetUInt32(32, 7);
    e.SetUInt32(36, 16);
    return e;
}

// A firmware partition of the given directory version: three images, the first of which carries a
// sub-directory of two loader images in the block of its code entry point.
inline MemoryBlock Firmware(int16_t version)
{
    MemoryBlock fw(size_t(kFwBlocks * 512));
    fw.SetStringValue(0, iPodFwFS::Banner());
    fw.SetStringValue(256, "]ih[");
    fw.SetInt32(260, 0x4000);
    fw.SetInt16(266, version);
    const size_t dir = size_t(version >= 2 ? 33 : 32) * 512;
    fw.SetStringValue(dir, Entry("!ATAosos", 34 * 512, 20 * 512, 4096).ToString());
    fw.SetStringValue(dir + 40, Entry("!ATAksid", 60 * 512, 1000).ToString());
    fw.SetStringValue(dir + 80, Entry("xxxxcrsr", 70 * 512, 513).ToString()); // not a valid device code
    fw.SetStringValue(dir + 120, Entry("!ATA\0\0\0\0", 80 * 512, 512).ToString()); // no name
    // The code entry point lies 8 blocks into the image; version 3 counts files from block 1.
    const size_t sub = size_t(42 + (version == 3 ? 1 : 0)) * 512 + 256;
    fw.SetStringValue(sub, Entry("!ATAosos", 0, 0).ToString());
    fw.SetStringValue(sub + 40, Entry("!ATA0gol", 100 * 512, 512).ToString());
    fw.SetStringValue(sub + 80, Entry("!ATA1gol", 101 * 512, 2048).ToString());
    return fw;
}

inline void WriteMBRDevice(const std::filesystem::path& file, int16_t version)
{
    MemoryBlock device(4000 * 512);
    device.SetStringValue(size_t(kFwStart * 512), Firmware(version).ToString());
    device.SetStringValue(430, "Apple iPod");
    device.SetUInt16(11, 512);
    DiskPartitions::MBR_Entry{0, 0x00, uint32_t(kFwStart), uint32_t(kFwBlocks)}.Write(device, 0);
    DiskPartitions::MBR_Entry{0, 0x0B, 500, 3000}.Write(device, 1);
    device.SetUInt16(510, 0xAA55);
    Save(file, device);
}

inline void WriteAppleMapDevice(const std::filesystem::path& file)
{
    MemoryBlock device(4000 * 512, false);
    device.SetStringValue(0, "ER");
    device.SetUInt16(2, 512);
    auto entry = [&](int block, uint32_t start, uint32_t count, const std::string& name, const std::string& type) {
        const size_t at = size_t(block) * 512;
        device.SetStringValue(at, "PM");
        device.SetInt32(at + 4, 3);
        device.SetUInt32(at + 8, start);
        device.SetUInt32(at + 12, count);
        device.SetStringValue(at + 16, name);
        device.SetStringValue(at + 48, type);
    };
    entry(1, 1, 62, "Apple", "Apple_partition_map");
    entry(2, uint32_t(kFwStart), uint32_t(kFwBlocks), "firmware", "Apple_MDFW");
    entry(3, 500, 3000, "disk", "Apple_HFS");
    device.SetStringValue(size_t(kFwStart * 512), Firmware(2).ToString());
    Save(file, device);
}

} // namespace iPodImages
