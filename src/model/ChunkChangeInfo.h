#pragma once
// The one change notice of the program: some bytes of a disk may have changed. Posted through
// DataCache::NotifyChunkChange on the process-wide queue (DataCache::ChunkChanged); a subscriber's
// Notify gets it as std::any holding a ChunkChangeInfo.
//
// Posters: a local disk after every write that got past positioning (the written range), enabling
// writing (the whole disk), the remote connection for the peer's changes.

#include "model/IntRange.h"

#include <optional>
#include <string>

class DiskAccessor;

class ChunkChangeInfo {
public:
    ChunkChangeInfo(std::string host, std::string device, std::optional<IntRange> byteRange);

    // The disk's HostName.
    std::string host;
    // The disk's LocalName.
    std::string device;
    // Disk byte offsets of the changed bytes; none when the whole disk may have changed.
    std::optional<IntRange> byteRange;

    // The notice names this disk: host and device equal its HostName and LocalName without regard
    // to letter case (the device is compared only when the hosts match).
    bool IsSameDevice(const DiskAccessor& disk) const;
};
