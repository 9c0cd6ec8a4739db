#pragma once
// A field of fixed size whose last byte holds the length of the text at the field's start
// (type "dstring"); trailing white space is dropped.

#include "templates/elements/BaseElem.h"
#include "templates/elements/DataNeedsSizeParm.h"
#include "templates/elements/TypeAsStringIntf.h"

namespace Templates {

class DStringElem : public BaseElem, public TypeAsStringIntf, public DataNeedsSizeParm {
public:
    // The count (the field size) is required: TemplateException "'dstring' requires 'count' parm to
    // specify size".
    DStringElem(std::string id, std::string label, std::string info, IntValProviderPtr count, const std::string& view);

    std::string Text(const DataView* view, bool item) const override;
    RowShape Shape() const override { return RowShape::Hex; }
    ElemValue Result(const DataView* view, bool item) const override { return Text(view, item); }
    std::string TypeAsString() const override { return "dstring"; }
};

} // namespace Templates
