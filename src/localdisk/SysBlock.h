#pragma once
// The machine's block devices as sysfs shows them (through the sysfs seam): which whole disks the
// program lists, and which device numbers and nodes belong to one disk and its partitions.

#include <string>
#include <vector>

namespace SysBlock {

// The kernel names ("sda", "nvme0n1", "loop3") of the whole disks the program lists, in natural
// order: SCSI/SATA, NVMe, virtio, Xen, memory cards, optical drives, and loop devices that have a
// backing file. Partitions, RAM disks, zram, device-mapper and empty loop devices are left out.
std::vector<std::string> WholeDisks();

// Whether a /sys/block entry of that name is one of the kinds listed above (the name alone).
bool IsListedKind(const std::string& kernelName);

// A disk and its partitions: their kernel names and their "major:minor" device numbers.
struct DiskMembers {
    std::vector<std::string> names;
    std::vector<std::string> numbers;
};
DiskMembers MembersOf(const std::string& kernelName);

// Natural order of names: runs of digits compare by value ("loop2" before "loop10").
bool NaturalLess(const std::string& a, const std::string& b);

} // namespace SysBlock
