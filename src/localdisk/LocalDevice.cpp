#include "localdisk/LocalDevice.h"

#include "core/Exceptions.h"
#include "core/Globals.h"
#include "core/Logging.h"
#include "framework/BlockingCall.h"
#include "framework/MemoryBlock.h"
#include "framework/RuntimeException.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "localdisk/LocalDisks.h"
#include "localdisk/MountTable.h"
#include "localdisk/SysBlock.h"
#include "platform/MacIORegistry.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The largest logical block size a device may report; anything above is not a real geometry.
constexpr int64_t kMaxBlockSize = 1 << 20;
// Raw CD sectors read at once.
constexpr int32_t kCDSectorsPerRead = 64;
// Buffers of reads that bypass the page cache start at this alignment (any sector size up to it).
constexpr size_t kDirectAlignment = 4096;
// A read-only device unused for this long lets go of its node.
constexpr auto kIdleRelease = std::chrono::milliseconds(1500);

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
    fd = BlockingCall::Open(devPath.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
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
    // Writing user data into raw CD sectors would break their layout. A device the system holds
    // read-only opens for writing all the same, and then fails every write.
    readOnlyDevice = systemReadOnly();
    canEnableWrite = !isCDMedia && !readOnlyDevice;
    writeRefusal = readOnlyDevice ? devPath + " is read-only: the system holds it so (a loop device attached read-only, "
                                                "or a write-protected medium)"
                                  : std::string();
    writeEnabled = writable;
    // Learnt once here, where the node may be asked: the check that a copy does not overlap itself
    // asks it on the main thread.
    struct stat node {};
    mediumIdentity = BlockingCall::Fstat(fd, node) == 0 ? MediumIdentityOf(node) : std::string();
    noteUse();
    return true;
}

// A disk stays open for as long as the program shows it, but the node is held only while it is
// used: a disk nobody reads lets go of it, so that detaching or ejecting it elsewhere takes effect
// at once. The next transfer opens the node again, and refuses a node that now holds another medium.
bool LocalDevice::holdNode()
{
    if (fd >= 0)
        return true;
    if (!devIsOpen) {
        setError("the device is not open");
        return false;
    }
    fd = BlockingCall::Open(devPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        setError(openErrorText(errno, false));
        return false;
    }
    int64_t blockSize = 0, totalBytes = 0;
    if (!inquireDiskGeom(blockSize, totalBytes) || blockSize != truePhysBlkSize ||
        totalBytes / blockSize != physBlkCount) {
        BlockingCall::Close(fd);
        fd = -1;
        setError(devPath + " has changed since it was opened: its medium is gone or another one is in");
        return false;
    }
    return true;
}

void LocalDevice::noteUse()
{
    lastUse = std::chrono::steady_clock::now();
    armRelease();
}

void LocalDevice::armRelease()
{
    if (releaseArmed || writeEnabled || !QCoreApplication::instance())
        return;
    releaseArmed = true;
    std::weak_ptr<LocalDiskBase> self = weak_from_this();
    QTimer::singleShot(kIdleRelease, QCoreApplication::instance(), [self] {
        if (auto disk = std::static_pointer_cast<LocalDevice>(self.lock()))
            disk->releaseWhenIdle();
    });
}

void LocalDevice::releaseWhenIdle()
{
    releaseArmed = false;
    if (fd < 0 || writeEnabled)
        return;
    // A transfer on its way, or a recent one: try again later.
    if (std::chrono::steady_clock::now() - lastUse < kIdleRelease || mediumLock.IsHeld() || !mediumLock.TryEnter()) {
        armRelease();
        return;
    }
    closeNodes();
    mediumLock.Leave();
}

void LocalDevice::closeNodes()
{
    // The last close of a device waits for its reads under way, however long the medium hangs.
    BlockingCall::Close(fd);
    fd = -1;
    BlockingCall::Close(directFd);
    directFd = -1;
    forgetRescued();
}

bool LocalDevice::inquireDiskGeom(int64_t& blockSize, int64_t& totalBytes)
{
    struct Geometry {
        int size = 0;
        uint64_t bytes = 0;
    } geometry;
    if (BlockingCall::Ioctl(fd, BLKSSZGET, &geometry.size, sizeof geometry.size) != 0 ||
        BlockingCall::Ioctl(fd, BLKGETSIZE64, &geometry.bytes, sizeof geometry.bytes) != 0)
        return false;
    blockSize = geometry.size;
    totalBytes = geometry.bytes > uint64_t(INT64_MAX) ? -1 : int64_t(geometry.bytes);
    return true;
}

bool LocalDevice::systemReadOnly()
{
    int readOnly = 0;
    return BlockingCall::Ioctl(fd, BLKROGET, &readOnly, sizeof readOnly) == 0 && readOnly != 0;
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
    // What was written goes to stable storage as the disk closes. A worker makes the flush: one
    // that waits on a medium that hangs holds up neither the windows nor the program's end (it
    // ends on its worker, its descriptor closed after it).
    if (devIsOpen && fd >= 0 && writeEnabled) {
        if (BlockingCall::FlushAndClose(fd) != 0 && errno != ECANCELED)
            Logging::LogProblem("flushing " + devPath + " on close failed: " + std::strerror(errno));
        fd = -1;
    }
    closeNodes();
    devIsOpen = false;
    clearError();
    writeEnabled = false;
}

// Transfers go to the device at the disk's own position (pread and pwrite): nothing depends on the
// descriptor's offset, so a transfer made by a worker thread needs nothing but the descriptor.
bool LocalDevice::doSeekTo(int64_t offset)
{
    if (offset < 0)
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
    if (!holdNode())
        return false;
    noteUse();
    int error = 0;
    if (inCDMode()) {
        error = readCDSectors(length, *destination, destinationOffset);
    } else if (const std::optional<int> known = readRescued(actPos, length, *destination, destinationOffset)) {
        error = *known;
    } else if (failingRead) {
        int64_t failedAt = actPos;
        error = readDirect(actPos, length, *destination, destinationOffset, failedAt);
        actPos = error == 0 ? actPos + length : failedAt;
    } else {
        const BlockingCall::Outcome read =
            BlockingCall::Read(fd, actPos, *destination, size_t(destinationOffset), size_t(length));
        actPos += int64_t(read.bytes);
        error = read.bytes == size_t(length) ? 0 : read.error ? read.error : EIO;
        if (error != 0 && error != ECANCELED) {
            const int64_t start = actPos - int64_t(read.bytes);
            int64_t failedAt = start;
            error = readDirect(start, length, *destination, destinationOffset, failedAt);
            actPos = error == 0 ? start + length : failedAt;
        }
    }
    if (error == 0)
        return true;
    setError(error == ECANCELED ? "the read was given up (ofs " + Globals::IntStr(actPos) + ")"
                                : "read error (ofs " + Globals::IntStr(actPos) + ")");
    return false;
}

// A CD is checked the ordinary way: its raw sectors hold more than the disk's bytes.
// A copy from the device reads runs of chunks on a worker as from a file (writes to a device go
// chunk by chunk, each put on the medium before it counts). It reads the medium past the cache, as
// a scan does: the cache reads a failing disk in windows of readahead and then page by page again,
// meeting every bad sector several times.
int LocalDevice::runSourceDescriptor(int64_t offset, int64_t chunkBytes)
{
    if (inCDMode() || !holdNode())
        return -1;
    noteUse();
    const int64_t sector = truePhysBlkSize;
    if (sector <= 0 || size_t(sector) > kDirectAlignment || offset % sector != 0 || chunkBytes % sector != 0)
        return fd;
    if (directFd < 0)
        directFd = BlockingCall::Open(devPath.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    return directFd >= 0 ? directFd : fd;
}

bool LocalDevice::ReadsPastCache()
{
    return !inCDMode() && truePhysBlkSize > 0 && size_t(truePhysBlkSize) <= kDirectAlignment;
}

int LocalDevice::checkDescriptor(bool bytesNeeded)
{
    if (inCDMode() || !holdNode())
        return -1;
    noteUse();
    if (bytesNeeded || truePhysBlkSize <= 0 || size_t(truePhysBlkSize) > kDirectAlignment)
        return fd;
    if (directFd < 0)
        directFd = BlockingCall::Open(devPath.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    return directFd >= 0 ? directFd : fd;
}

// The user data of the raw sectors from the logical position on; a read may start inside a block.
int LocalDevice::readCDSectors(int32_t length, MemoryBlock& destination, int32_t destinationOffset)
{
    MemoryBlock raw(size_t(kCDSectorsPerRead) * size_t(kRawCDSectorSize), true, MemoryBlock::Unfilled{});
    int64_t remaining = length;
    size_t to = size_t(destinationOffset);
    while (remaining > 0) {
        const int64_t sector = actPos / kCDUserDataSize;
        int64_t within = actPos % kCDUserDataSize;
        const int64_t sectors = std::min<int64_t>(kCDSectorsPerRead, (within + remaining + kCDUserDataSize - 1) / kCDUserDataSize);
        const size_t bytes = size_t(sectors) * size_t(kRawCDSectorSize);
        const BlockingCall::Outcome read = BlockingCall::Read(fd, sector * kRawCDSectorSize, raw, 0, bytes);
        if (read.bytes != bytes)
            return read.error ? read.error : EIO;
        for (int64_t s = 0; s < sectors && remaining > 0; ++s) {
            const int64_t n = std::min<int64_t>(kCDUserDataSize - within, remaining);
            std::memcpy(destination.Ptr(to, size_t(n)), raw.Ptr(size_t(s * kRawCDSectorSize + kCDUserDataOffset + within), size_t(n)),
                        size_t(n));
            to += size_t(n);
            remaining -= n;
            actPos += n;
            within = 0;
        }
    }
    return 0;
}

// A read through the page cache fails a whole page, or a whole readahead window, for one bad
// sector in it. The range is read again from the medium itself, a piece at a time and a failing
// piece sector by sector, as rescue tools read: the destination gets every sector that can be
// read (zeros for the others), and the read fails only where a sector truly cannot be read.
int LocalDevice::readDirect(int64_t offset, int32_t length, MemoryBlock& destination, int32_t destinationOffset,
                            int64_t& failedAt)
{
    const int64_t sector = truePhysBlkSize;
    if (sector <= 0 || size_t(sector) > kDirectAlignment || offset % sector != 0 || length % sector != 0)
        return EIO;
    if (directFd < 0)
        directFd = BlockingCall::Open(devPath.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (directFd < 0)
        return errno ? errno : EIO;
    return rescueRead(directFd, offset, length, sector, destination, destinationOffset, failedAt);
}

bool LocalDevice::doWriteFrom(int32_t length, const MemoryBlock* source, int32_t sourceOffset)
{
    forgetRescued();
    if (!writeEnabled) {
        setError("write only");
        return false;
    }
    if (!BufferHolds(source, sourceOffset, length)) {
        setError("write overflow");
        return false;
    }
    // A write that reports success has reached the medium, not just the kernel's cache.
    const BlockingCall::Outcome written =
        BlockingCall::WriteUnlessGivenUp(fd, actPos, source->Ptr(size_t(sourceOffset), size_t(length)), size_t(length), true);
    actPos += int64_t(written.bytes);
    if (written.error == 0)
        return true;
    setError(WriteErrorText("write error (ofs ", actPos, written.error));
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
    if (readOnlyDevice) {
        setError(writeRefusal);
        return false;
    }
    if (!claimJournal())
        return false;
    try {
        if (!unmountVolumes()) {
            setError("Failed to unmount all volumes on the disk");
            return false;
        }
    } catch (const ThreadEndException&) {
        // The wait was cancelled: the device stays open read-only, as it was.
        setError("Enabling writing was cancelled before all volumes of the disk were unmounted; writing "
                 "stays disabled");
        throw;
    }
    // Not while a transfer of another fiber is on its way; a wait for one that hangs is given up
    // as the reopening would be.
    CriticalSectionLock hold(mediumLock, mediumWaitGivenUp());
    if (!hold.Held()) {
        setError("Enabling writing was given up.");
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
    if (result.exitCode == 0)
        return true;
    // What the system said, as the reason: no refusal of a read since the close stands for it.
    std::string said = result.errorOutput.empty() ? result.output : result.errorOutput;
    while (!said.empty() && (said.back() == '\n' || said.back() == ' '))
        said.pop_back();
    setError(said);
    return false;
}

