/*
 * Attaches an image file to a free loop device and keeps the descriptor open for as long as the
 * device is needed. The constructor throws nothing of its own on failure: it leaves the node empty
 * and the reason in why_. Mount records what it mounted, and Detach undoes those mounts before it
 * lets the device go, since a mounted volume keeps the device in use.
 */
#include "LoopDevice.h"

#include "TestSupport.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace TestSupport {

namespace {

// Reads errno, so it must be called before anything else can change it.
std::string Reason(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

} // namespace

std::string LoopDevice::Unavailable()
{
    if (!IsRoot())
        return "loop devices need root";
    if (!std::filesystem::exists("/dev/loop-control"))
        return "no loop devices on this machine (/dev/loop-control is missing)";
    return {};
}

LoopDevice::LoopDevice(const std::filesystem::path& image, bool scanPartitions, int32_t sectorSize, bool readOnly)
{
    uint32_t flags = LO_FLAGS_AUTOCLEAR | (scanPartitions ? LO_FLAGS_PARTSCAN : 0);
    int backing = readOnly ? -1 : ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    // An image that may not be opened for writing is tried once more read-only, and the device is
    // then marked read-only to match.
    if (readOnly || (backing < 0 && (errno == EROFS || errno == EACCES))) {
        backing = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
        flags |= LO_FLAGS_READ_ONLY;
    }
    if (backing < 0) {
        why_ = Reason(image.string());
        return;
    }
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        // Taken before the close below, which could overwrite errno.
        why_ = Reason("/dev/loop-control");
        ::close(backing);
        return;
    }
    loop_config config{};
    config.fd = uint32_t(backing);
    config.block_size = uint32_t(sectorSize);
    config.info.lo_flags = flags;
    // The struct starts zeroed and one byte is held back, so a longer path is cut but still ends
    // in a zero.
    std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), image.c_str(), LO_NAME_SIZE - 1);
    // Another program may take the free device between our asking and attaching: ask again.
    for (int attempt = 0; attempt < 100 && node_.empty() && why_.empty(); ++attempt) {
        const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            why_ = Reason("no free loop device");
            break;
        }
        const std::string node = "/dev/loop" + std::to_string(number);
        const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            // The node may not be there yet, or may have gone since the number was handed out;
            // both cases use up one attempt. Other errors set why_, which ends the loop.
            if (errno != ENOENT && errno != ENXIO)
                why_ = Reason(node);
            continue;
        }
        if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            node_ = node;
            fd_ = fd;
            break;
        }
        if (errno != EBUSY)
            why_ = Reason("attaching " + image.string() + " to " + node);
        ::close(fd);
    }
    if (node_.empty() && why_.empty())
        why_ = "every free loop device was taken by another program first";
    ::close(control);
    ::close(backing);
}

LoopDevice::~LoopDevice()
{
    Detach();
}

std::string LoopDevice::Name() const
{
    return std::filesystem::path(node_).filename().string();
}

bool LoopDevice::Mount(const std::string& device, const std::filesystem::path& mountPoint)
{
    std::filesystem::create_directories(mountPoint);
    if (Run({"mount", device, mountPoint.string()}) != 0)
        return false;
    mounts_.push_back(mountPoint.string());
    return true;
}

void LoopDevice::Detach()
{
    // Last mounted goes first, because a later mount may lie inside an earlier one.
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
        Run({"umount", *it});
    mounts_.clear();
    if (fd_ < 0)
        return;
    // It clears itself when its last user closes it; but a device nobody else holds is detached
    // now, so that the next test finds it free.
    ::ioctl(fd_, LOOP_CLR_FD);
    ::close(fd_);
    // Makes a second call harmless, as when a test detaches and the destructor follows. The node's
    // name is kept.
    fd_ = -1;
}

std::string SysfsShowingOnly(const std::filesystem::path& folder, const std::vector<const LoopDevice*>& devices)
{
    std::filesystem::create_directories(folder / "block");
    for (const LoopDevice* device : devices) {
        // A failed link is ignored, so that device is simply absent from the listing.
        std::error_code ec;
        std::filesystem::create_directory_symlink("/sys/block/" + device->Name(), folder / "block" / device->Name(), ec);
    }
    return folder.string();
}

} // namespace TestSupport
