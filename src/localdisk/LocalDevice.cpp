#include "localdisk/LocalDevice.h"

#include "core/Exceptions.h"
#include "core/Globals.h"
#include "core/Logging.h"
#include "framework/MemoryBlock.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "localdisk/LocalDisks.h"
#include "localdisk/MountTable.h"
#include "localdisk/SysBlock.h"
#include "platform/MacIORegistry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

// The largest logical block size a device may report; anything above is not a real geometry.
constexpr int64_t kMaxBlockSize = 1 << 20;
// Raw CD sectors read at once.
constexpr int32_t kCDSectorsPerRead = 64;

// Moves the whole run, going on after a partial transfer; gives the bytes moved.
template <typename Transfer>
size_t TransferAll(size_t length, Transfer transfer)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = transfer(done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    return done;
}

} // namespace

LocalDevice::LocalDevice(std::string kernelName)
    : LocalDevice(kernelName, "/dev/" + kernelName)
{
}

LocalDevice::LocalDevice(std::string kernelName, std::string nodePath)
    : devName(std::move(kernelName))
    , devPath(std::move(nodePath))
{
}

LocalDevice::~LocalDevice()
{
    Close();
}

std::string LocalDevice::HostName() const
{
    return LocalDisks::LocalHostName();
}

std::string LocalDevice::LocalName() const
{
    return devPath;
}

std::string LocalDevice::LocalShortName() const
{
    return devName;
}

bool LocalDevice::doOpen()
{
    return myOpen(false);
}

void LocalDevice::doClose()
{
    myClose();
}

bool LocalDevice::myOpen(bool writable)
{
    if (devIsOpen) {
        setError("Device is already open");
        return false;
    }
    fd = ::open(devPath.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    devIsOpen = fd != -1;
    canEnableWrite = true;
    if (!devIsOpen) {
        setError(openErrorText(errno, writable));
        return false;
    }
    MacIORegistry::GetDiskProperties(devName, mDeviceProductName, mDeviceSerialNumber);
    if (!establishGeometry()) {
        const std::string reason = LastErrorMsg();
        Close();
        setError(reason);
        return false;
    }
    if (physBlkCount <= 0) {
        Close();
        return false;
    }
    // Writing user data into raw CD sectors would break their layout.
    canEnableWrite = !isCDMedia;
    writeEnabled = writable;
    return true;
}

bool LocalDevice::inquireDiskGeom(int64_t& blockSize, int64_t& totalBytes)
{
    int size = 0;
    uint64_t bytes = 0;
    if (ioctl(fd, BLKSSZGET, &size) != 0 || ioctl(fd, BLKGETSIZE64, &bytes) != 0)
        return false;
    blockSize = size;
    totalBytes = bytes > uint64_t(INT64_MAX) ? -1 : int64_t(bytes);
    return true;
}

bool LocalDevice::establishGeometry()
{
    int64_t blockSize = 0, totalBytes = 0;
    if (!inquireDiskGeom(blockSize, totalBytes)) {
        setError("the geometry of " + devPath + " cannot be read (" + std::strerror(errno) + ")");
        return false;
    }
    if (blockSize <= 0 || blockSize > kMaxBlockSize || totalBytes < 0) {
        setError(devPath + " reports an unusable geometry (block size " + Globals::IntStr(blockSize) + ", " +
                 Globals::IntStr(totalBytes) + " bytes)");
        return false;
    }
    truePhysBlkSize = int32_t(blockSize);
    physBlkCount = totalBytes / blockSize;
    if (blockSize == kRawCDSectorSize) {
        isCDMedia = true;
        physBlkSize = kCDUserDataSize;
    } else {
        physBlkSize = int32_t(blockSize);
    }
    physTotalSize = physBlkCount * physBlkSize;
    return true;
}

bool LocalDevice::inCDMode() const
{
    return isCDMedia && truePhysBlkSize != physBlkSize;
}

void LocalDevice::myClose()
{
    if (devIsOpen) {
        if (writeEnabled && fsync(fd) != 0)
            Logging::LogProblem("flushing " + devPath + " on close failed: " + std::strerror(errno));
        ::close(fd);
        devIsOpen = false;
    }
    clearError();
    fd = -1;
    writeEnabled = false;
}

int64_t LocalDevice::seek(int64_t position, int whence)
{
    return ::lseek(fd, off_t(position), whence);
}

int64_t LocalDevice::currentPos()
{
    return seek(0, SEEK_CUR);
}

bool LocalDevice::doSeekTo(int64_t offset)
{
    if (!inCDMode()) {
        actPos = seek(offset, SEEK_SET);
        return actPos == offset;
    }
    const int64_t devicePosition = (offset / physBlkSize) * truePhysBlkSize;
    actPos = seek(devicePosition, SEEK_SET);
    if (actPos != devicePosition)
        return false;
    actPos = offset;
    return true;
}

bool LocalDevice::doReadInto(int32_t length, MemoryBlock* destination, int32_t destinationOffset)
{
    if (!BufferHolds(destination, destinationOffset, length)) {
        Exceptions::Assert(false, "read overflow");
        return false;
    }
    uint8_t* out = destination->Ptr(size_t(destinationOffset), size_t(length));
    bool complete;
    if (inCDMode()) {
        complete = readCDSectors(length, out);
    } else {
        complete = TransferAll(size_t(length), [&](size_t done) { return ::read(fd, out + done, size_t(length) - done); }) ==
                   size_t(length);
    }
    if (complete)
        return true;
    setError("read error (ofs " + Globals::IntStr(currentPos()) + ")");
    return false;
}

// The user data of the raw sectors from the logical position on; a read may start inside a block.
bool LocalDevice::readCDSectors(int32_t length, uint8_t* destination)
{
    std::vector<uint8_t> raw(size_t(kCDSectorsPerRead) * size_t(kRawCDSectorSize));
    int64_t remaining = length;
    while (remaining > 0) {
        const int64_t sector = actPos / kCDUserDataSize;
        int64_t within = actPos % kCDUserDataSize;
        const int64_t sectors = std::min<int64_t>(kCDSectorsPerRead, (within + remaining + kCDUserDataSize - 1) / kCDUserDataSize);
        const size_t bytes = size_t(sectors) * size_t(kRawCDSectorSize);
        const off_t start = off_t(sector * kRawCDSectorSize);
        if (TransferAll(bytes, [&](size_t done) { return ::pread(fd, raw.data() + done, bytes - done, start + off_t(done)); }) != bytes)
            return false;
        for (int64_t s = 0; s < sectors && remaining > 0; ++s) {
            const int64_t n = std::min<int64_t>(kCDUserDataSize - within, remaining);
            std::memcpy(destination, raw.data() + s * kRawCDSectorSize + kCDUserDataOffset + within, size_t(n));
            destination += n;
            remaining -= n;
            actPos += n;
            within = 0;
        }
    }
    return true;
}

bool LocalDevice::doWriteFrom(int32_t length, const MemoryBlock* source, int32_t sourceOffset)
{
    if (!writeEnabled) {
        setError("write only");
        return false;
    }
    if (!BufferHolds(source, sourceOffset, length)) {
        setError("write overflow");
        return false;
    }
    const uint8_t* in = source->Ptr(size_t(sourceOffset), size_t(length));
    // A write that reports success has reached the medium, not just the kernel's cache.
    if (TransferAll(size_t(length), [&](size_t done) { return ::write(fd, in + done, size_t(length) - done); }) ==
            size_t(length) &&
        fdatasync(fd) == 0)
        return true;
    setError("write error (ofs " + Globals::IntStr(currentPos()) + ")");
    return false;
}

std::string LocalDevice::openErrorText(int code, bool writable) const
{
    if (code == EACCES || code == EPERM)
        return writable ? devPath + " opens read-only: there is no permission to write to it. Try running this "
                                    "application as the root user"
                        : "there is no permission to read " + devPath + ". Try running this application as the root user";
    if (writable && code == EROFS)
        return devPath + " opens read-only: the medium is write-protected";
    return devPath + " cannot be opened (" + std::strerror(code) + ")";
}

bool LocalDevice::EnableWriting()
{
    if (writeEnabled)
        return true;
    if (isCDMedia) {
        setError("a CD read as raw sectors cannot be written");
        return false;
    }
    if (!claimJournal())
        return false;
    if (!unmountVolumes()) {
        setError("Failed to unmount all volumes on the disk");
        return false;
    }
    myClose();
    if (!myOpen(true)) {
        const std::string reason = LastErrorMsg();
        myOpen(false);
        setError(reason);
        return false;
    }
    return CanWrite();
}

bool LocalDevice::unmountVolumes()
{
    const SysBlock::DiskMembers members = SysBlock::MembersOf(devName);
    for (const MountTable::Entry& mount : MountTable::OnDisk(MountTable::Read(), members)) {
        unmount(mount.mountPoint);
        Thread::YieldNow();
    }
    // The mount table afterwards decides, whatever the commands said: a volume may be mounted
    // twice, or mounted again meanwhile.
    const std::vector<MountTable::Entry> remaining = MountTable::OnDisk(MountTable::Read(), members);
    if (remaining.empty())
        return true;
    std::string failed;
    for (const MountTable::Entry& mount : remaining)
        failed += (failed.empty() ? "" : ", ") + mount.source + " on " + mount.mountPoint;
    Seams::DialogRequest request;
    request.icon = "ask";
    request.actionCaption = "Write Anyway";
    request.cancelCaption = "Cancel";
    request.message = "Failed to lock out volume(s) on " + failed + " - probably due to open files on it";
    request.explanation = "You can allow writing to this entire disk despite this problem.\nBut then be "
                          "careful not to write to any partition that is still mounted, or you might "
                          "serious mess up that volume";
    return Seams::AskUser(request).button == Seams::DialogAnswer::Button::Action;
}

bool LocalDevice::unmount(const std::string& mountPoint)
{
    // mountinfo gives absolute paths; anything else is not passed to the command as an argument.
    if (mountPoint.empty() || mountPoint[0] != '/')
        return false;
    const Seams::CommandResult result = Seams::RunCommand({"umount", mountPoint});
    Logging::LogProblem("unmount " + mountPoint + ": result " + Globals::IntStr(int64_t(result.exitCode)) + ", " +
                        result.output + result.errorOutput);
    return result.exitCode == 0;
}

bool LocalDevice::Eject()
{
    Close();
    const Seams::CommandResult result = Seams::RunCommand({"eject", devPath});
    Logging::LogProblem("eject response: " + result.output + result.errorOutput);
    Thread::Sleep(500);
    return result.exitCode == 0;
}
