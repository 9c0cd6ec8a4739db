#include "templates/elements/StructWrapper.h"

#include "core/Exceptions.h"
#include "templates/elements/ElemYield.h"
#include "templates/elements/RepeatElem.h"
#include "templates/elements/StructElem.h"
#include "templates/elements/SwitchElem.h"
#include "templates/elements/TemplateChecks.h"
#include "templates/elements/TemplateConstants.h"

#include <strings.h>

namespace Templates {

namespace {
bool sameId(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The element that a repeat or select holds at the cursor, through any nesting of them; none when
// one of them holds nothing there.
BaseElemPtr throughRepeatsAndSelects(BaseElemPtr e, const DataView* view)
{
    while (e) {
        BaseElemPtr inner;
        const BaseElem::RowShape shape = e->Shape();
        if (shape == BaseElem::RowShape::Repeat) {
            if (!static_cast<RepeatElem&>(*e).GetElem(view, inner))
                return nullptr;
        } else if (shape == BaseElem::RowShape::Switch) {
            if (!static_cast<SwitchElem&>(*e).GetElem(view, inner))
                return nullptr;
        } else {
            return e;
        }
        e = std::move(inner);
        YieldStep();
    }
    return e;
}
} // namespace

StructWrapper::StructWrapper(std::string id_, std::string label, std::string info_)
    : id(std::move(id_)), mLabel(std::move(label)), info(std::move(info_))
{
}

StructWrapper::~StructWrapper() = default;

void StructWrapper::Add(BaseElemPtr elem)
{
    mElems->push_back(std::move(elem));
}

void StructWrapper::FixupStructAccess(StructWrapper* root)
{
    if (mFixupPending)
        return;
    mFixupPending = true;
    for (const BaseElemPtr& e : *mElems) {
        e->FixupStructAccess(root);
        YieldStep();
    }
    Exceptions::Assert(mFixedSize == 0 && mDynamicSizes.empty(), "sizes calc'd twice");
    for (const BaseElemPtr& e : *mElems) {
        int32_t size = 0;
        try {
            size = e->TotalSize(nullptr);
        } catch (const RuntimeException&) {
            size = 0;
        }
        if (size > 0 && mDynamicSizes.empty() && int64_t(mFixedSize) + size <= INT32_MAX)
            mFixedSize += size;
        else
            mDynamicSizes.push_back(e->TotalSizeExpr());
        YieldStep();
    }
    mFixupDone = true;
}

int32_t StructWrapper::Size(const DataView* view)
{
    if (!mFixupDone)
        FixupStructAccess(this);
    int64_t total = mFixedSize;
    if (mDynamicSizes.empty())
        return int32_t(total);
    if (!view || !view->DataDirect())
        return UndefinedValue;
    DataViewPtr cur = view->Advance(mFixedSize);
    for (const IntValProviderPtr& part : mDynamicSizes) {
        if (!cur)
            break;
        int32_t b = Size32(part->IntVal(cur.get()));
        if (b < 0)
            return -1;
        total += b;
        if (total > INT32_MAX)
            return -1;
        if (!DataView::Step(cur, b, false))
            cur = nullptr;
        YieldStep();
    }
    return int32_t(total);
}

bool StructWrapper::IsFixed() const
{
    Exceptions::Assert(mFixupDone, "not fixed up yet");
    return mDynamicSizes.empty();
}

void StructWrapper::SetParent(const std::shared_ptr<StructWrapper>& parent)
{
    mParent = parent;
    mHasParent = true;
}

std::shared_ptr<StructWrapper> StructWrapper::Clone() const
{
    std::shared_ptr<StructWrapper> copy(new StructWrapper());
    copy->mElems = mElems;
    copy->id = id;
    copy->mLabel = mLabel;
    copy->info = info;
    copy->mDynamicSizes = mDynamicSizes;
    copy->mFixedSize = mFixedSize;
    copy->mFixupDone = mFixupDone;
    // A copy of a laid-out structure is laid out: its own pass must not run again.
    copy->mFixupPending = mFixupDone;
    copy->mSummaryExpr = mSummaryExpr;
    return copy;
}

void StructWrapper::ReleaseNow()
{
    // A structure reaches itself again through an element that embeds a copy of it.
    if (mReleased)
        return;
    mReleased = true;
    mParent.reset();
    mHasParent = false;
    for (const BaseElemPtr& e : *mElems) {
        e->ReleaseNow();
        YieldStep();
    }
}

bool StructWrapper::GetElemInfo(const std::string& path, const BaseElem* start, DataViewPtr& view,
                                BaseElemPtr& found)
{
    found = nullptr;
    DataViewPtr cur = view ? view : DataView::New();
    auto* owner = start && start->Shape() == BaseElem::RowShape::Struct ? static_cast<const StructElem*>(start) : nullptr;
    if (owner && owner->SubStruct()) {
        // Relative to the start element's embedded structure first, entered where the element lies.
        DataViewPtr at = cur;
        BaseElemPtr self;
        if (find(start->id, at, self) && self.get() == start) {
            DataViewPtr inner = at->EnterStruct(owner->SubStruct().get(), owner->MaxSize(at.get()));
            BaseElemPtr elem;
            if (owner->SubStruct()->find(path, inner, elem)) {
                view = inner;
                found = elem;
                return true;
            }
        }
    }
    BaseElemPtr elem;
    if (!find(path, cur, elem))
        return false;
    view = cur;
    found = elem;
    return true;
}

// The first element whose id matches the path's first component, walking from the start of the
// structure the cursor stands in and, when it is not there, from the start of each enclosing
// structure in turn (left through the cursor's own stack, so the walk reads the enclosing
// structure's bytes). Later components descend through structure elements, the element held by a
// repeat or chosen by a select standing for them. view and found change only on success.
bool StructWrapper::find(const std::string& path, DataViewPtr& view, BaseElemPtr& found)
{
    size_t dot = path.find('.');
    std::string first = path.substr(0, dot);
    DataViewPtr levelStart = view->ResetElemOfs();
    StructWrapper* level = this;
    DataViewPtr cur = levelStart;
    BaseElemPtr hit;
    for (;;) {
        for (const BaseElemPtr& e : *level->mElems) {
            if (!cur)
                break;
            if (sameId(e->id, first)) {
                hit = e;
                break;
            }
            int32_t size = e->TotalSize(cur.get());
            if (size == UndefinedValue)
                return false;
            if (!DataView::Step(cur, size, false))
                cur = nullptr;
            YieldStep();
        }
        if (hit)
            break;
        if (!level->mHasParent)
            return false;
        std::shared_ptr<StructWrapper> parent = level->mParent.lock();
        Exceptions::Assert(parent != nullptr, "internal error");
        StructWrapper* top = levelStart->TopStruct();
        if (!top || top->mElems != level->mElems)
            return false;
        DataViewPtr outer = levelStart->LeaveStruct(top)->ResetElemOfs();
        StructWrapper* enclosing = outer->TopStruct();
        if (!enclosing || enclosing->mElems != parent->mElems)
            return false;
        level = enclosing;
        levelStart = outer;
        cur = outer;
        YieldStep();
    }
    if (dot == std::string::npos) {
        view = cur;
        found = hit;
        return true;
    }
    std::string rest = path.substr(dot + 1);
    BaseElemPtr inner = throughRepeatsAndSelects(hit, cur.get());
    if (!inner)
        return false;
    auto* structElem =
        inner->Shape() == BaseElem::RowShape::Struct ? static_cast<StructElem*>(inner.get()) : nullptr;
    if (!structElem)
        Templates::Assert(false, "not a struct path: " + path, cur.get());
    if (!structElem || !structElem->SubStruct())
        return false;
    StructWrapper* sub = structElem->SubStruct().get();
    DataViewPtr entered = cur->EnterStruct(sub, structElem->MaxSize(cur.get()));
    BaseElemPtr deeper;
    if (!sub->find(rest, entered, deeper))
        return false;
    view = entered;
    found = deeper;
    return true;
}

} // namespace Templates
