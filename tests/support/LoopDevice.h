#pragma once
// A real loop device over an image file, for the tests of raw devices (root only). It goes with
// the object, after the mounts made through it are undone, also when the test failed half way. It
// also goes when the test program dies without unwinding (killed by ctest's time limit): it is
// attached to clear itself when its last user closes it, and the object holds it open until then,
// so the kernel detaches it when the program's descriptors close.

#include <filesystem>
#include <string>
#include <vector>

namespace TestSupport {

class LoopDevice {
public:
    // Why loop devices cannot be used here; empty when they can.
    static std::string Unavailable();

    // readOnly attaches it read-only, as an image that cannot be written is attached.
    LoopDevice(const std::filesystem::path& image, bool scanPartitions = false, int32_t sectorSize = 512,
               bool readOnly = false);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    // "/dev/loopN", empty when attaching failed (Why says why).
    const std::string& Node() const { return node_; }
    // "loopN".
    std::string Name() const;
    const std::string& Why() const { return why_; }
    // The descriptor by which the object holds the device, -1 once detached.
    int HeldBy() const { return fd_; }

    // Mounts a volume of the device; undone before the device goes.
    bool Mount(const std::string& device, const std::filesystem::path& mountPoint);
    // Undoes the mounts, asks the kernel to detach the device and lets go of it: it is detached
    // at once, or when the last other program that holds it open closes it.
    void Detach();

private:
    std::string node_;
    std::string why_;
    int fd_ = -1;
    std::vector<std::string> mounts_;
};

// A sysfs tree in the folder whose block/ names only these devices, as links to their own entries
// in /sys, for Seams::SetSysfsRoot: a disk listing sees them and no other disk of the machine (a
// hung loop device of another program among them).
std::string SysfsShowingOnly(const std::filesystem::path& folder, const std::vector<const LoopDevice*>& devices);

} // namespace TestSupport
