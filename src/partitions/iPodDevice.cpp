/*
 * Opens an iPod's firmware file system starting from the whole device. Open reads the partition
 * map and accepts only the two iPod map kinds, recording which one in pWinPod. finishOpen uses
 * that flag to pick the entry, so it must be set first, then lays a BlockPartition over the entry
 * and keeps the file system only if it is valid.
 */
#include "partitions/iPodDevice.h"

#include "core/Logging.h"
#include "filesystems/iPodFwFS.h"
#include "framework/RuntimeException.h"
#include "model/BlockPartition.h"
#include "model/Container.h"
#include "partitions/DiskPartitions.h"
#include "partitions/PartitionDesc.h"

iPodDevice::iPodDevice(std::shared_ptr<Container> device)
    : drvRef(std::move(device))
{
}

iPodDevice::~iPodDevice()
{
    Close();
}

bool iPodDevice::Open()
{
    part = std::make_shared<DiskPartitions>(drvRef);
    if (!part->Read())
        return false;
    if (part->partType == DiskPartitions::MapTypeMBRiPod) {
        pWinPod = true;
        return finishOpen();
    }
    if (part->partType == DiskPartitions::MapTypeAPMiPod) {
        pWinPod = false;
        return finishOpen();
    }
    return false;
}

bool iPodDevice::finishOpen()
{
    size_t index = pWinPod ? 0 : 1;
    if (index >= part->parts.size()) {
        // An iPod MBR map whose entries all have length 0 lists none: logged, and the device is no iPod.
        Logging::LogExceptionIgnored("iPodDevice.finishOpen",
                                     OutOfBoundsException("no partition entry " + std::to_string(index) + " of "
                                                          + std::to_string(part->parts.size())));
        return false;
    }
    const PartitionDesc& entry = *part->parts[index];
    int64_t firstBlock = entry.startBlk;
    // The clipped length is used, not the one the map claims, so the partition stays inside the
    // device.
    int64_t blockCount = entry.availableBlocks;
    if (blockCount <= 0 || firstBlock < 0)
        return false;
    const int32_t b = int32_t(drvRef->BlockSize());
    // Start and length are passed in bytes: block 63 of a device with 512-byte blocks becomes
    // 32256.
    auto partition = std::make_shared<BlockPartition>(drvRef, firstBlock * b, blockCount * b, b);
    fwFS = std::make_shared<iPodFwFS>(partition, nullptr, std::weak_ptr<PartitionDesc>());
    if (fwFS->IsValid())
        return true;
    fwFS = nullptr;
    return false;
}
