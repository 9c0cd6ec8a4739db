#pragma once
// Product names and serial numbers of local disks, from the disk registry (IORegistryKit). A cache
// keyed by kernel name ("sda", letter case ignored) is built on first need, re-read when asked for
// a disk it lacks (at most once a second) and dropped when the disk listing finds a disk gone.

#include "platform/IORegistryNode.h"

#include <string>
#include <vector>

namespace MacIORegistry {

// Replaces each text only when the registry has it for the disk.
void GetDiskProperties(const std::string& bsdName, std::string& productName, std::string& serialNumber);
void DiscardCachedDiskProperties();
void FindAllDiskProperties();
// Depth first; a match ends its level: neither its own subtree nor its later siblings are searched.
void FindClassInIORegistry(const std::string& className, const IORegistryNode& node,
                           std::vector<const IORegistryNode*>& found, std::vector<const IORegistryNode*>& parents);
// The value of the first property of that name (letter case ignored); none when there is none.
const IORegistryNode::Value* FindDataInIORegistryNode(const std::string& name, const IORegistryNode& node);

} // namespace MacIORegistry
