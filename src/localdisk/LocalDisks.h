#pragma once
// The disks of this machine: its whole block devices, found through sysfs, and the disk-image
// files the user attached. A device keeps one object for as long as it is present, so a disk made
// writable stays writable in every later listing. The host owns its device and file objects;
// windows that show a disk share it.

#include "localdisk/DisksHost.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

class LocalDevice;
class LocalFile;

class LocalDisks : public DisksHost {
public:
    LocalDisks();
    ~LocalDisks() override;

    // The devices (opened read-only; those that do not open are left out), then the files.
    void FindDisks(std::vector<std::shared_ptr<DiskAccessor>>& disks) override;
    DiskContentInfo GetDiskContentInfo(const std::shared_ptr<DiskAccessor>& disk) override;
    // "local".
    std::string HostName() override;
    // Opens and records the file; false when one of that name is attached or it does not open.
    bool AddFile(const std::shared_ptr<LocalFile>& file);
    // Forgets the device (callers close and eject it first).
    void RemoveDisk(const LocalDevice& device);
    // Forgets the file at once and closes it on a cooperative thread of its own: the close waits
    // for the read under way on the file, which on a medium that hangs may take minutes, and
    // nothing the user does may wait for that. The close ends once the read ends or is given up.
    void RemoveFile(const std::shared_ptr<LocalFile>& file);
    // Closes and ejects the device the same way, off the main thread, then calls ended with
    // whether the system ejected it.
    static void EjectDevice(const std::shared_ptr<LocalDevice>& device, std::function<void(bool ejected)> ended);
    // Closes of detached files and ejects still under way (tests wait for their end).
    static bool Closing();

    static std::string LocalHostName();

private:
    // The block size in which the disk is best viewed: the logical block size of an ISO 9660 or
    // UDF file system as its descriptors give it, else the disk's physical block size.
    static int32_t preferredBlockSize(DiskAccessor& disk);

    struct NaturalOrder {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    std::map<std::string, std::shared_ptr<LocalDevice>, NaturalOrder> foundDisks;
    std::map<std::string, std::shared_ptr<LocalFile>> attachedFiles;
};
