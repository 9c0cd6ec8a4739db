#pragma once
// Bytes covered without decoding (type "skip"): count single bytes.

#include "templates/elements/BaseElem.h"

namespace Templates {

class SkipElem : public BaseElem {
public:
    // Without a count: the parse error "'bytes' must be specified".
    SkipElem(std::string id, std::string label, std::string info, IntValProviderPtr count, const std::string& view);

    std::string Text(const DataView*, bool) const override { return {}; }
    RowShape Shape() const override { return RowShape::Hex; }

protected:
    std::string internalInfo(const DataView* view, bool item) const override;
};

} // namespace Templates
