#pragma once
// A host whose disks are the ones a test lists: the Choose Devices dialog offers exactly them.

#include "localdisk/DiskContentInfo.h"
#include "localdisk/DisksHost.h"

#include <memory>
#include <string>
#include <vector>

class ListedDisks : public DisksHost {
public:
    void FindDisks(std::vector<std::shared_ptr<DiskAccessor>>& list) override { list = disks; }
    DiskContentInfo GetDiskContentInfo(const std::shared_ptr<DiskAccessor>&) override { return {}; }
    std::string HostName() override { return "local"; }
    std::vector<std::shared_ptr<DiskAccessor>> disks;
};
