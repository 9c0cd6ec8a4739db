/*
 * Translates logical byte positions into parent positions by looking them up in a fixed extent
 * collection. GetExtent answers within one extent at a time, so a stretch that crosses extents
 * takes several calls, each starting r bytes further on.
 */
#include "model/StaticExtentsMapping.h"

#include "core/Exceptions.h"
#include "framework/RuntimeException.h"

namespace {

std::shared_ptr<const ExtentsCollection> OneExtent(int64_t start, int64_t length)
{
    auto extents = std::make_shared<ExtentsCollection>();
    extents->Add(start, length);
    return extents;
}

} // namespace

StaticExtentsMapping::StaticExtentsMapping(int64_t start, int64_t length)
    : extents(OneExtent(start, length))
{
}

StaticExtentsMapping::StaticExtentsMapping(std::shared_ptr<const ExtentsCollection> collection)
    : extents(std::move(collection))
{
    // Refused here because the other methods dereference extents without a check.
    if (!extents)
        throw NilObjectException("mapping without extents");
}

int64_t StaticExtentsMapping::FirstExtentOffset() const
{
    std::optional<IntRange> extent;
    int64_t inside = 0;
    bool found = extents->FindExtentAtOffset(0, extent, inside);
    Exceptions::Assert(found, "extents missing");
    return found ? extent->Offset() : 0;
}

bool StaticExtentsMapping::GetExtent(int64_t x, int64_t w, int64_t& p, int64_t& r, int64_t& e) const
{
    if (w < 0 || x < 0)
        throw OutOfBoundsException("mapping asked for " + std::to_string(w) + " bytes at " + std::to_string(x));
    std::optional<IntRange> extent;
    int64_t inside = 0;
    // p, r and e keep their old values when no extent holds x.
    if (!extents->FindExtentAtOffset(x, extent, inside))
        return false;
    // With extents 100,10 and 500,20, x = 12 and w = 50 lie 2 bytes into the second: r = 18, p =
    // 502, e = 500.
    r = std::min(extent->Length() - inside, w);
    p = extent->Offset() + inside;
    e = extent->Offset();
    return true;
}

bool StaticExtentsMapping::HasSingleExtent() const
{
    return extents->Count() == 1;
}

bool StaticExtentsMapping::IsEqualTo(const ContainerMapping& other) const
{
    if (&other == this)
        return true;
    // A mapping of another class is unequal even if it covers the same bytes.
    auto* same = dynamic_cast<const StaticExtentsMapping*>(&other);
    return same && extents->IsEqualTo(*same->extents);
}

int64_t StaticExtentsMapping::TotalLength() const
{
    return extents->TotalLength();
}
