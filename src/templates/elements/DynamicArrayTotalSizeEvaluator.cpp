/*
 * Hands the size question to the held element once the cursor is known to have a block buffer,
 * since the measurement depends on the data.
 */
#include "templates/elements/DynamicArrayTotalSizeEvaluator.h"

#include "templates/elements/BaseElem.h"
#include "templates/elements/DataView.h"
#include "templates/elements/TemplateConstants.h"

namespace Templates {

DynamicArrayTotalSizeEvaluator::DynamicArrayTotalSizeEvaluator(std::shared_ptr<BaseElem> elem)
    : mElem(std::move(elem))
{
}

int64_t DynamicArrayTotalSizeEvaluator::IntVal(const DataView* view)
{
    if (!view || !view->DataDirect())
        return UndefinedValue;
    return mElem->TotalSize(view);
}

} // namespace Templates
