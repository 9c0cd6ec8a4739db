/*
 * Copies bytes between the framework's memory blocks and platform data objects, so the two sides
 * never share storage.
 */
#include "platform/CFData.h"

#include "platform/PlatformSymbols.h"

#include "framework/MemoryBlock.h"

namespace CoreFoundation {

CFData::CFData(const MemoryBlock* block)
{
    if (!block)
        return;
    Constructor(CF_BY_NAME(CFDataCreate)(nullptr, block->Data(), PlatformCF::CFIndex(block->Size())), true);
}

MemoryBlock CFData::Data() const
{
    if (IsNULL())
        return MemoryBlock(0);
    PlatformCF::CFIndex length = CF_BY_NAME(CFDataGetLength)(Reference());
    // Only a positive length goes on to size the block and have the platform fill exactly that
    // many bytes.
    if (length <= 0)
        return MemoryBlock(0);
    MemoryBlock block{size_t(length)};
    CF_BY_NAME(CFDataGetBytes)(Reference(), 0, length, block.Data());
    return block;
}

CFTypeID CFData::ClassID()
{
    static const CFTypeID id(PlatformCF::CFDataGetTypeID());
    return id;
}

} // namespace CoreFoundation
