#pragma once
// Finds the firmware partition of an iPod from the partition map of the whole device (the first
// entry of an iPod MBR, the second of an iPod Apple map) and opens it as an iPodFwFS.

#include <memory>

class Container;
class DiskPartitions;
class iPodFwFS;

class iPodDevice {
public:
    explicit iPodDevice(std::shared_ptr<Container> device);
    ~iPodDevice();
    iPodDevice(const iPodDevice&) = delete;
    iPodDevice& operator=(const iPodDevice&) = delete;

    void Close() {}
    std::shared_ptr<Container> Disk() const { return drvRef; }
    // Valid after a true Open, none otherwise.
    std::shared_ptr<iPodFwFS> FirmwareFS() const { return fwFS; }
    // The map was an iPod MBR (true) or an iPod Apple map (false).
    bool IsWinPod() const { return pWinPod; }
    // Reads the device's map and opens its firmware partition; true when that holds a valid
    // firmware file system.
    bool Open();

private:
    bool finishOpen();

    std::shared_ptr<Container> drvRef;
    std::shared_ptr<iPodFwFS> fwFS;
    bool pWinPod = false;
    std::shared_ptr<DiskPartitions> part;
};
