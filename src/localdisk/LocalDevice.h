#pragma once
// A whole disk of this machine (a Linux block device such as /dev/sda) as a disk. It opens the
// node read-only, learns the geometry from the kernel, presents a medium with 2352-byte raw CD
// sectors as a disk of 2048-byte blocks of user data, makes itself writable by unmounting the
// disk's volumes and reopening the node read/write, and ejects the medium. Deblocking, journaling,
// change notices and the last error belong to LocalDiskBase.

#include "framework/MemoryBlock.h"
#include "localdisk/LocalDiskBase.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class LocalDevice : public LocalDiskBase {
public:
    // The kernel name as /sys/block lists it ("sda"); opens nothing.
    explicit LocalDevice(std::string kernelName);
    ~LocalDevice() override;

    // The kernel name: the name under which the disk registry knows the disk.
    const std::string& DeviceName() const { return devName; }
    // Unmounts every volume of the disk (asking when one stays mounted), attaches the journal and
    // reopens the node read/write. Main thread only. A stop of its cooperative thread while the
    // volumes are unmounted leaves writing disabled, saying so (an unmount command under way ends
    // on its own).
    bool EnableWriting() override;
    // Closes the device and runs "eject" on its node; true when that succeeded, else the error
    // text is what the command said.
    bool Eject();
    // The local disk host's name, "local".
    std::string HostName() const override;
    // The node, "/dev/sda".
    std::string LocalName() const override;
    // The kernel name, "sda".
    std::string LocalShortName() const override;

    // Bytes of one raw CD sector, and of the user data of a Mode 1 sector that follows its 12 sync
    // and 4 header bytes.
    static constexpr int32_t kRawCDSectorSize = 2352;
    static constexpr int32_t kCDUserDataSize = 2048;
    static constexpr int32_t kCDUserDataOffset = 16;

protected:
    // A device read through another node (tests put a file with raw sectors there).
    LocalDevice(std::string kernelName, std::string nodePath);

    // The kernel's logical block size and the size in bytes of the open node; false (errno set)
    // when it cannot tell.
    virtual bool inquireDiskGeom(int64_t& blockSize, int64_t& totalBytes);

    void doClose() override;
    bool doOpen() override;
    bool doReadInto(int32_t length, MemoryBlock* destination, int32_t destinationOffset) override;
    bool doSeekTo(int64_t offset) override;
    bool doWriteFrom(int32_t length, const MemoryBlock* source, int32_t sourceOffset) override;
    int checkDescriptor(bool bytesNeeded) override;
    int runSourceDescriptor(int64_t offset, int64_t chunkBytes) override;
    bool ReadsPastCache() override;

private:
    bool myOpen(bool writable);
    // Opens the node again when it was let go of while unused.
    bool holdNode();
    // Marks the disk used now; a read-only disk lets go of its node when unused for a while.
    void noteUse();
    void armRelease();
    void releaseWhenIdle();
    // Closes the node and the direct-read node, and forgets the rescued sectors.
    void closeNodes();
    void myClose();
    bool establishGeometry();
    // Whether the system holds the device read-only (a loop device attached so, a write-protected
    // medium); a node that cannot tell counts as writable.
    bool systemReadOnly();
    bool inCDMode() const;
    // 0, or the error code of the read that failed.
    int readCDSectors(int32_t length, MemoryBlock& destination, int32_t destinationOffset);
    // Reads the range again bypassing the page cache; 0 when every sector was read, else the error
    // of the first unreadable sector, whose offset goes to failedAt.
    int readDirect(int64_t offset, int32_t length, MemoryBlock& destination, int32_t destinationOffset, int64_t& failedAt);
    // Unmounts the disk's volumes; false when the user declined to write with some still mounted.
    bool unmountVolumes();
    bool unmount(const std::string& mountPoint);
    std::string openErrorText(int code, bool writable) const;

    std::string devName;
    std::string devPath;
    int fd = -1;
    // When the disk was last read, and whether a check for letting go of the node is due.
    std::chrono::steady_clock::time_point lastUse;
    bool releaseArmed = false;
    // The node opened for reads that bypass the page cache, once one was needed; -1 before.
    int directFd = -1;
    // The disk's position: in CD mode counted in bytes of user data.
    int64_t actPos = 0;
    bool isCDMedia = false;
    bool readOnlyDevice = false;
    int32_t truePhysBlkSize = 0;
};
