#pragma once
// A disk of the machine whose node hangs when it is opened, for the commands that list the
// machine's disks.

#include "TestSupport.h"
#include "framework/Seams.h"

#include <filesystem>
#include <string>
#include <system_error>

// The machine's one disk, as sysfs lists it, whose node lies on a medium that has stopped
// answering: the node in /dev is a link to a name there, which no one has asked about yet, so that
// opening it asks the medium. Both go with the object.
struct HungDeviceNode {
    HungDeviceNode(const std::string& name, const std::filesystem::path& target)
        : node("/dev/" + name)
    {
        std::filesystem::create_directories(sys.Path() / "block" / name);
        std::error_code ec;
        made = !std::filesystem::exists(std::filesystem::symlink_status(node)) &&
               (std::filesystem::create_symlink(target, node, ec), !ec);
        Seams::SetSysfsRoot(sys.Path().string());
    }
    ~HungDeviceNode()
    {
        Seams::SetSysfsRoot("/sys");
        if (made)
            std::filesystem::remove(node);
    }
    TestSupport::TempDir sys;
    std::filesystem::path node;
    bool made = false;
};
