/*
 * Moves a template cursor through one block buffer and turns its nested position into block
 * offsets. A move either works on a copy or, when the caller's pointer is the sole owner, changes
 * the cursor in place. Both ways go through the same helpers, enter and advancedOfs, so structure
 * limits apply alike. Reads take the byte-order guard from Data and the checked position from
 * ElemReadOffset.
 */
#include "templates/elements/DataView.h"

#include "framework/RuntimeException.h"
#include "model/DataCache.h"
#include "templates/elements/TemplateConstants.h"
#include "templates/elements/TemplateIntf.h"
#include "templates/elements/ViewContextIntf.h"

#include <limits>

namespace Templates {

DataView::DataView(Token, std::shared_ptr<ViewContextIntf> env, std::shared_ptr<DataCache> data,
                   std::shared_ptr<TemplateIntf> tmpl, int32_t tmplOfs, StructStack structs)
    : env_(std::move(env)), data_(std::move(data)), tmplOfs_(tmplOfs), structs_(std::move(structs)),
      tmpl_(std::move(tmpl))
{
}

DataViewPtr DataView::New(std::shared_ptr<ViewContextIntf> env, std::shared_ptr<DataCache> data,
                          std::shared_ptr<TemplateIntf> tmpl, int32_t tmplOfs)
{
    return std::make_shared<DataView>(Token{}, std::move(env), std::move(data), std::move(tmpl), tmplOfs,
                                      StructStack());
}

DataViewPtr DataView::New(std::shared_ptr<ViewContextIntf> env)
{
    return New(std::move(env), nullptr, nullptr, 0);
}

DataViewPtr DataView::CopyOf(const DataView& other)
{
    return other.copy();
}

std::shared_ptr<DataView> DataView::copy() const
{
    // The stack is cloned so that entering or popping on the copy leaves this cursor's structures
    // alone. The element offset and index are not carried over; a move that needs them sets them
    // afterwards.
    return std::make_shared<DataView>(Token{}, env_, data_, tmpl_, tmplOfs_, structs_.Clone());
}

int64_t DataView::Offset(int32_t level) const
{
    switch (level) {
    case LevelTemplate:
        return tmplOfs_;
    case LevelElement:
        // Template offset 1024, structure offset 16 and element offset 4 give 1044. The cast comes
        // first so that the whole sum is formed in 64 bits.
        return int64_t(tmplOfs_) + structs_.Offset() + elemOfs_;
    case LevelStruct:
        return int64_t(tmplOfs_) + structs_.Offset();
    default:
        return 0;
    }
}

size_t DataView::ElemReadOffset() const
{
    int64_t ofs = Offset(LevelElement);
    if (ofs < 0)
        throw OutOfBoundsException("element offset " + std::to_string(ofs) + " lies before the block");
    return size_t(ofs);
}

DataViewPtr DataView::EnterStruct(StructWrapper* s, int32_t maxSize) const
{
    auto entered = copy();
    // The copy's own offset and index are already reset, so this cursor's are passed in;
    // LeaveStruct later returns to them.
    entered->enter(s, maxSize, elemOfs_, elemIndex_);
    return entered;
}

void DataView::Enter(DataViewPtr& view, StructWrapper* s, int32_t maxSize)
{
    // With a count above 1 another holder would see the cursor move, so only a sole owner may
    // enter in place.
    if (view.use_count() != 1) {
        view = view->EnterStruct(s, maxSize);
        return;
    }
    // Made as a DataView by New or copy: only the pointer is const.
    auto& here = const_cast<DataView&>(*view);
    here.enter(s, maxSize, here.elemOfs_, here.elemIndex_);
}

void DataView::enter(StructWrapper* s, int32_t maxSize, int32_t ofs, int32_t index)
{
    const int32_t limit = structs_.TopMaxSize();
    if (limit > 0) {
        // The smaller limit wins; a room of 0 reads as no limit, a negative one stops every step.
        int64_t room = int64_t(limit) - ofs;
        // With a limit of 100 and an offset of 60 the room is 40: a maxSize of 0 or 64 becomes 40,
        // one of 16 stays.
        if (maxSize == 0 || room < maxSize)
            maxSize = int32_t(room);
    }
    structs_.Add(s, ofs, maxSize, index);
    elemOfs_ = 0;
    elemIndex_ = -1;
}

std::optional<int32_t> DataView::advancedOfs(int64_t n, bool force) const
{
    if (n <= 0)
        return std::nullopt;
    int64_t next = int64_t(elemOfs_) + n;
    if (next > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    int32_t limit = structs_.TopMaxSize();
    // Landing exactly on the limit already fails: with limit 64 and offset 60, 3 more bytes give
    // 63, but 4 give none. The force flag lifts this test, not the 32-bit one above.
    if (limit != 0 && next >= limit && !force)
        return std::nullopt;
    return int32_t(next);
}

DataViewPtr DataView::Advance(int64_t n, bool force) const
{
    // Zero is answered here because advancedOfs refuses it together with negative steps.
    if (n == 0)
        return shared_from_this();
    const std::optional<int32_t> next = advancedOfs(n, force);
    if (!next)
        return nullptr;
    auto moved = copy();
    moved->elemOfs_ = *next;
    return moved;
}

bool DataView::Step(DataViewPtr& view, int64_t n, bool force)
{
    if (n == 0)
        return true;
    const std::optional<int32_t> next = view->advancedOfs(n, force);
    if (!next)
        return false;
    if (view.use_count() == 1) {
        // Made as a DataView by New or copy: only the pointer is const.
        const_cast<DataView&>(*view).elemOfs_ = *next;
    } else {
        auto moved = view->copy();
        moved->elemOfs_ = *next;
        view = std::move(moved);
    }
    return true;
}

DataViewPtr DataView::LeaveStruct(const StructWrapper* s) const
{
    auto left = copy();
    // Both values come from this cursor's stack, which the Pop on the copy does not touch. A
    // structure entered at index 2 is left with index 3 but with the offset still at its start, so
    // moving past its bytes is a separate step.
    left->elemOfs_ = structs_.TopOffset();
    left->elemIndex_ = structs_.TopElemIdx() + 1;
    left->structs_.Pop(s);
    return left;
}

DataViewPtr DataView::ResetElemOfs() const
{
    auto reset = copy();
    reset->elemIndex_ = 0;
    return reset;
}

DataAccessor DataView::Data(int32_t endianness) const
{
    return DataAccessor(data_.get(), endianness);
}

int32_t DataView::TotalSize() const
{
    return data_ ? int32_t(data_->Size()) : 0;
}

std::string DataView::DebugDescription() const
{
    std::string text = env_ ? env_->DebugDescription() : std::string();
    if (tmpl_) {
        if (env_)
            text += "; ";
        text += tmpl_->DebugDescription();
    }
    return text;
}

std::string DataView::Description() const
{
    return structs_.Description() + " (" + DebugDescription() + ")";
}

} // namespace Templates
