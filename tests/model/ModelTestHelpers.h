/*
 * Turns model state into plain values that tests can compare: assertion messages, (start, length)
 * lists, recorded disk calls and expected bytes. CollectionOf and ListOf convert in opposite
 * directions, and MappedOn uses CollectionOf to stack a mapped container on a parent.
 */
#pragma once
// Small helpers of the model tests.

#include "core/Exceptions.h"
#include "model/ExtentsCollection.h"

#include <string>
#include <utility>
#include <vector>

// The message of the assertion that f raises, or "<none>".
template <typename F>
std::string AssertionOf(F&& f)
{
    try {
        // Only AssertException is caught here; any other exception type passes on to the caller.
        f();
    } catch (const Exceptions::AssertException& e) {
        return e.Message();
    }
    return "<none>";
}

using Extents = std::vector<std::pair<int64_t, int64_t>>;

inline Extents ListOf(const ExtentsCollection& c)
{
    Extents out;
    // Extents are numbered from 1, so Count() itself is the last valid index.
    for (int32_t i = 1; i <= c.Count(); ++i)
        out.emplace_back(c.ExtentAtIdx(i).Offset(), c.ExtentAtIdx(i).Length());
    return out;
}

inline ExtentsCollection CollectionOf(const Extents& extents)
{
    ExtentsCollection c;
    for (auto [s, n] : extents)
        c.Add(s, n);
    return c;
}

#include "FakeDisk.h"
#include "model/Container.h"
#include "model/StaticExtentsMapping.h"

#include <memory>

inline std::shared_ptr<Container> MappedOn(std::shared_ptr<Container> parent, const Extents& extents, int64_t blockSize)
{
    auto collection = std::make_shared<ExtentsCollection>(CollectionOf(extents));
    return std::make_shared<Container>(std::move(parent), std::make_shared<StaticExtentsMapping>(collection),
                                       blockSize);
}

// The (offset, length) of every call of one kind the disk recorded.
inline Extents CallsOf(const FakeDisk& disk, FakeDisk::Call::Kind kind)
{
    Extents out;
    for (const FakeDisk::Call& c : disk.calls) {
        if (c.kind == kind)
            out.emplace_back(c.offset, c.length);
    }
    return out;
}

// The bytes follow the absolute offset: PatternAt(510, 4) gives the pattern of offsets 510 to 513.
inline std::string PatternAt(int64_t offset, int64_t length)
{
    std::string s;
    for (int64_t i = 0; i < length; ++i)
        s += char(FakeDisk::Pattern(offset + i));
    return s;
}
