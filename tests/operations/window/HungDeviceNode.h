#pragma once
// A disk of the machine whose node hangs when it is opened, for the commands that list the
// machine's disks.

#include "TestSupport.h"
#include "framework/Seams.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

// The machine's one disk, as sysfs lists it, whose node lies on a medium that has stopped
// answering: the node in /dev is a link to a name in folder there, which no one has asked about
// yet, so that opening it asks the medium. Both go with the object. The name is the process's own:
// test programs that run side by side each make theirs.
struct HungDeviceNode {
    explicit HungDeviceNode(const std::filesystem::path& folder)
        : name(NameOfThisProcess()), node("/dev/" + name)
    {
        const std::filesystem::path target = folder / name;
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
    // "vd" and four letters from the process id: a virtual disk's kernel name that no machine has
    // (it would need thousands of disks), and one that the listing takes as a disk's.
    static std::string NameOfThisProcess()
    {
        std::string name = "vd";
        unsigned id = unsigned(::getpid());
        for (int i = 0; i < 4; ++i, id /= 26)
            name += char('a' + id % 26);
        return name;
    }

    TestSupport::TempDir sys;
    std::string name;
    std::filesystem::path node;
    bool made = false;
};
