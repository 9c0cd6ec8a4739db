#pragma once
// The mounts of this process's view of the machine, from mountinfo (through the /proc seam), and
// which of them lie on a given disk: the decision of what enabling writing must unmount.

#include "localdisk/SysBlock.h"

#include <string>
#include <vector>

namespace MountTable {

struct Entry {
    std::string device;     // "major:minor"
    std::string mountPoint; // escapes undone
    std::string fsType;
    std::string source;     // "/dev/sdb1" for disk volumes
    bool operator==(const Entry&) const = default;
};

// Every mount, in mount order; empty when the table cannot be read.
std::vector<Entry> Read();
// The mounts of the disk or of one of its partitions, by device number or by source node (a
// btrfs volume shows an anonymous device number), newest first: the order to unmount them in,
// since a mount inside another goes first.
std::vector<Entry> OnDisk(const std::vector<Entry>& table, const SysBlock::DiskMembers& disk);
// One line of mountinfo; false for a line that does not have its fields.
bool ParseLine(const std::string& line, Entry& entry);

} // namespace MountTable
