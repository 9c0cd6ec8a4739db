#pragma once
// The cursor's stack of entered structures, outermost first: each entry holds the structure, the
// element offset at which it was entered (from the start of the enclosing structure), its size
// limit (0: none; may be negative) and the element index of the entering cursor.
//
// The stack is a persistent list: entries never change once made, so a copy shares them and
// costs nothing, and Add and Pop give the copy its own top without touching the original.

#include <cstdint>
#include <memory>
#include <string>

namespace Templates {

class StructWrapper;

class StructStack {
public:
    StructStack() = default;

    void Add(StructWrapper* s, int32_t ofs, int32_t maxSize, int32_t elemIdx);
    // The ids of the entered structures, outermost first, joined by "/"; an empty id at the start
    // adds no separator.
    std::string Description() const;
    // The sum of all entry offsets (0 for an empty stack).
    int64_t Offset() const;
    StructStack Clone() const { return *this; }
    // The parts of the top entry; none, 0, 0 and 0 on an empty stack.
    int32_t TopOffset() const;
    StructWrapper* TopStruct() const;
    int32_t TopMaxSize() const;
    int32_t TopElemIdx() const;
    // Removes the top entry; asserts "struct stack inconsistent" when it did not hold s (the entry
    // is gone either way). An empty stack raises OutOfBoundsException.
    void Pop(const StructWrapper* s);
    bool Empty() const { return !top_; }

private:
    struct Entry {
        StructWrapper* s;
        int32_t ofs;
        int32_t maxSize;
        int32_t elemIdx;
        int64_t offsetSum; // ofs plus the offsets of every entry below
        std::shared_ptr<const Entry> below;
    };
    std::shared_ptr<const Entry> top_;
};

} // namespace Templates
