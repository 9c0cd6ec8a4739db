#pragma once
// What a disk host reports of one disk's contents, for the disks window and the peer.

#include <cstdint>
#include <string>
#include <vector>

class DiskContentInfo {
public:
    // The disk is an iPod; the local host never sets it.
    bool iPod = false;
    // The partition map kind (0 none, 10 MBR, 11 MBR of an iPod, 12 GPT, 20 Apple Partition Map,
    // 21 Apple Partition Map of an iPod); -1 when reading the map failed.
    int32_t partType = 0;
    // The kind of file system on each partition, in partition order ("FAT", "Ext", "unknown").
    std::vector<std::string> volumes;
    // The block size in bytes in which the disk is best viewed.
    int32_t blockSize = 0;
    // Reading found the partition map damaged (the local host only; a peer does not say).
    bool mapDamaged = false;
    // The host answered (a peer may not, in time): otherwise the other fields are only defaults.
    bool answered = true;
    // The map as read (DiskPartitions::Layout; the local host only): two readings of a disk that
    // differ in it, or in anything above, read a map changed in between.
    std::string mapLayout;

    bool operator==(const DiskContentInfo&) const = default;
};
