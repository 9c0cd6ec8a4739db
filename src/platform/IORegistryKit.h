#pragma once
// A view of the machine's disks as a registry of nodes, read from sysfs (through the sysfs seam):
// for every whole disk of block/, a device node ("IOBlockStorageDevice") holding
// "Device Characteristics" ("Product Name", "Serial Number"), its driver ("IOBlockStorageDriver")
// and below that the media node ("IOMedia") holding "BSD Name", the kernel name.
// Texts come from device firmware: they are bounded, stripped of control characters, made valid
// UTF-8 and trimmed.

#include "platform/IORegistryNode.h"

#include <memory>
#include <string>

class IORegistryKit {
public:
    IORegistryKit();

    // Reads the registry afresh.
    void UpdateIORegistry();
    const IORegistryNode& IORegistryServiceRoot() const { return *root_; }

    // One sysfs attribute as a clean text; empty when missing.
    static std::string ReadAttribute(const std::string& path);

private:
    std::unique_ptr<IORegistryNode> root_;
};
