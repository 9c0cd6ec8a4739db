#include "templates/elements/StructElem.h"

#include "templates/elements/DataView.h"
#include "templates/elements/StrValProvider.h"
#include "templates/elements/StructWrapper.h"
#include "templates/elements/TemplateChecks.h"
#include "templates/elements/TemplateConstants.h"

namespace Templates {

StructElem::StructElem(std::string id_, std::string label, std::string info, IntValProviderPtr count,
                       const std::string& view, const std::shared_ptr<StructWrapper>& parent,
                       IntValProviderPtr maxSize)
    : BaseElem(std::move(id_), std::move(label), std::move(info), std::move(count), view, nullptr), mParent(parent)
{
    mMaxSizeExpr = std::move(maxSize);
}

void StructElem::SetSubStruct(std::shared_ptr<StructWrapper> s)
{
    // The element sizes itself; it must not own itself, or it would never be freed.
    setSize(IntValProviderPtr(IntValProviderPtr(), static_cast<IntValProvider*>(this)));
    mSubStruct = std::move(s);
    if (mLabel.empty())
        mLabel = mSubStruct->Label();
    AssertParsing(!mSubStruct->HasParentLink(), "subStruct needs cloning");
    mSubStruct->SetParent(mParent.lock());
}

int64_t StructElem::IntVal(const DataView* view)
{
    if (!view || !view->DataDirect() || !mSubStruct)
        return UndefinedValue;
    DataViewPtr entered = view->EnterStruct(mSubStruct.get(), MaxSize(view));
    return mSubStruct->Size(entered.get());
}

bool StructElem::IsFixed()
{
    if (!mSubStruct)
        return false;
    // A structure that no layout pass reached yet is laid out on first use, as Size does.
    if (!mSubStruct->FixupDone() && !mSubStruct->FixupPending())
        mSubStruct->FixupStructAccess(mSubStruct.get());
    return mSubStruct->IsFixed();
}

std::string StructElem::Text(const DataView* view, bool item) const
{
    if (!view || !view->DataDirect() || !mSubStruct)
        return {};
    if (const auto& summary = mSubStruct->SummaryExpr()) {
        DataViewPtr entered = view->EnterStruct(mSubStruct.get(), MaxSize(view));
        return summary->StrVal(entered.get());
    }
    if (mSubStruct->elems().size() == 1)
        return mSubStruct->elems().front()->Text(view, item);
    return {};
}

std::string StructElem::internalInfo(const DataView*, bool item) const
{
    if (IsArray() && !item)
        return "(array of " + (mSubStruct ? mSubStruct->Label() : std::string()) + ")";
    return {};
}

void StructElem::FixupStructAccess(StructWrapper* root)
{
    BaseElem::FixupStructAccess(root);
    if (mSubStruct)
        mSubStruct->FixupStructAccess(root);
}

void StructElem::ReleaseNow()
{
    BaseElem::ReleaseNow();
    // A structure that embeds itself owns itself through this element: letting go of the copy
    // ends that cycle. It is taken out first, so that the copy lives while its own release walks
    // back through this element.
    if (std::shared_ptr<StructWrapper> sub = std::move(mSubStruct))
        sub->ReleaseNow();
}

} // namespace Templates
