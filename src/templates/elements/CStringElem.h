#pragma once
// Text ended by a zero byte (type "char"); with a count, limited to that many bytes.

#include "templates/elements/BaseElem.h"
#include "templates/elements/DataNeedsSizeParm.h"
#include "templates/elements/TypeAsStringIntf.h"

namespace Templates {

class CStringElem : public BaseElem, public TypeAsStringIntf, public DataNeedsSizeParm {
public:
    // Without a count the size is read from the data: up to and including the zero byte.
    CStringElem(std::string id, std::string label, std::string info, IntValProviderPtr count, const std::string& view);

    std::string Text(const DataView* view, bool item) const override;
    RowShape Shape() const override { return RowShape::Hex; }
    ElemValue Result(const DataView* view, bool item) const override { return Text(view, item); }
    std::string TypeAsString() const override { return "cstring"; }

private:
    bool mLimitedSize = false;
};

} // namespace Templates
