/*
 * Builds change notices that name a disk by its two name strings, so a notice holds no reference
 * to the disk object.
 */
#include "model/ChunkChangeInfo.h"

#include "model/DiskAccessor.h"

ChunkChangeInfo::ChunkChangeInfo(std::string host, std::string device, std::optional<IntRange> byteRange)
    : host(std::move(host))
    , device(std::move(device))
    , byteRange(byteRange)
{
}

bool ChunkChangeInfo::IsSameDevice(const DiskAccessor& disk) const
{
    return ContainerNames::NamesEqual(host, disk.HostName()) && ContainerNames::NamesEqual(device, disk.LocalName());
}
