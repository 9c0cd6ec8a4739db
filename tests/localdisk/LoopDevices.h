#pragma once
// Real loop devices over image files for the raw-device tests (root only): attached by the test,
// detached (after their mounts are undone) when the object goes, also when the test failed half way.

#include "TestSupport.h"

#include <filesystem>
#include <string>
#include <vector>

namespace LoopDevices {

namespace fs = std::filesystem;

inline std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// A loop device over an image, with the sector size given.
class LoopDevice {
public:
    LoopDevice(const fs::path& image, bool scanPartitions, int32_t sectorSize = 512)
    {
        std::vector<std::string> argv{"losetup", "--find", "--show", "--sector-size", std::to_string(sectorSize)};
        if (scanPartitions)
            argv.push_back("--partscan");
        argv.push_back(image.string());
        std::string out;
        if (TestSupport::Run(argv, &out) == 0 && Trimmed(out).rfind("/dev/loop", 0) == 0)
            node_ = Trimmed(out);
        else
            why_ = out;
    }
    ~LoopDevice()
    {
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
            TestSupport::Run({"umount", *it});
        if (!node_.empty())
            TestSupport::Run({"losetup", "-d", node_});
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    const std::string& Node() const { return node_; }
    std::string Name() const { return fs::path(node_).filename().string(); }
    const std::string& Why() const { return why_; }
    bool Mount(const std::string& device, const fs::path& mountPoint)
    {
        fs::create_directories(mountPoint);
        if (TestSupport::Run({"mount", device, mountPoint.string()}) != 0)
            return false;
        mounts_.push_back(mountPoint.string());
        return true;
    }

private:
    std::string node_;
    std::string why_;
    std::vector<std::string> mounts_;
};

// Why loop devices cannot be used here; empty when they can.
inline std::string WhyNoLoopDevices()
{
    if (!TestSupport::IsRoot())
        return "loop devices need root";
    if (!fs::exists("/dev/loop-control") || !TestSupport::HaveTool("losetup"))
        return "no loop devices on this machine (/dev/loop-control or losetup missing)";
    return {};
}

} // namespace LoopDevices
