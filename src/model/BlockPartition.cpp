#include "model/BlockPartition.h"

#include "core/Globals.h"
#include "model/StaticExtentsMapping.h"

BlockPartition::BlockPartition(std::shared_ptr<Container> parent, int64_t byteOffset, int64_t byteLength,
                               int32_t blockSize)
    : Container(std::move(parent), std::make_shared<StaticExtentsMapping>(byteOffset, byteLength), int64_t(blockSize))
    , bytesLength(byteLength)
    , bytesOffset(byteOffset)
{
}

std::string BlockPartition::LocalName() const
{
    // A container without a usable block size counts in bytes rather than dividing by 0.
    int64_t unit = BlockSize() > 0 ? BlockSize() : 1;
    return Container::LocalName() + " ([" + Globals::IntStr(bytesOffset / unit) + "-"
        + Globals::IntStr(bytesLength / unit - 1) + "])";
}

std::string BlockPartition::LocalShortName() const
{
    std::string name = Container::LocalShortName();
    if (bytesOffset == 0)
        return name;
    std::string startText = bytesOffset % 512 == 0 ? Globals::IntStr(bytesOffset / 512) + "*512"
                                                   : Globals::IntStr(bytesOffset);
    return name + " (+" + startText + ")";
}
