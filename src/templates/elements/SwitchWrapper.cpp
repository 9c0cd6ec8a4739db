/*
 * Picks one of the ordered cases at a cursor and answers with that case's element or its size.
 * GetElem and IntVal both go through matchElem, which evaluates the conditions anew on each call,
 * so no choice is remembered between calls. The case list and the prevalidation sit behind shared
 * pointers that Clone copies, so a case added through one copy shows in the others, while the
 * parent link belongs to a single copy.
 */
#include "templates/elements/SwitchWrapper.h"

#include "framework/RuntimeException.h"
#include "templates/elements/BoolValProvider.h"
#include "templates/elements/ElemYield.h"

namespace Templates {

SwitchWrapper::SwitchWrapper(std::string id_, std::string label, std::string info_)
    : id(std::move(id_)), info(std::move(info_)), mLabel(std::move(label))
{
}

void SwitchWrapper::AddCase(std::shared_ptr<BoolValProvider> condition, BaseElemPtr elem)
{
    mCases->push_back(Case{std::move(condition), std::move(elem)});
}

void SwitchWrapper::SetPrevalidateExpr(std::shared_ptr<BoolValProvider> condition)
{
    *mPrevalidate = std::move(condition);
}

int32_t SwitchWrapper::matchElem(const DataView* view) const
{
    // The try encloses the whole search: a VxScriptException from the prevalidation or from a
    // condition ends it with -1, and the cases after the failing one are not tried. Other
    // exceptions pass to the caller.
    try {
        if (const auto& prevalidate = *mPrevalidate; prevalidate && !prevalidate->EvalsTrue(view))
            return -1;
        for (size_t i = 0; i < mCases->size(); ++i) {
            const Case& c = (*mCases)[i];
            // A case without a condition is skipped, so it cannot serve as a default.
            if (c.match && c.match->EvalsTrue(view))
                return int32_t(i);
            YieldStep();
        }
    } catch (const VxScriptException&) {
    }
    return -1;
}

bool SwitchWrapper::GetElem(const DataView* view, BaseElemPtr& found) const
{
    int32_t i = matchElem(view);
    if (i < 0)
        return false;
    found = (*mCases)[size_t(i)].elem;
    return true;
}

int64_t SwitchWrapper::IntVal(const DataView* view)
{
    int32_t i = matchElem(view);
    return i < 0 ? 0 : (*mCases)[size_t(i)].elem->TotalSize(view);
}

void SwitchWrapper::FixupStructAccess(StructWrapper* root)
{
    for (const Case& c : *mCases) {
        c.elem->FixupStructAccess(root);
        YieldStep();
    }
}

std::shared_ptr<SwitchWrapper> SwitchWrapper::Clone() const
{
    std::shared_ptr<SwitchWrapper> copy(new SwitchWrapper());
    copy->id = id;
    copy->info = info;
    copy->mLabel = mLabel;
    copy->mCases = mCases;
    // This shares the outer pointer, so a prevalidation set after the cloning still reaches the
    // copy.
    copy->mPrevalidate = mPrevalidate;
    return copy;
}

void SwitchWrapper::SetParent(const std::shared_ptr<SwitchWrapper>& parent)
{
    mParent = parent;
    mHasParent = true;
}

void SwitchWrapper::ReleaseNow()
{
    mParent.reset();
    mHasParent = false;
    for (const Case& c : *mCases) {
        c.elem->ReleaseNow();
        YieldStep();
    }
}

} // namespace Templates
