/*
 * Keeps the nested structures of a cursor as linked, shared entries, each carrying the running sum
 * of offsets so that the total needs no walk. The structure pointers are not owned, so the
 * structures must outlive every stack that names them.
 */
#include "templates/elements/StructStack.h"

#include "core/Exceptions.h"
#include "framework/RuntimeException.h"
#include "templates/elements/StructWrapper.h"

#include <vector>

namespace Templates {

void StructStack::Add(StructWrapper* s, int32_t ofs, int32_t maxSize, int32_t elemIdx)
{
    int64_t below = top_ ? top_->offsetSum : 0;
    // Entering at offset 16 and then at 8 gives sums of 16 and 24. The new entry keeps the old top
    // alive through its link.
    top_ = std::make_shared<const Entry>(Entry{s, ofs, maxSize, elemIdx, below + ofs, top_});
}

std::string StructStack::Description() const
{
    std::vector<const Entry*> entries;
    // The links run from innermost to outermost, so the entries are collected first and then read
    // backwards.
    for (const Entry* e = top_.get(); e; e = e->below.get())
        entries.push_back(e);
    std::string text;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (!text.empty())
            text += "/";
        text += (*it)->s ? (*it)->s->id : std::string();
    }
    return text;
}

int64_t StructStack::Offset() const
{
    return top_ ? top_->offsetSum : 0;
}

int32_t StructStack::TopOffset() const
{
    return top_ ? top_->ofs : 0;
}

StructWrapper* StructStack::TopStruct() const
{
    return top_ ? top_->s : nullptr;
}

int32_t StructStack::TopMaxSize() const
{
    return top_ ? top_->maxSize : 0;
}

int32_t StructStack::TopElemIdx() const
{
    return top_ ? top_->elemIdx : 0;
}

void StructStack::Pop(const StructWrapper* s)
{
    if (!top_)
        throw OutOfBoundsException("struct stack is empty");
    // Read before the top changes, since dropping the last reference destroys the entry.
    const StructWrapper* removed = top_->s;
    top_ = top_->below;
    Exceptions::Assert(removed == s, "struct stack inconsistent");
}

} // namespace Templates
