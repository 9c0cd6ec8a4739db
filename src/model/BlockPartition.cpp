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

int64_t BlockPartition::DiskByteOffset() const
{
    const std::shared_ptr<Container> parent = Parent();
    int64_t parentStart = 0;
    if (const auto* outer = dynamic_cast<const BlockPartition*>(parent.get()))
        parentStart = outer->DiskByteOffset();
    else if (parent && parent->Parent() && parent->BlockCount() > 0)
        parentStart = parent->PhysStartOfContainer(1);
    return parentStart + bytesOffset;
}

std::string BlockPartition::LocalShortName() const
{
    // Named by where it starts on the disk, so that a range chosen inside a partition still names
    // the partition; counted in the blocks it is read in where they divide the start, as the user
    // counts them in the window that offered it.
    std::string name = Container::LocalShortName();
    const int64_t start = DiskByteOffset();
    if (start == 0)
        return name;
    int64_t unit = BlockSize() > 0 && start % BlockSize() == 0 ? BlockSize() : 512;
    std::string startText = start % unit == 0 ? Globals::IntStr(start / unit) + "*" + Globals::IntStr(unit)
                                              : Globals::IntStr(start);
    return name + " (+" + startText + ")";
}
