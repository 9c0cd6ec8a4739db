#pragma once
// An element's total size measured over the data item by item (BaseElem::TotalSize at the cursor);
// UndefinedValue without block data.

#include "templates/elements/IntValProvider.h"

#include <memory>

namespace Templates {

class BaseElem;

class DynamicArrayTotalSizeEvaluator : public IntValProvider {
public:
    explicit DynamicArrayTotalSizeEvaluator(std::shared_ptr<BaseElem> elem);

    int64_t IntVal(const DataView* view) override;
    bool IsFixed() override { return false; }

private:
    std::shared_ptr<BaseElem> mElem;
};

} // namespace Templates
