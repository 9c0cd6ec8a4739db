/*
 * Translates block numbers between the viewed container and a context's container by way of disk
 * bytes: a block becomes the disk byte it starts at, and that byte is then searched for in the
 * extents of the other container. Find chooses the context and sets home, homeStart and homeBlock,
 * which the remaining methods only read. Without a home, Target passes numbers through unchanged.
 * A home implies a viewed container, since Find returns early without one.
 */
#include "templates/parser/LinkBase.h"

#include "core/Globals.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "model/ExtentsCollection.h"
#include "templates/scripts/ViewContext.h"

#include <cstring>

namespace Templates {

namespace {

// The disk byte of the first byte of a block; none outside the container.
std::optional<int64_t> DiskByteOf(const Container& container, int64_t block)
{
    if (block < 0 || block >= container.BlockCount())
        return std::nullopt;
    const std::optional<IntRange> extent = container.PhysExtents(block, 1).AtOffset(0);
    if (!extent)
        return std::nullopt;
    return extent->Offset();
}

// Where a disk byte lies in a container, counted from the container's first byte; none when the
// container does not hold it.
std::optional<int64_t> ContainerByteOf(const Container& container, int64_t diskByte)
{
    if (container.BlockCount() <= 0)
        return std::nullopt;
    const ExtentsCollection extents = container.PhysExtents(0, container.BlockCount());
    int64_t logical = 0;
    // ExtentAtIdx counts from one. With extents of 512 bytes at 1000 and at 5000, disk byte 5100
    // misses the first, raises logical to 512 and gives 512 + 100 = 612.
    for (int32_t i = 1; i <= extents.Count(); ++i) {
        const IntRange extent = extents.ExtentAtIdx(i);
        if (diskByte >= extent.Offset() && diskByte - extent.Offset() < extent.Length())
            return logical + (diskByte - extent.Offset());
        logical += extent.Length();
    }
    return std::nullopt;
}

int Depth(const ViewContext& context)
{
    int depth = 0;
    for (const ViewContext* c = context.ParentContext().get(); c; c = c->ParentContext().get())
        ++depth;
    return depth;
}

} // namespace

LinkBase::LinkBase(std::shared_ptr<Container> viewedContainer)
    : viewed(std::move(viewedContainer))
{
}

LinkBase LinkBase::Find(const std::shared_ptr<Container>& viewed, int64_t block, const ViewContextList& contexts)
{
    LinkBase base(viewed);
    const std::optional<int64_t> diskByte = viewed ? DiskByteOf(*viewed, block) : std::nullopt;
    if (!diskByte)
        return base;
    int bestDepth = -1;
    for (const auto& context : contexts) {
        const int depth = Depth(*context);
        // Of equally deep contexts the first one found stays; bestDepth starts at -1 so that a
        // context without a parent, depth 0, can be taken.
        if (depth <= bestDepth || !ContainerByteOf(*context->TheContainer(), *diskByte))
            continue;
        const std::optional<int64_t> first = DiskByteOf(*context->TheContainer(), 0);
        const std::optional<int64_t> start = first ? ContainerByteOf(*viewed, *first) : std::nullopt;
        // A context that begins outside the viewed container is passed over without raising
        // bestDepth, so a shallower one can still win.
        if (!start)
            continue;
        base.home = context;
        base.homeStart = *start / viewed->BlockSize();
        bestDepth = depth;
    }
    if (base.home && base.home->ParentContext() && !base.HomeIsViewed()) {
        const Container& container = *base.home->TheContainer();
        const std::optional<int64_t> byte = ContainerByteOf(container, *diskByte);
        // With 512-byte blocks, a home starting at disk byte 100 has disk byte 512 at its own byte
        // 412, which is no multiple of 512, so homeBlock stays empty.
        if (byte && container.BlockSize() == viewed->BlockSize() && *byte % container.BlockSize() == 0)
            base.homeBlock = *byte / container.BlockSize();
    }
    return base;
}

bool LinkBase::HomeIsViewed() const
{
    // The caller must have checked home. A homeStart of 0 also fits a home that starts inside
    // viewed block 0, so the first disk bytes are compared too.
    const Container& container = *home->TheContainer();
    return homeStart == 0 && container.BlockSize() == viewed->BlockSize() &&
           DiskByteOf(container, 0) == DiskByteOf(*viewed, 0);
}

std::shared_ptr<DataCache> LinkBase::AtHome(const DataCache& shown) const
{
    // The bytes must fill the same number of home blocks exactly, because the new buffer is laid
    // out in those and receives a copy of shown.Size() bytes.
    if (!homeBlock || shown.Size() != size_t(home->TheContainer()->BlockSize()) * size_t(shown.BlockCount()) ||
        shown.BlockCount() <= 0)
        return nullptr;
    auto block = std::make_shared<DataCache>(home->TheContainer(), *homeBlock, shown.BlockCount(), MemoryBlock::Unfilled{});
    std::memcpy(block->Data(), shown.Data(), shown.Size());
    block->SetLittleEndian(shown.LittleEndian());
    return block;
}

std::optional<int64_t> LinkBase::Target(int64_t number) const
{
    if (!home)
        return number;
    const std::optional<int64_t> diskByte = DiskByteOf(*home->TheContainer(), number);
    const std::optional<int64_t> byte = diskByte ? ContainerByteOf(*viewed, *diskByte) : std::nullopt;
    if (!byte)
        return std::nullopt;
    // The division rounds down to the block holding the byte. For an unbroken home of 4096-byte
    // blocks at viewed byte 1048576, number 3 is viewed byte 1060864, which is block 2072 of 512
    // bytes.
    return *byte / viewed->BlockSize();
}

std::string LinkBase::Note() const
{
    if (!viewed)
        return {};
    // Without a partition or volume found for the block, the numbers count in the viewed
    // container, which may not be where the structure's own numbers start.
    if (!home || !home->ParentContext())
        return "(block of " + viewed->PhysDescription() + ")";
    if (HomeIsViewed())
        return {};
    const Container& container = *home->TheContainer();
    std::string name = home->Label();
    if (const std::string nsLabel = home->NamespaceLabel(); !nsLabel.empty())
        name = nsLabel + ": " + name;
    std::string note = "(block of " + name + " from block " + Globals::IntStr(homeStart);
    if (container.BlockSize() != viewed->BlockSize())
        note += ", in blocks of " + Globals::IntStr(container.BlockSize()) + " bytes";
    return note + ")";
}

std::string LinkBase::Note(int64_t number) const
{
    std::string note = Note();
    const std::optional<int64_t> target = Target(number);
    // The home test comes first because HomeIsViewed dereferences home.
    if (!home || !home->ParentContext() || HomeIsViewed() || !target)
        return note;
    return note + " = block " + Globals::IntStr(*target) + " here";
}

} // namespace Templates
