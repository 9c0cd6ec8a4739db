#pragma once
// A benchmark's container over a whole raw device, as the disks window opens one.

#include "localdisk/LocalDevice.h"
#include "model/Container.h"

#include <memory>
#include <string>

namespace DeviceContainer {

// The container over the device node ("/dev/loopN") in blocks of blockSize; none, with the reason
// in failure, when the device does not open.
inline std::shared_ptr<Container> Open(const std::string& node, int32_t blockSize, std::string& failure)
{
    auto device = std::make_shared<LocalDevice>(node.substr(5));
    if (!device->Open()) {
        failure = "failed: the loop device does not open: " + device->LastErrorMsg();
        return nullptr;
    }
    return std::make_shared<Container>(device, blockSize);
}

} // namespace DeviceContainer
