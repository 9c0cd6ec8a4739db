/*
 * Repeats one child by acting as an array whose item size is asked from the child anew at each
 * cursor. The base class holds the loop count, while IntVal supplies the size of the repetition
 * that the cursor's element index selects. AddElem must have supplied the child before a size or
 * an element can be found.
 */
#include "templates/elements/RepeatElem.h"

#include "templates/elements/DataView.h"
#include "templates/elements/FixedIntVal.h"
#include "templates/elements/TemplateChecks.h"
#include "templates/elements/TemplateConstants.h"

namespace Templates {

RepeatElem::RepeatElem(std::string id_, std::string label, std::string info, IntValProviderPtr maxSize,
                       IntValProviderPtr loopCount)
    : BaseElem(std::move(id_), std::move(label), std::move(info),
               required(std::move(loopCount), "pass InfiniteLoop, not nil"), "",
               nullptr)
{
    // The repeat sizes itself; it must not own itself, or it would never be freed.
    setSize(IntValProviderPtr(IntValProviderPtr(), static_cast<IntValProvider*>(this)));
    // Set in the body because the constructor call to the base passes no maximum size.
    mMaxSizeExpr = std::move(maxSize);
}

const IntValProviderPtr& RepeatElem::InfiniteLoop()
{
    static const IntValProviderPtr endless = std::make_shared<FixedIntVal>(-1, true);
    return endless;
}

void RepeatElem::AddElem(BaseElemPtr elem)
{
    AssertParsing(mElem == nullptr, "RepeatElem does only allow single children");
    mElem = std::move(elem);
}

// With a count of 1000 and a block of 512 bytes the result is 512. The endless count of -1 fails
// the test for a positive count and passes through unchanged.
int32_t RepeatElem::LoopCount(const DataView* view) const
{
    int32_t count = ArrayCount(view);
    // No block holds more repetitions than bytes.
    if (count > 0 && view && view->DataDirect() && count > view->TotalSize())
        return view->TotalSize();
    return count;
}

int64_t RepeatElem::IntVal(const DataView* view)
{
    if (!view || !view->DataDirect())
        return UndefinedValue;
    if (view->ElemIndex() < 0)
        Templates::Assert(false, "index must be set", view);
    return mElem ? mElem->ElemSize(view) : -1;
}

bool RepeatElem::GetElem(const DataView* view, BaseElemPtr& found) const
{
    if (!view || !view->DataDirect() || !mElem)
        return false;
    // The child is handed out even when the result is false, so callers must go by the result and
    // not by found.
    found = mElem;
    return view->Offset(LevelElement) < view->TotalSize();
}

void RepeatElem::FixupStructAccess(StructWrapper* root)
{
    BaseElem::FixupStructAccess(root);
    if (mElem)
        mElem->FixupStructAccess(root);
}

void RepeatElem::ReleaseNow()
{
    BaseElem::ReleaseNow();
    if (mElem)
        mElem->ReleaseNow();
}

} // namespace Templates
