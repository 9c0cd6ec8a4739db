#pragma once
// Where the block numbers of a block's links count. A structure's links are numbers of blocks of
// the container it belongs to: the partition or volume that the context rules find for the block
// (the deepest context, as the containers window lists them, whose blocks hold the block's first
// byte). The base turns such a number into a block of the container being viewed, so a link lands
// on the same disk bytes in a viewer of the whole disk and in a viewer of the partition. The
// templates read the block from there too (AtHome): their rules and scripts count blocks in the
// structure's own volume, whatever container the viewer shows.

#include "templates/parser/Templates.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class Container;
class DataCache;
class ViewContext;

namespace Templates {

class LinkBase {
public:
    // No base found: numbers count in the viewed container itself.
    explicit LinkBase(std::shared_ptr<Container> viewed);
    // The base of block `block` of `viewed` among the contexts found for `viewed`.
    static LinkBase Find(const std::shared_ptr<Container>& viewed, int64_t block, const ViewContextList& contexts);

    // The block of the viewed container that holds the first byte of block `number` of the base;
    // none when that byte lies outside the base or the viewed container.
    std::optional<int64_t> Target(int64_t number) const;
    // What a link row says about its number: empty when the rules found a partition or volume
    // for the block that is the viewed container itself; else the container the number counts
    // in (the viewed one when none was found), and where it starts.
    std::string Note() const;
    // What the row of a link whose number is `number` says about it: Note, and where the number
    // lands in the viewed container when the base is not the viewed container itself.
    std::string Note(int64_t number) const;

    // The shown block as a block of its home: a buffer of the same bytes standing for its block of
    // the home container, and the home's context. None when the home is the viewed container
    // itself, or when the block is not one whole block of the home (other block sizes, a home that
    // starts inside the block).
    std::shared_ptr<DataCache> AtHome(const DataCache& shown) const;
    const std::shared_ptr<ViewContext>& Home() const { return home; }

private:
    // The home starts where the viewed container does, in blocks of the same size.
    bool HomeIsViewed() const;

    std::shared_ptr<Container> viewed;
    std::shared_ptr<ViewContext> home;
    // The viewed block that holds the home's first byte.
    int64_t homeStart = 0;
    // The block of the home that is the viewed block, when it is one whole block of it.
    std::optional<int64_t> homeBlock;
};

} // namespace Templates
